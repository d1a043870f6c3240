#include "internal/core/context.h"

#include <atomic>

namespace kavel::core {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own or inherited, whichever is earlier
  mutable std::mutex mu;
  Error err;  // guarded by mu; set once
  std::atomic<bool> ended{false};

  // Settles the error the first time the context is seen to have ended.
  Error Check() const {
    if (ended.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu);
      return err;
    }
    Error cause;
    if (parent) cause = parent->Check();
    if (!cause && deadline && Clock::now() >= *deadline) cause = DeadlineExceeded;
    if (!cause) return {};
    return const_cast<State*>(this)->End(cause);
  }

  Error End(const Error& cause) {
    std::lock_guard lock(mu);
    if (!ended.load(std::memory_order_relaxed)) {
      err = cause;
      ended.store(true, std::memory_order_release);
    }
    return err;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  std::weak_ptr<State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) (void)s->End(Canceled);
          }};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto result = WithCancel(parent);
  auto& own = result.ctx.state_->deadline;
  if (!own || deadline < *own) own = deadline;
  return result;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error Context::Err() const { return state_->Check(); }

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

Duration Context::TimeLeft() const {
  if (!state_->deadline) return Duration::max();
  auto left = *state_->deadline - Clock::now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

Error Context::SleepFor(Duration d) const {
  const auto until = Clock::now() + d;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  return WaitOn(lock, cv, [&] { return Clock::now() >= until; });
}

}  // namespace kavel::core
