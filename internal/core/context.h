#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/core/error.h"
#include "internal/core/fiber.h"
#include "internal/core/request_notes.h"

namespace kavel::core {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Now plus `timeout`, saturated at the ends of the clock's range instead of overflowing.
Clock::time_point DeadlineAfter(Duration timeout);

// The two ways a context ends.
inline const Error Canceled = Error::New("context canceled");
inline const Error DeadlineExceeded = Error::New("context deadline exceeded");

// A cheap shared handle in the manner of Go's context.Context: an optional deadline, a
// cancellation flag and a parent. Copies share state; a child ends when its parent does.
class Context {
  struct State;

 public:
  // Never ends.
  static Context Background();

  // Ends when `cancel` is called or the parent ends.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  // Ends at the earlier of `deadline` and the parent's deadline, or when cancelled.
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
  static WithCancelResult WithTimeout(const Context& parent, Duration timeout);

  // Success while running; Canceled or DeadlineExceeded once ended. The first cause
  // that ended the context sticks.
  Error Err() const;
  bool Done() const { return !Err().ok(); }

  // The nearest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time until the deadline (zero once passed); Duration::max() without a deadline.
  Duration TimeLeft() const;

  // Waits on `cv` (with `lock` held, as for condition_variable::wait) until `pred` holds
  // or the context ends. Returns success when `pred` held, else the context's error. A cancel
  // or the deadline wakes the wait at once; in a coroutine of an event loop only the
  // coroutine waits.
  template <class Pred>
  Error WaitOn(std::unique_lock<std::mutex>& lock, fiber::Condition& cv, Pred pred) const {
    while (!pred()) {
      if (Error err = Err()) return err;
      cv.WaitUntil(lock, Deadline().value_or(Clock::time_point::max()), this);
    }
    return {};
  }

  // Fires `wake` once the context ends (at once when it has ended), for as long as the hook
  // lives. A deadline fires it only once someone looks at the context after it passed: a
  // wait puts the deadline in its own time limit.
  class EndHook {
   public:
    EndHook(const Context& ctx, std::shared_ptr<fiber::Wake> wake);
    ~EndHook();
    EndHook(const EndHook&) = delete;
    EndHook& operator=(const EndHook&) = delete;

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    std::shared_ptr<fiber::Wake> wake_;
    EndHook* prev_ = nullptr;  // in the state's list, guarded by its mutex
    EndHook* next_ = nullptr;
    bool linked_ = false;
  };

  // Sleeps until `d` passes or the context ends; returns the context's error if it ended.
  Error SleepFor(Duration d) const;

  // A child that carries `notes` (and ends with its parent); children of it carry them too.
  static Context WithNotes(const Context& parent, std::shared_ptr<RequestNotes> notes);
  // The nearest notes of this context and its parents, or nullptr.
  RequestNotes* Notes() const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Calling the cancel function ends the context with Canceled; it may be called any
// number of times from any thread.
using CancelFunc = std::function<void()>;

// Sets a note on the request `ctx` serves, if it carries notes.
inline void Note(const Context& ctx, std::string_view name, std::string_view value) {
  if (RequestNotes* notes = ctx.Notes()) notes->Set(name, value);
}

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace kavel::core
