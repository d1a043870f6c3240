#include "internal/core/context.h"

#include <atomic>
#include <utility>

namespace kavel::core {

struct Context::State {
  State() = default;
  // A child: it inherits the parent's deadline and notes until it sets its own.
  explicit State(std::shared_ptr<State> p)
      : parent(std::move(p)), deadline(parent->deadline), notes(parent->notes) {}

  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own or inherited, whichever is earlier
  std::shared_ptr<RequestNotes> notes;        // own or inherited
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
  auto state = std::make_shared<State>(parent.state_);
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

Clock::time_point DeadlineAfter(Duration timeout) {
  // Saturated: a timeout near the end of the duration range means "no sooner than that",
  // never a deadline that wrapped into the past.
  const Clock::time_point now = Clock::now();
  const Clock::duration since_epoch = now.time_since_epoch();
  const auto step = std::chrono::duration_cast<Clock::duration>(timeout);
  const auto zero = Clock::duration::zero();
  // Each bound is computed only where it cannot overflow itself.
  if (step > zero && since_epoch > zero && step > Clock::duration::max() - since_epoch) {
    return Clock::time_point::max();
  }
  if (step < zero && since_epoch < zero && step < Clock::duration::min() - since_epoch) {
    return Clock::time_point::min();
  }
  return now + step;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, DeadlineAfter(timeout));
}

Context Context::WithNotes(const Context& parent, std::shared_ptr<RequestNotes> notes) {
  auto state = std::make_shared<State>(parent.state_);
  state->notes = std::move(notes);
  return Context(state);
}

RequestNotes* Context::Notes() const { return state_->notes.get(); }

Error Context::Err() const { return state_->Check(); }

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

Duration Context::TimeLeft() const {
  if (!state_->deadline) return Duration::max();
  const Clock::time_point now = Clock::now();
  // Compared first: a saturated deadline minus now could overflow.
  if (*state_->deadline <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(*state_->deadline - now);
}

Error Context::SleepFor(Duration d) const {
  const auto until = DeadlineAfter(d);
  std::mutex mu;
  fiber::Condition cv;
  std::unique_lock lock(mu);
  return WaitOn(lock, cv, [&] { return Clock::now() >= until; });
}

}  // namespace kavel::core
