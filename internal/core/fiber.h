#pragma once

// Waiting that gives the thread back. Code that waits for a socket, for another coroutine or
// thread, or for a child task does so through these calls: run in a coroutine of an event
// loop, only the coroutine is suspended and the loop's thread serves other connections
// meanwhile; anywhere else the calling thread blocks. A wait that names a context also ends
// the moment that context is cancelled or its deadline passes.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kavel::core {
class Context;
}

namespace kavel::core::fiber {

using Clock = std::chrono::steady_clock;

// Resumes one suspension. Fire may be called from any thread, any number of times, also after
// the suspension ended; only the first call of a suspension that still waits resumes it.
class Wake {
 public:
  virtual ~Wake() = default;
  virtual void Fire() = 0;
};

// A socket as the loop it was registered with watches it.
class Watched {
 public:
  virtual ~Watched() = default;
  // Fires `wake` once the socket is ready for `events` (POLLIN, POLLOUT), or has failed.
  virtual void Arm(short events, const std::shared_ptr<Wake>& wake) = 0;
  // Ends the armed watch, fired or not.
  virtual void Disarm() = 0;
  // What the armed watch saw: the ready events, POLLERR on failure, 0 while nothing came.
  virtual short Seen() const = 0;
};

// What runs coroutines on a thread; implemented by the event loops. Every call comes from the
// coroutine that is running.
class Host {
 public:
  virtual ~Host() = default;
  // The handle of the running coroutine's next Suspend.
  virtual std::shared_ptr<Wake> PrepareWake() = 0;
  // Suspends the coroutine until `wake` fires or `deadline` passes; true when it fired. Returns
  // false at once while the loop is being torn down.
  virtual bool Suspend(const std::shared_ptr<Wake>& wake, Clock::time_point deadline) = 0;
  // Registers `fd` with this loop for as long as the result lives; null when the loop cannot
  // watch it.
  virtual std::unique_ptr<Watched> Watch(int fd) = 0;
  // Starts `fn` as a coroutine of this loop beside the running one. `fn` must not throw.
  virtual void Spawn(std::function<void()> fn) = 0;
  // Names the loop the coroutine runs on: the same for all of its coroutines.
  virtual const void* LoopId() const = 0;
};

// The loop of the coroutine running on this thread, or nullptr outside coroutines.
const void* CurrentLoop();

// The host of the coroutine running on this thread, or nullptr outside coroutines.
Host* Current();

// Set by a host while one of its coroutines runs.
class ScopedHost {
 public:
  explicit ScopedHost(Host* host);
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  Host* previous_;
};

// A wake for the calling thread, outside coroutines: Block returns once it fired or at the
// deadline.
class ThreadWake final : public Wake {
 public:
  void Fire() override;
  // True when it fired. With `fd` (not -1), also returns once `fd` is ready for `events`, with
  // what it saw in `seen`.
  bool Block(Clock::time_point deadline, int fd = -1, short events = 0, short* seen = nullptr);

 private:
  std::mutex mu_;
  bool fired_ = false;    // guarded by mu_
  bool blocking_ = true;  // guarded by mu_; false once Block returned
  int signal_fd_ = -1;    // the blocked thread's own, guarded by mu_
};

// A wake for whoever calls: the running coroutine's, or the thread's.
std::shared_ptr<Wake> PrepareWake();
// Waits on a wake from PrepareWake; true when it fired.
bool Suspend(const std::shared_ptr<Wake>& wake, Clock::time_point deadline);

// How a wait ended.
enum class Waited { kReady, kTimedOut, kContextEnded, kFailed };

// A socket watched by the loop of the coroutine that registered it, for its whole life: its
// waits cost the loop no registration each. Made on a plain thread, its waits block that
// thread. Reset it before the descriptor is closed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd);
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;
  ~Socket() = default;

  // Unregisters; the descriptor stays open.
  void Reset();
  int fd() const { return fd_; }
  // The loop that watches it; null for a socket made on a thread.
  const void* loop() const { return loop_; }

  // Waits until the socket is ready for `events` (POLLIN or POLLOUT; a failure counts as
  // ready, the next read or write tells it), `deadline` passes or `ctx` ends. A socket the loop
  // cannot watch, or a wait on another loop than the socket's, fails at once. Call only after
  // the socket said it would block: the loop reports readiness once per change.
  Waited Wait(short events, Clock::time_point deadline, const Context& ctx);

 private:
  int fd_ = -1;
  const void* loop_ = nullptr;
  std::unique_ptr<Watched> watched_;
};

// A condition variable that coroutines and threads may both wait on, with a std::mutex. Each
// waiter waits on a wake of its own, in the order they came.
class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Called with `lock` held; returns after a notification, at `until`, once `ctx` (when given)
  // ends, or spuriously.
  void WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                 const Context* ctx = nullptr);
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) WaitUntil(lock, Clock::time_point::max());
  }
  void NotifyOne();
  void NotifyAll();

 private:
  std::mutex waiters_mu_;
  std::vector<std::shared_ptr<Wake>> waiters_;  // guarded by waiters_mu_, oldest first
};

// A task run beside the caller: a child coroutine on the caller's loop, or a thread of its own
// for a caller outside coroutines. Join waits for its end; the destructor joins too. `fn` must
// not throw.
class Child {
 public:
  explicit Child(std::function<void()> fn);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Join();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kavel::core::fiber
