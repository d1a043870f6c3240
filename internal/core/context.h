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
  // or the context ends. Returns success when `pred` held, else the context's error. In a
  // fiber of an event loop only the fiber waits.
  template <class Pred>
  Error WaitOn(std::unique_lock<std::mutex>& lock, fiber::Condition& cv, Pred pred) const {
    while (!pred()) {
      if (Error err = Err()) return err;
      // Cancellation does not notify foreign condition variables, so wake up now and
      // then; deadlines are honoured exactly.
      auto until = Clock::now() + kPollInterval;
      if (auto d = Deadline(); d && *d < until) until = *d;
      cv.WaitUntil(lock, until);
    }
    return {};
  }

  // Sleeps until `d` passes or the context ends; returns the context's error if it ended.
  Error SleepFor(Duration d) const;

  // A child that carries `notes` (and ends with its parent); children of it carry them too.
  static Context WithNotes(const Context& parent, std::shared_ptr<RequestNotes> notes);
  // The nearest notes of this context and its parents, or nullptr.
  RequestNotes* Notes() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static constexpr auto kPollInterval = std::chrono::milliseconds(5);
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
