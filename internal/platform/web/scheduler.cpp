#include <algorithm>

#include "internal/platform/web/server_core.h"
#include "internal/platform/web/session.h"

namespace kavel::platform::web {

void Server::Core::Submit(std::shared_ptr<Session> session) {
  {
    std::lock_guard lock(pool_mu);
    queue.push_back(std::move(session));
  }
  pool_cv.notify_one();
}

void Server::Core::RunWorker(Worker& me) {
  for (;;) {
    std::shared_ptr<Session> session;
    {
      std::unique_lock lock(pool_mu);
      pool_cv.wait(lock, [&] { return pool_exit || !queue.empty(); });
      if (pool_exit) {
        me.exited = true;
        pool_idle_cv.notify_all();
        return;
      }
      session = std::move(queue.front());
      queue.pop_front();
      me.busy = true;
    }
    session->RunQueued();
    session.reset();
    {
      std::lock_guard lock(pool_mu);
      me.busy = false;
    }
    pool_idle_cv.notify_all();
  }
}

void Server::Core::StopWorkers() {
  {
    std::lock_guard lock(pool_mu);
    pool_exit = true;
  }
  pool_cv.notify_all();
}

void Server::Core::StartThreads(const std::shared_ptr<Core>& self) {
  // Each thread keeps the core alive, so a handler that outlives the Server stays safe.
  auto run_loop = [self](Loop* loop) {
    for (;;) {
      try {
        loop->ioc.run();
        break;
      } catch (...) {
        // Handlers do not throw; keep the loop alive if one ever does.
      }
    }
  };
  for (const auto& loop : loops) loop_threads.emplace_back(run_loop, loop.get());
  loop_threads.emplace_back(run_loop, accept_loop.get());
  for (int i = 0; i < std::max(1, opts.workers); ++i) {
    workers.push_back(std::make_unique<Worker>());
  }
  for (const auto& w : workers) {
    w->thread = std::thread([self, me = w.get()] { self->RunWorker(*me); });
  }
}

void Server::Core::JoinThreads() {
  {
    std::lock_guard lock(mu);
    if (threads_joined) return;
    threads_joined = true;
  }
  // Nothing is left to do, so the loops return once they no longer wait for more.
  accept_loop->keep.reset();
  for (auto& loop : loops) loop->keep.reset();
  for (auto& t : loop_threads) {
    if (t.joinable()) t.join();
  }
  StopWorkers();
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace kavel::platform::web
