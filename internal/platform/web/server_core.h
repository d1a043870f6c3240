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
    asio::io_context ioc;
    // Keeps the home thread in run() while the loop has nothing to do.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep{
        asio::make_work_guard(ioc)};
    std::atomic<int> blocked{0};  // handlers on this loop that were given a spare
    std::atomic<int> spares{0};   // spare threads running this loop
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
  // On `loop`'s thread: the accepted connection becomes a session.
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
