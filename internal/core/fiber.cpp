#include "internal/core/fiber.h"

#include <algorithm>

namespace kavel::core::fiber {

namespace {

thread_local Host* current = nullptr;

}  // namespace

Host* Current() { return current; }

ScopedHost::ScopedHost(Host* host) : previous_(current) { current = host; }

ScopedHost::~ScopedHost() { current = previous_; }

int Poll(pollfd* fds, nfds_t n, int timeout_ms) {
  // Nothing to wait for: asking the kernel is all there is to do.
  if (Host* host = current; host != nullptr && timeout_ms != 0) {
    return host->Poll(fds, n, timeout_ms);
  }
  return ::poll(fds, n, timeout_ms);
}

void Condition::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
  Host* host = current;
  if (host == nullptr) {
    if (until == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, until);
    }
    return;
  }
  std::shared_ptr<Wake> wake = host->PrepareWake();
  {
    std::lock_guard guard(fibers_mu_);
    fibers_.push_back(wake);
  }
  lock.unlock();
  // A notification that came since the push has fired the wake already: Suspend returns at
  // once.
  host->Suspend(wake, until);
  lock.lock();
  std::lock_guard guard(fibers_mu_);
  if (auto it = std::find(fibers_.begin(), fibers_.end(), wake); it != fibers_.end()) {
    fibers_.erase(it);
  }
}

void Condition::NotifyOne() {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard guard(fibers_mu_);
    if (!fibers_.empty()) {
      wake = std::move(fibers_.front());
      fibers_.erase(fibers_.begin());
    }
  }
  // Both kinds of waiter may be waiting; one woken for nothing looks again and waits on.
  if (wake) wake->Fire();
  cv_.notify_one();
}

void Condition::NotifyAll() {
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    std::lock_guard guard(fibers_mu_);
    wakes.swap(fibers_);
  }
  for (const std::shared_ptr<Wake>& wake : wakes) wake->Fire();
  cv_.notify_all();
}

}  // namespace kavel::core::fiber
