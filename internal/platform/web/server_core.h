#pragma once

// Private to the web package: the server's shared state, its event loops and threads.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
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
  explicit Core(ServerOptions o) : opts(std::move(o)), free_slots(std::max(1, opts.workers)) {
    auto base = core::Context::WithCancel(core::Context::Background());
    base_ctx = base.ctx;
    base_cancel = base.cancel;
    for (int i = 0; i < std::max(1, opts.io_threads); ++i) {
      loops.push_back(std::make_unique<Loop>());
    }
    accept_loop = std::make_unique<Loop>();
  }
  ~Core() {
    // Sessions waiting for a handler slot hold sockets of the loops, so they go first; then
    // the acceptor's objects, and the accept loop before the others: its pending accept holds
    // a socket of the loop it was meant for.
    waiting.clear();
    accept_retry.reset();
    acceptor.reset();
    accept_strand.reset();
    accept_loop.reset();
    for (auto& loop : loops) loop.reset();
  }

  // An event loop. Its home thread runs it for the server's life; while a handler on it
  // blocks, a spare thread runs it too, so its other connections keep going.
  struct Loop {
    // Memory for the one wake-up about accepted connections a loop has in flight at a time;
    // declared before the io_context, which may still hold the wake-up when destroyed.
    WakeSlot wake;
    asio::io_context ioc;
    // Keeps the home thread in run() while the loop has nothing to do.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep{
        asio::make_work_guard(ioc)};
    std::atomic<int> blocked{0};  // handlers on this loop that were given a spare
    std::atomic<int> spares{0};   // spare threads running this loop
    // Accepted sockets waiting for this loop's thread; their storage is kept and reused.
    std::mutex inbox_mu;
    std::vector<tcp::socket> inbox;  // guarded by inbox_mu
    bool inbox_woken = false;        // guarded by inbox_mu
    // The storage of a taken batch, given back for the inbox to reuse; guarded by inbox_mu.
    std::vector<tcp::socket> inbox_spare;
  };

  // A server thread: the home thread of a loop, or a spare.
  struct Thread {
    Core* core = nullptr;
    Loop* home = nullptr;
    std::thread thread;
    // Low two bits: outside a handler, inside one, or inside one that was given a spare; the
    // rest counts handlers, so a stale look at a thread never matches a later handler.
    std::atomic<std::uint64_t> handler{0};
    std::atomic<std::int64_t> handler_since{0};  // steady clock, nanoseconds
    std::atomic<Loop*> loop{nullptr};            // the loop this thread runs, if any
    bool exited = false;                         // guarded by mu
    // The connection whose handler this thread runs, told when the handler is seen to block.
    std::mutex running_mu;
    std::weak_ptr<Session> running;  // guarded by running_mu
  };
  static constexpr std::uint64_t kOutside = 0;
  static constexpr std::uint64_t kInside = 1;
  static constexpr std::uint64_t kRescued = 2;
  static constexpr std::uint64_t kStateMask = 3;
  // The record of the server thread this is, if any.
  static thread_local Thread* this_thread_record;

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
  void StopHelpers();

  // Handler slots: at most `workers` threads are inside handlers at once, so a spare is always
  // left for a loop whose home thread blocks.
  bool TryTakeSlot();
  // Runs `session`'s pending handler once a slot is free; the slot passes to it.
  void WaitForSlot(std::shared_ptr<Session> session);
  void GiveBackSlot();
  void GrantWaiting();

  // Marks the calling thread as inside a handler of `session`; false once the server is torn
  // down, when neither the handler nor anything after it may run.
  bool EnterHandler(const std::shared_ptr<Session>& session);
  // False when the server was torn down meanwhile: the thread may have been let go and the
  // connection closed under it, so it must leave the session alone.
  bool LeaveHandler();
  // The calling handler is about to wait for its loop (a body read): hand the loop to a spare
  // now rather than when the monitor notices.
  static void WillBlock();
  // Gives `t`'s loop a spare if `t` is still inside the handler seen as `seen`, and tells the
  // handler's connection that it blocks.
  void Rescue(Thread& t, std::uint64_t seen);
  void RunSpares(Thread& me);
  bool TryLeave(Loop& loop);
  void Monitor();

  ServerOptions opts;
  core::Context base_ctx = core::Context::Background();
  core::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> torn_down{false};

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool accept_done = false;
  bool threads_joined = false;
  core::Error accept_err;
  int port = 0;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  int handoffs = 0;  // accepted connections on their way to their loop
  std::vector<std::unique_ptr<Thread>> threads;

  std::atomic<int> free_slots;
  std::atomic<int> waiting_count{0};
  std::mutex waiting_mu;
  std::deque<std::shared_ptr<Session>> waiting;  // guarded by waiting_mu

  // Parked spare threads wait here for a loop to run.
  std::mutex park_mu;
  std::condition_variable park_cv;
  std::deque<Loop*> assignments;  // guarded by park_mu
  bool park_exit = false;         // guarded by park_mu

  std::mutex monitor_mu;
  std::condition_variable monitor_cv;
  bool monitor_stop = false;  // guarded by monitor_mu
  std::thread monitor;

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
