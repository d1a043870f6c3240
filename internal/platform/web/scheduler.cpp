#include <algorithm>
#include <boost/asio/post.hpp>

#include "internal/platform/web/server_core.h"
#include "internal/platform/web/session.h"

namespace kavel::platform::web {

thread_local Server::Core::Thread* Server::Core::this_thread_record = nullptr;

bool Server::Core::TryTakeSlot() {
  int n = free_slots.load();
  while (n > 0) {
    if (free_slots.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void Server::Core::WaitForSlot(std::shared_ptr<Session> session) {
  {
    std::lock_guard lock(waiting_mu);
    waiting.push_back(std::move(session));
    waiting_count.fetch_add(1);
  }
  // A slot may have come back since TryTakeSlot failed.
  GrantWaiting();
}

void Server::Core::GiveBackSlot() {
  free_slots.fetch_add(1);
  if (waiting_count.load() > 0) GrantWaiting();
}

void Server::Core::GrantWaiting() {
  for (;;) {
    std::shared_ptr<Session> next;
    {
      std::lock_guard lock(waiting_mu);
      if (waiting.empty() || !TryTakeSlot()) return;
      next = std::move(waiting.front());
      waiting.pop_front();
      waiting_count.fetch_sub(1);
    }
    next->RunWaiting();
  }
}

namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A handler running longer than this is taken to block its loop.
constexpr std::int64_t kBlockedAfterNanos = 1'000'000;
constexpr auto kMonitorFast = std::chrono::milliseconds(1);
constexpr auto kMonitorSlow = std::chrono::milliseconds(16);

}  // namespace

bool Server::Core::EnterHandler(const std::shared_ptr<Session>& session) {
  Thread* me = this_thread_record;
  std::uint64_t entered = 0;
  if (me) {
    {
      std::lock_guard lock(me->running_mu);
      me->running = session;
    }
    entered = ((me->handler.load() & ~kStateMask) + 4) | kInside;
    me->handler_since.store(NowNanos());
    me->handler.store(entered);
  }
  if (!torn_down.load()) return true;
  if (me) me->handler.store(entered & ~kStateMask);
  return false;
}

bool Server::Core::LeaveHandler() {
  if (Thread* me = this_thread_record) {
    {
      std::lock_guard lock(me->running_mu);
      me->running.reset();
    }
    // Paired with HardStop, which sets torn_down before it looks at the threads: either this
    // sees the teardown, or HardStop sees this thread outside any handler and waits for it.
    const std::uint64_t was = me->handler.exchange(me->handler.load() & ~kStateMask);
    if ((was & kStateMask) == kRescued) {
      // The spare this handler was given is no longer needed; wake the loop so it notices.
      Loop* loop = me->loop.load();
      loop->blocked.fetch_sub(1);
      asio::post(loop->ioc, [] {});
    }
  }
  return !torn_down.load();
}

void Server::Core::WillBlock() {
  Thread* me = this_thread_record;
  if (!me) return;
  const std::uint64_t seen = me->handler.load();
  if ((seen & kStateMask) == kInside) me->core->Rescue(*me, seen);
}

void Server::Core::Rescue(Thread& t, std::uint64_t seen) {
  Loop* loop = t.loop.load();
  if (!loop) return;
  loop->blocked.fetch_add(1);
  // Fails when the handler has ended, or was rescued, since it was seen; the loop read above
  // is the handler's own only if it is still the same one.
  if (!t.handler.compare_exchange_strong(seen, (seen & ~kStateMask) | kRescued)) {
    loop->blocked.fetch_sub(1);
    return;
  }
  {
    std::lock_guard lock(park_mu);
    assignments.push_back(loop);
  }
  park_cv.notify_one();
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(t.running_mu);
    session = t.running.lock();
  }
  // Possibly the next handler's connection by now; it is told no more than that one of its
  // handlers may block.
  if (session) session->Blocked();
}

bool Server::Core::TryLeave(Loop& loop) {
  int n = loop.spares.load();
  while (n > loop.blocked.load()) {
    if (loop.spares.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void Server::Core::RunSpares(Thread& me) {
  for (;;) {
    Loop* loop = nullptr;
    {
      std::unique_lock lock(park_mu);
      park_cv.wait(lock, [&] { return park_exit || !assignments.empty(); });
      if (park_exit) return;
      loop = assignments.front();
      assignments.pop_front();
    }
    loop->spares.fetch_add(1);
    me.loop.store(loop);
    // One operation at a time, so the thread can leave as soon as the loop needs it no more.
    while (!TryLeave(*loop)) {
      std::size_t ran = 0;
      try {
        ran = loop->ioc.run_one();
      } catch (...) {
        ran = 1;  // handlers do not throw; keep going if one ever does
      }
      if (ran == 0) {
        // Stopped, or out of work at shutdown.
        loop->spares.fetch_sub(1);
        me.loop.store(nullptr);
        return;
      }
    }
    me.loop.store(nullptr);
  }
}

void Server::Core::Monitor() {
  auto interval = kMonitorFast;
  std::unique_lock lock(monitor_mu);
  while (!monitor_stop) {
    monitor_cv.wait_for(lock, interval);
    if (monitor_stop) break;
    const std::int64_t now = NowNanos();
    bool busy = false;
    for (const auto& t : threads) {
      const std::uint64_t seen = t->handler.load();
      if ((seen & kStateMask) != kInside) continue;
      busy = true;
      if (now - t->handler_since.load() >= kBlockedAfterNanos) Rescue(*t, seen);
    }
    // Idle servers are looked at less often.
    interval = busy ? kMonitorFast : std::min(interval * 2, kMonitorSlow);
  }
}

void Server::Core::StartThreads(const std::shared_ptr<Core>& self) {
  // One home thread per loop and for the accept loop, and one spare per handler slot.
  const std::size_t n = loops.size() + 1 + static_cast<std::size_t>(std::max(1, opts.workers));
  for (std::size_t i = 0; i < n; ++i) {
    auto t = std::make_unique<Thread>();
    t->core = this;
    if (i < loops.size()) t->home = loops[i].get();
    if (i == loops.size()) t->home = accept_loop.get();
    threads.push_back(std::move(t));
  }
  for (const auto& t : threads) {
    // Each thread keeps the core alive, so a handler that outlives the Server stays safe.
    t->thread = std::thread([self, me = t.get()] {
      this_thread_record = me;
      if (me->home) {
        me->loop.store(me->home);
        for (;;) {
          try {
            me->home->ioc.run();
            break;
          } catch (...) {
            // Handlers do not throw; keep the loop alive if one ever does.
          }
        }
        me->loop.store(nullptr);
      } else {
        self->RunSpares(*me);
      }
      this_thread_record = nullptr;
      std::lock_guard lock(self->mu);
      me->exited = true;
      self->cv.notify_all();
    });
  }
  monitor = std::thread([this] { Monitor(); });
}

void Server::Core::StopHelpers() {
  {
    std::lock_guard lock(monitor_mu);
    monitor_stop = true;
  }
  monitor_cv.notify_all();
  if (monitor.joinable()) monitor.join();
  {
    std::lock_guard lock(park_mu);
    park_exit = true;
  }
  park_cv.notify_all();
}

void Server::Core::JoinThreads() {
  {
    std::lock_guard lock(mu);
    if (threads_joined) return;
    threads_joined = true;
  }
  StopHelpers();
  // Nothing is left to do, so the loops return once they no longer wait for more.
  accept_loop->keep.reset();
  for (auto& loop : loops) loop->keep.reset();
  for (auto& t : threads) {
    if (t->thread.joinable()) t->thread.join();
  }
}

}  // namespace kavel::platform::web
