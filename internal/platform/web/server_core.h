#pragma once

// Private to the web package: the server's shared state, its event loops and threads.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/platform/runtime/loop.h"
#include "internal/platform/web/server.h"

namespace kavel::platform::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

inline constexpr Clock::time_point kNever = Clock::time_point::max();

class Session;

// One block of memory handed out again and again, for an operation of which at most one is
// pending at a time; should a second one come, it gets memory of its own.
struct WakeSlot {
  static constexpr std::size_t kBytes = 256;
  alignas(std::max_align_t) unsigned char bytes[kBytes];
  std::atomic<bool> busy{false};
};

template <class T>
struct WakeAllocator {
  using value_type = T;
  explicit WakeAllocator(WakeSlot& s) : slot(&s) {}
  template <class U>
  WakeAllocator(const WakeAllocator<U>& other) : slot(other.slot) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= WakeSlot::kBytes && alignof(T) <= alignof(std::max_align_t) &&
        !slot->busy.exchange(true)) {
      return reinterpret_cast<T*>(slot->bytes);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (reinterpret_cast<unsigned char*>(p) == slot->bytes) {
      slot->busy.store(false);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const WakeAllocator<U>& other) const {
    return slot == other.slot;
  }

  WakeSlot* slot;
};

struct Server::Core {
  explicit Core(ServerOptions o) : opts(std::move(o)) {
    auto base = core::Context::WithCancel(core::Context::Background());
    base_ctx = base.ctx;
    base_cancel = base.cancel;
    for (int i = 0; i < std::max(1, opts.io_threads); ++i) {
      loops.push_back(std::make_unique<Loop>(base_ctx, opts.stack_bytes));
    }
    accept_loop = std::make_unique<Loop>(base_ctx, opts.stack_bytes);
  }
  ~Core() {
    // The acceptor's objects first, and the accept loop before the others: its pending accept
    // holds a socket of the loop it was meant for.
    accept_retry.reset();
    acceptor.reset();
    accept_strand.reset();
    accept_loop.reset();
    for (auto& loop : loops) loop.reset();
  }

  // An event loop, run by one thread of its own for the server's life. Nothing on it blocks:
  // handlers that may wait run as its coroutines.
  struct Loop {
    Loop(const core::Context& base, std::size_t stack_bytes)
        : ctx(core::Context::WithCancel(base).ctx), coroutines(ioc, stack_bytes) {}
    // The parent of this loop's request contexts: ended with the server's, and only this
    // loop's thread adds and removes children, so a request takes no lock another loop
    // takes.
    core::Context ctx;
    // Memory for the one wake-up about accepted connections a loop has in flight at a time;
    // declared before the io_context, which may still hold the wake-up when destroyed.
    WakeSlot wake;
    asio::io_context ioc{1};
    // Gone before the io_context, which its coroutines' waits and sockets are registered with.
    runtime::Loop coroutines;
    // Keeps the thread in run() while the loop has nothing to do.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep{
        asio::make_work_guard(ioc)};
    // Accepted sockets waiting for this loop's thread; their storage is kept and reused.
    std::mutex inbox_mu;
    std::vector<tcp::socket> inbox;  // guarded by inbox_mu
    bool inbox_woken = false;        // guarded by inbox_mu
    // The storage of a taken batch, given back for the inbox to reuse; guarded by inbox_mu.
    std::vector<tcp::socket> inbox_spare;
    // Read buffers of this loop's connections between requests, kept so that a request does
    // not allocate and free one; only the loop's thread touches them.
    std::vector<boost::beast::flat_buffer> spare_buffers;
  };

  void Accept();
  void OnAccept(const boost::system::error_code& ec, Loop& loop, tcp::socket socket);
  // Passes an accepted connection to `loop`'s thread without allocating on the accepting one.
  void HandOff(Loop& loop, tcp::socket socket);
  // On `loop`'s thread: its accepted connections become sessions.
  void TakeInbox(Loop& loop);
  void StartSession(Loop& loop, tcp::socket socket);
  void AcceptDone(core::Error err);
  void StartThreads(const std::shared_ptr<Core>& self);
  void JoinThreads();
  void HardStop();

  ServerOptions opts;
  core::Context base_ctx = core::Context::Background();
  core::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> torn_down{false};

  // Guarded by mu.
  std::mutex mu;
  core::fiber::Condition cv;
  bool listening = false;
  bool serving = false;
  bool accept_done = false;
  bool threads_joined = false;
  core::Error accept_err;
  int port = 0;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  int handoffs = 0;  // accepted connections on their way to their loop
  std::vector<std::thread> loop_threads;

  // Declared last: destroying a loop destroys the sessions its handlers still hold, and they
  // unregister themselves from `sessions` above.
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t next_loop = 0;  // on the accept strand
  // Accepting runs on a loop and thread of its own. Asio registers each accepted socket from
  // the accepting thread and pools those records forever; kept apart from the connections'
  // own memory, they do not pin a burst's freed heap in place.
  std::unique_ptr<Loop> accept_loop;
  std::optional<Strand> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::chrono::milliseconds accept_backoff{0};
};

}  // namespace kavel::platform::web
