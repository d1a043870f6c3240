#include "internal/core/context.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace kavel::core {

struct Context::State : std::enable_shared_from_this<State> {
  State() = default;
  // A child: it inherits the parent's deadline and notes until it sets its own, and ends
  // when its parent does.
  explicit State(std::shared_ptr<State> p)
      : parent(std::move(p)),
        deadline(parent->deadline),
        notes(parent->notes),
        may_end(parent->may_end) {}
  ~State() {
    if (!linked) return;
    std::lock_guard lock(parent->mu);
    Unlink();
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own or inherited, whichever is earlier
  std::shared_ptr<RequestNotes> notes;        // own or inherited
  // False for Background and what only adds notes to it: nothing can end those, so they
  // keep no list of who waits for their end.
  bool may_end = false;
  mutable std::mutex mu;
  Error err;  // guarded by mu; set once
  std::atomic<bool> ended{false};
  EndHook* hooks = nullptr;   // guarded by mu
  State* children = nullptr;  // guarded by mu
  // Among the parent's children; guarded by the parent's mu.
  State* prev = nullptr;
  State* next = nullptr;
  bool linked = false;

  // Joins the parent's children, so that the parent's end reaches the waits on this one.
  void Link() {
    if (!parent || !parent->may_end) return;
    std::unique_lock lock(parent->mu);
    if (parent->ended.load(std::memory_order_relaxed)) {
      const Error cause = parent->err;
      lock.unlock();
      (void)End(cause);
      return;
    }
    next = parent->children;
    if (next != nullptr) next->prev = this;
    parent->children = this;
    linked = true;
  }

  // With the parent's mu held.
  void Unlink() {
    if (prev != nullptr) {
      prev->next = next;
    } else {
      parent->children = next;
    }
    if (next != nullptr) next->prev = prev;
    prev = next = nullptr;
    linked = false;
  }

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

  // Ends this context and its children, and fires every wake waiting for it.
  Error End(const Error& cause) {
    std::vector<std::shared_ptr<fiber::Wake>> wakes;
    std::vector<std::shared_ptr<State>> ending;
    Error result;
    {
      std::lock_guard lock(mu);
      if (ended.load(std::memory_order_relaxed)) return err;
      err = cause;
      ended.store(true, std::memory_order_release);
      result = err;
      for (EndHook* h = hooks; h != nullptr;) {
        EndHook* following = h->next_;
        wakes.push_back(h->wake_);
        h->prev_ = h->next_ = nullptr;
        h->linked_ = false;
        h = following;
      }
      hooks = nullptr;
      // A child whose last handle is going away is skipped: nothing can wait on it.
      for (State* c = children; c != nullptr; c = c->next) {
        if (auto alive = c->weak_from_this().lock()) ending.push_back(std::move(alive));
      }
    }
    for (const auto& w : wakes) w->Fire();
    for (const auto& c : ending) (void)c->End(result);
    return result;
  }
};

Context::EndHook::EndHook(const Context& ctx, std::shared_ptr<fiber::Wake> wake)
    : state_(ctx.state_), wake_(std::move(wake)) {
  if (!state_->may_end) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended.load(std::memory_order_relaxed)) {
      next_ = state_->hooks;
      if (next_ != nullptr) next_->prev_ = this;
      state_->hooks = this;
      linked_ = true;
      return;
    }
  }
  wake_->Fire();
}

Context::EndHook::~EndHook() {
  if (!state_->may_end) return;
  std::lock_guard lock(state_->mu);
  if (!linked_) return;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    state_->hooks = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>(parent.state_);
  state->may_end = true;
  state->Link();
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
  state->Link();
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
  for (;;) {
    if (Error err = Err()) return err;
    if (Clock::now() >= until) return {};
    cv.WaitUntil(lock, std::min(until, Deadline().value_or(Clock::time_point::max())), this);
  }
}

}  // namespace kavel::core
