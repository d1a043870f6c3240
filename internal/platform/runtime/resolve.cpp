/*
 * Turns a host and port into TCP endpoints: a numeric address is answered on the spot, while a
 * name goes to a coroutine that suspends on one wake, fired by the resolver's handler or the
 * context's end.
 */
#include "internal/platform/runtime/resolve.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/core/fiber.h"
#include "internal/platform/runtime/asio.h"
#include "internal/platform/runtime/outside.h"

namespace kavel::platform::runtime {

namespace {

using tcp = boost::asio::ip::tcp;

Lookup LookUp(const core::Context& ctx, boost::asio::io_context& ioc, std::string_view host,
              std::uint16_t port, std::chrono::steady_clock::time_point deadline,
              tcp::resolver::results_type& found) {
  // Shared with the handler, which may run after LookUp has given up and returned; so it writes
  // here, not to the caller's `found`.
  struct State {
    explicit State(boost::asio::io_context& ioc) : resolver(ioc) {}
    tcp::resolver resolver;
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  auto state = std::make_shared<State>(ioc);
  const std::shared_ptr<core::fiber::Wake> wake = core::fiber::PrepareWake();
  core::Context::EndHook hook(ctx, wake);
  state->resolver.async_resolve(
      std::string(host), std::to_string(port), tcp::resolver::numeric_service,
      [state, wake](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        state->done = true;
        state->ec = ec;
        state->results = std::move(results);
        wake->Fire();
      });
  if (!ctx.Done()) core::fiber::Suspend(wake, deadline);
  // `done`, not Suspend's result, picks the outcome, since the context's end fires the same wake;
  // a finished lookup counts even if the context has ended too.
  if (!state->done) return ctx.Done() ? Lookup::kContextEnded : Lookup::kTimedOut;
  if (state->ec || state->results.empty()) return Lookup::kNotFound;
  found = std::move(state->results);
  return Lookup::kFound;
}

}  // namespace

Lookup Resolve(const core::Context& ctx, std::string_view host, std::uint16_t port,
               std::chrono::steady_clock::time_point deadline, tcp::resolver::results_type& found) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    found = tcp::resolver::results_type::create(tcp::endpoint(address, port), std::string(host),
                                                std::to_string(port));
    return Lookup::kFound;
  }
  Lookup result = Lookup::kNotFound;
  // Current() is read inside the coroutine, where it is set even for callers outside the loops;
  // the captured references hold because InCoroutine returns only after the lambda.
  InCoroutine([&] { result = LookUp(ctx, Current()->ioc, host, port, deadline, found); });
  return result;
}

}  // namespace kavel::platform::runtime
