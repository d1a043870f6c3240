#pragma once

// Waiting that gives the thread back. Code that waits for a socket or for another thread does so
// through these calls; run in a fiber of an event loop, the fiber is suspended and the loop's
// thread serves other connections meanwhile; anywhere else the calling thread blocks.

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kavel::core::fiber {

using Clock = std::chrono::steady_clock;

// Resumes one suspension of a fiber. Fire may be called from any thread, any number of times,
// also after the fiber stopped waiting; only the first call of a suspension that still waits
// resumes it.
class Wake {
 public:
  virtual ~Wake() = default;
  virtual void Fire() = 0;
};

// What runs fibers on a thread; implemented by the event loops. Every call comes from the fiber
// that is running.
class Host {
 public:
  virtual ~Host() = default;
  // As ::poll, but suspends the fiber instead of the thread.
  virtual int Poll(pollfd* fds, nfds_t n, int timeout_ms) = 0;
  // The handle of the running fiber's next Suspend.
  virtual std::shared_ptr<Wake> PrepareWake() = 0;
  // Suspends the fiber until `wake` fires or `deadline` passes; true when it fired. May also
  // return false early, as a condition variable may wake spuriously.
  virtual bool Suspend(const std::shared_ptr<Wake>& wake, Clock::time_point deadline) = 0;
};

// The host of the fiber running on this thread, or nullptr outside fibers.
Host* Current();

// Set by a host around the fibers it runs.
class ScopedHost {
 public:
  explicit ScopedHost(Host* host);
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  Host* previous_;
};

// ::poll for the fiber or thread that calls it.
int Poll(pollfd* fds, nfds_t n, int timeout_ms);

// A condition variable that fibers and threads may both wait on, with a std::mutex.
class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Called with `lock` held; returns after a notification, at `until`, or spuriously.
  void WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until);
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) WaitUntil(lock, Clock::time_point::max());
  }
  void NotifyOne();
  void NotifyAll();

 private:
  std::condition_variable cv_;
  std::mutex fibers_mu_;
  std::vector<std::shared_ptr<Wake>> fibers_;  // guarded by fibers_mu_
};

}  // namespace kavel::core::fiber
