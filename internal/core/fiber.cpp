/*
 * Implements waits that suspend the coroutine when a Host is current on the thread and block the
 * thread otherwise. A waiter first gets a wake, hands it to whatever may end the wait, such as a
 * condition's queue, a watched socket or a context's end hook, and only then suspends on it. On a
 * plain thread the wake is a ThreadWake, which polls an eventfd that Fire writes to. It remembers
 * having fired, so a Fire that comes before the thread blocks is not lost.
 */
#include "internal/core/fiber.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

#include "internal/core/context.h"

namespace kavel::core::fiber {

namespace {

thread_local Host* current = nullptr;

// The descriptor a thread's waits also watch, so that a wake from elsewhere ends its poll.
class ThreadSignal {
 public:
  ThreadSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ThreadSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  ThreadSignal(const ThreadSignal&) = delete;
  ThreadSignal& operator=(const ThreadSignal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int ThreadSignalFd() {
  // One eventfd per thread, made at its first wait and closed when the thread exits, so the waits
  // of a thread share it.
  thread_local ThreadSignal signal;
  return signal.fd();
}

int PollMillis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up, because with 0.4 ms left rounding down would give 0 and Block would stop before
  // the deadline. The cap of 24 hours, 86,400,000 ms, fits in an int; when it runs out early,
  // Block polls again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

}  // namespace

Host* Current() { return current; }

const void* CurrentLoop() { return current != nullptr ? current->LoopId() : nullptr; }

ScopedHost::ScopedHost(Host* host) : previous_(current) { current = host; }

ScopedHost::~ScopedHost() { current = previous_; }

void ThreadWake::Fire() {
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  // The descriptor belongs to the blocked thread, so it is written only while Block is using it.
  // The wake may live on in other hands after that thread has closed it.
  if (blocking_ && signal_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)::write(signal_fd_, &one, sizeof one);
  }
}

bool ThreadWake::Block(Clock::time_point deadline, int fd, short events, short* seen) {
  const int signal = ThreadSignalFd();
  {
    std::lock_guard lock(mu_);
    // Fire came before signal_fd_ was set and so wrote nothing: there is no signal to take back.
    if (fired_) {
      blocking_ = false;
      return true;
    }
    signal_fd_ = signal;
  }
  pollfd fds[2] = {{.fd = signal, .events = POLLIN, .revents = 0},
                   {.fd = fd, .events = events, .revents = 0}};
  const nfds_t n = fd >= 0 ? 2 : 1;
  for (;;) {
    const int ms = PollMillis(deadline);
    const int ready = ::poll(fds, n, ms);
    // The next round works out the remaining time anew, so interruptions do not lengthen the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (n == 2 && fds[1].revents != 0) {
      if (seen != nullptr) *seen = fds[1].revents;
      break;
    }
    if (fds[0].revents != 0) break;
    if (ready == 0 && (ms == 0 || Clock::now() >= deadline)) break;
  }
  // Under the lock a Fire has either finished, and its write is drained below, or it will find
  // blocking_ false and write nothing. Since blocking_ is not set again, a ThreadWake serves one
  // Block.
  std::lock_guard lock(mu_);
  blocking_ = false;
  signal_fd_ = -1;
  // What Fire wrote is taken back, so the thread's next wait does not end for it.
  if (fired_) {
    std::uint64_t count = 0;
    // The first read takes the whole count and resets it; the next one fails on the non-blocking
    // descriptor and ends the loop.
    while (::read(signal, &count, sizeof count) > 0) {
    }
  }
  return fired_;
}

std::shared_ptr<Wake> PrepareWake() {
  if (Host* host = current) return host->PrepareWake();
  return std::make_shared<ThreadWake>();
}

bool Suspend(const std::shared_ptr<Wake>& wake, Clock::time_point deadline) {
  if (Host* host = current) return host->Suspend(wake, deadline);
  // The cast relies on the wake coming from PrepareWake on a thread that had no host then either.
  return static_cast<ThreadWake&>(*wake).Block(deadline);
}

// ---- Socket ---------------------------------------------------------------------------------

Socket::Socket(int fd) : fd_(fd), loop_(CurrentLoop()) {
  if (current == nullptr || fd < 0) return;
  watched_ = current->Watch(fd);
}

void Socket::Reset() {
  watched_.reset();
  fd_ = -1;
  loop_ = nullptr;
}

Waited Socket::Wait(short events, Clock::time_point deadline, const Context& ctx) {
  Host* host = current;
  // Made on a loop that could not watch it: no wait of it can be told.
  const bool unwatchable = loop_ != nullptr && !watched_;
  if (fd_ < 0 || unwatchable || CurrentLoop() != loop_) return Waited::kFailed;
  if (ctx.Err()) return Waited::kContextEnded;
  // With 2 s left on the context and a deadline 5 s away, the wait lasts at most 2 s, and the
  // checks below then report the context's end, not a timeout.
  const Clock::time_point until = std::min(deadline, ctx.Deadline().value_or(deadline));
  short seen = 0;
  if (host == nullptr) {
    auto wake = std::make_shared<ThreadWake>();
    const Context::EndHook hook(ctx, wake);
    (void)wake->Block(until, fd_, events, &seen);
  } else {
    std::shared_ptr<Wake> wake = host->PrepareWake();
    watched_->Arm(events, wake);
    {
      const Context::EndHook hook(ctx, wake);
      (void)host->Suspend(wake, until);
    }
    seen = watched_->Seen();
    watched_->Disarm();
  }
  // Readiness counts even if the context ended meanwhile. What remains after the three checks is a
  // wait that stopped for none of these reasons, as when the loop is being torn down.
  if (seen != 0) return Waited::kReady;
  if (ctx.Err()) return Waited::kContextEnded;
  if (Clock::now() >= deadline) return Waited::kTimedOut;
  return Waited::kFailed;
}

// ---- Condition ------------------------------------------------------------------------------

void Condition::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                          const Context* ctx) {
  std::shared_ptr<Wake> wake = PrepareWake();
  {
    std::lock_guard guard(waiters_mu_);
    waiters_.push_back(wake);
  }
  {
    std::optional<Context::EndHook> hook;
    if (ctx != nullptr) hook.emplace(*ctx, wake);
    // Released only once the wake is queued, so a notifier that changes the state under this mutex
    // afterwards finds the waiter.
    lock.unlock();
    // A notification that came since the push has fired the wake already: Suspend returns
    // at once.
    (void)Suspend(wake, until);
  }
  // A waiter that stops waiting leaves the queue, so a later notification goes to one that
  // still waits.
  {
    std::lock_guard guard(waiters_mu_);
    if (auto it = std::find(waiters_.begin(), waiters_.end(), wake); it != waiters_.end()) {
      waiters_.erase(it);
    }
  }
  // Taken after waiters_mu_ is free. A notifier may hold the caller's mutex while it asks for
  // waiters_mu_, as Child's task does, and holding them here in the opposite order could deadlock.
  lock.lock();
}

void Condition::NotifyOne() {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard guard(waiters_mu_);
    if (waiters_.empty()) return;
    wake = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
  }
  wake->Fire();
}

void Condition::NotifyAll() {
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    std::lock_guard guard(waiters_mu_);
    wakes.swap(waiters_);
  }
  for (const std::shared_ptr<Wake>& wake : wakes) wake->Fire();
}

// ---- Child ----------------------------------------------------------------------------------

struct Child::State {
  std::mutex mu;
  Condition done_cv;
  bool done = false;  // guarded by mu
  std::thread thread;
};

Child::Child(std::function<void()> fn) : state_(std::make_shared<State>()) {
  // The task keeps its own reference to the state, so the mutex and condition last until it has
  // finished notifying.
  auto run = [state = state_, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->done_cv.NotifyAll();
  };
  if (Host* host = current) {
    host->Spawn(std::move(run));
  } else {
    state_->thread = std::thread(std::move(run));
  }
}

Child::~Child() { Join(); }

void Child::Join() {
  // Not joinable means a coroutine child or a thread already joined. In the latter case done is
  // set and the wait below returns at once, so the destructor can follow an explicit Join.
  if (state_->thread.joinable()) {
    state_->thread.join();
    return;
  }
  std::unique_lock lock(state_->mu);
  // While its loop is torn down a wait returns at once; the child ends as its own waits do.
  state_->done_cv.Wait(lock, [&] { return state_->done; });
}

}  // namespace kavel::core::fiber
