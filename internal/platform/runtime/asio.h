#pragma once

// For the platform's own .cpp files that speak Asio themselves: the running coroutine's loop
// and how to await one Asio operation under a context.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "internal/core/context.h"

namespace kavel::platform::runtime {

// The loop and coroutine running the caller, or null outside coroutines.
struct Running {
  boost::asio::io_context& ioc;
  const boost::asio::yield_context& yield;
};
const Running* Current();

// Ends one operation of the running coroutine, as an Asio per-operation cancellation, when
// `ctx` ends or `deadline` passes; one timer and one hook on the context for its life.
class Cancellation {
 public:
  Cancellation(const core::Context& ctx, std::chrono::steady_clock::time_point deadline);
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  boost::asio::cancellation_slot slot();
  // Why the operation was ended, if it was; ended() already before it started.
  bool ended() const { return timed_out() || context_ended(); }
  bool timed_out() const;
  bool context_ended() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::optional<boost::asio::steady_timer> timer_;
  std::unique_ptr<core::Context::EndHook> hook_;
};

namespace detail {
// Runs `start(arg)`, which suspends the running coroutine, with the loop's view of what runs
// restored meanwhile.
void Yielding(void (*start)(void*), void* arg);
}  // namespace detail

// Runs `init(token)`, an Asio asynchronous operation started with the completion token it is
// given, in the running coroutine, and returns its error; operation_aborted when `ctx` ended or
// `deadline` passed first. Only inside a coroutine (Current() not null).
template <class Init>
boost::system::error_code Await(const core::Context& ctx,
                                std::chrono::steady_clock::time_point deadline, Init&& init) {
  Cancellation cancel(ctx, deadline);
  if (cancel.ended()) return boost::asio::error::operation_aborted;
  boost::system::error_code ec;
  struct Start {
    Init& init;
    Cancellation& cancel;
    const boost::asio::yield_context& yield;
    boost::system::error_code& ec;
    static void Run(void* self) {
      auto& s = *static_cast<Start*>(self);
      s.init(boost::asio::bind_cancellation_slot(s.cancel.slot(), s.yield[s.ec]));
    }
  } start{init, cancel, Current()->yield, ec};
  detail::Yielding(&Start::Run, &start);
  return ec;
}

}  // namespace kavel::platform::runtime
