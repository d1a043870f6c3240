#pragma once

// Name lookups that never block a loop.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/core/context.h"

namespace kavel::platform::runtime {

enum class Lookup { kFound, kNotFound, kTimedOut, kContextEnded };

// The addresses of `host` (a name, or a numeric address taken as it is) for `port` into
// `found`. A name is looked up through Asio's resolver, which asks on a thread of its own: the
// running coroutine waits, or outside coroutines the calling thread. The wait ends when `ctx`
// ends or `deadline` passes; a lookup that outlasts it is left to end on its own.
Lookup Resolve(const core::Context& ctx, std::string_view host, std::uint16_t port,
               std::chrono::steady_clock::time_point deadline,
               boost::asio::ip::tcp::resolver::results_type& found);

}  // namespace kavel::platform::runtime
