#pragma once

// One connection to a Redis server or a Sentinel: opened without blocking, watched by the loop
// that made it for its life, every exchange bounded by the call's deadline.

#include <hiredis/hiredis.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/fiber.h"
#include "internal/core/result.h"
#include "internal/platform/idempotency/redis/redis_store.h"
#include "internal/platform/idempotency/redis/scripts.h"

namespace kavel::platform::idempotency::redis {

using Clock = std::chrono::steady_clock;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};

using Socket = std::unique_ptr<redisContext, ContextFree>;

// A connection's context and its socket as the loop that made it watches it, for its life.
struct Link {
  Socket ctx;
  core::fiber::Socket watch;  // declared after ctx: it lets go before the socket closes

  redisContext* get() const { return ctx.get(); }
  redisContext* operator->() const { return ctx.get(); }
};

struct Connection {
  Link ctx;
  std::array<std::string, kScripts> sha;  // as the server named the loaded scripts
  // The server's clock minus this process's steady clock, in milliseconds.
  std::int64_t server_offset_ms = 0;
  std::uint64_t generation = 0;  // of the primary it was opened to
};
using Conn = std::unique_ptr<Connection>;
using Argv = std::vector<std::string_view>;

// ErrUnavailable for `reason`; building one counts nothing (the store counts what its callers
// are finally told). Reasons are fixed words: nothing from the server or the credentials
// reaches a message.
core::Error Unavailable(std::string_view reason);

std::string_view Text(const redisReply& r);
bool IsError(const redisReply& r, std::string_view prefix);
bool IsString(const redisReply& r);
std::string Decimal(std::int64_t v);

template <class T>
std::optional<T> ParseDecimal(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t SteadyMs(Clock::time_point t);

// WAIT's timeout: four fifths of the time left, leaving a fifth for its own answer to come back.
std::string WaitMs(Clock::time_point deadline);

// An idle connection has nothing to read: anything readable is the server's close.
bool StillOpen(const Connection& c);

// A connection that never blocks: every wait is bounded by the call's deadline, so a server
// that accepts and then trickles or withholds its reply cannot hold a call past it. A name is
// looked up through Asio's resolver, off the loop, within the same deadline.
core::Result<Link> Open(const core::Context& ctx, const std::string& host, std::uint16_t port,
                        Clock::time_point deadline);

// Sends every command at once and reads one reply for each, all before `deadline`. A failed
// exchange leaves the connection out of step, so it is never used again.
core::Result<std::vector<Reply>> Exchange(const core::Context& ctx, Link& link,
                                          Clock::time_point deadline,
                                          const std::vector<Argv>& commands);

// ROLE's answer: a primary, with at least `min_replicas` replicas in step (0: not asked).
core::Error CheckRole(const redisReply& r, int min_replicas);

// Makes a connection to a primary at `address` ready for calls: authenticated, on its
// database, the scripts loaded and the server's clock measured.
core::Result<Conn> OpenPrimary(const core::Context& ctx, const Address& address,
                               const Endpoint& endpoint, Clock::time_point deadline);

}  // namespace kavel::platform::idempotency::redis
