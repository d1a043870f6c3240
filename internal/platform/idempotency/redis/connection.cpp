/*
 * Opens Redis connections and runs commands on them without blocking: hiredis buffers and parses,
 * while waits for the socket go to the caller's loop. Open resolves the host and connects,
 * Exchange sends a batch and collects its replies, and OpenPrimary uses both to prepare a
 * connection. A failed step returns an error, and a half-prepared connection is closed as its
 * owner goes out of scope.
 */
#include "internal/platform/idempotency/redis/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

#include "internal/platform/runtime/resolve.h"

namespace kavel::platform::idempotency::redis {

core::Error Unavailable(std::string_view reason) {
  return core::WrapPrefix(std::string(reason) + ": ", ErrUnavailable);
}

// The view borrows from the reply, so it must not outlive it.
std::string_view Text(const redisReply& r) { return {r.str, r.len}; }

bool IsError(const redisReply& r, std::string_view prefix) {
  return r.type == REDIS_REPLY_ERROR && Text(r).starts_with(prefix);
}

bool IsString(const redisReply& r) { return r.type == REDIS_REPLY_STRING; }

std::string Decimal(std::int64_t v) { return std::to_string(v); }

std::int64_t SteadyMs(Clock::time_point t) {
  // The steady clock's epoch is arbitrary: the number means something to the server only once
  // server_offset_ms is added.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string WaitMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // With 1000 ms left this gives 800. With 1 ms left the division gives 0, which WAIT takes as no
  // limit, hence the floor of 1; a deadline already past gives 1 too.
  return Decimal(std::max<std::int64_t>(1, left.count() * 4 / 5));
}

bool StillOpen(const Connection& c) {
  pollfd p{.fd = c.ctx->fd, .events = POLLIN, .revents = 0};
  // The zero timeout makes this a glance, not a wait. Hangups and socket errors are reported
  // without being asked for, so they too count as closed.
  return ::poll(&p, 1, 0) == 0;
}

namespace {

// Until the socket is ready for `events` (or failed, which the next read or write tells), or
// false once `deadline` has passed or `ctx` ended.
bool WaitFor(const core::Context& ctx, Link& link, short events, Clock::time_point deadline) {
  return link.watch.Wait(events, deadline, ctx) == core::fiber::Waited::kReady;
}

// A numeric address for `host`, looked up off the caller's loop: a name lookup may block for
// seconds, and the call may wait only until `deadline`.
core::Result<std::string> Resolve(const core::Context& ctx, const std::string& host,
                                  Clock::time_point deadline) {
  boost::asio::ip::tcp::resolver::results_type found;
  switch (runtime::Resolve(ctx, host, 0, deadline, found)) {
    case runtime::Lookup::kFound:
      // Only the first address found is used. Open supplies the port, so 0 was enough for the
      // lookup.
      return found.begin()->endpoint().address().to_string();
    case runtime::Lookup::kNotFound:
      return Unavailable("connect failed");
    default:
      return Unavailable("no answer in time");
  }
}

}  // namespace

core::Result<Link> Open(const core::Context& ctx, const std::string& host, std::uint16_t port,
                        Clock::time_point deadline) {
  if (Clock::now() >= deadline) return Unavailable("no answer in time");
  auto address = Resolve(ctx, host, deadline);
  if (!address) return address.error();
  Link link{Socket(redisConnectNonBlock(address->c_str(), port)), {}};
  // A null context has no err to read, so it is tested first.
  if (!link.ctx || link->err != 0) return Unavailable("connect failed");
  link.watch = core::fiber::Socket(link->fd);
  if (!WaitFor(ctx, link, POLLOUT, deadline)) return Unavailable("connect timed out");
  int err = 0;
  socklen_t len = sizeof err;
  // Writable means only that the connect has ended, well or badly; SO_ERROR tells which.
  if (::getsockopt(link->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    return Unavailable("connect failed");
  }
  redisEnableKeepAlive(link.get());
  return link;
}

core::Result<std::vector<Reply>> Exchange(const core::Context& ctx, Link& link,
                                          Clock::time_point deadline,
                                          const std::vector<Argv>& commands) {
  redisContext* c = link.get();
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  for (const Argv& argv : commands) {
    ptrs.clear();
    lens.clear();
    for (std::string_view a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    // hiredis copies the arguments into its output buffer, so ptrs and lens can be reused for the
    // next command. Explicit lengths let arguments hold zero bytes.
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()) !=
        REDIS_OK) {
      return Unavailable("connection lost");
    }
  }
  int written = 0;
  while (written == 0) {
    // written turns 1 only once the whole output buffer is sent; a partial write leaves it 0.
    if (redisBufferWrite(c, &written) != REDIS_OK) return Unavailable("connection lost");
    if (written == 0 && !WaitFor(ctx, link, POLLOUT, deadline)) {
      return Unavailable("no answer in time");
    }
  }
  std::vector<Reply> replies;
  while (replies.size() < commands.size()) {
    void* raw = nullptr;
    // This parses only bytes already buffered and leaves raw null when no reply is complete. An
    // error reply from the server still counts as a reply, so callers must check its type.
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return Unavailable("unexpected reply");
    if (raw != nullptr) {
      replies.emplace_back(static_cast<redisReply*>(raw));
      continue;
    }
    // The loop reports readiness once per change: what the socket holds is read to its end
    // before waiting for more.
    const std::size_t had = c->reader->len;
    if (redisBufferRead(c) != REDIS_OK) return Unavailable("connection lost");
    // An unchanged length means the socket had nothing more to give.
    if (c->reader->len != had) continue;
    if (!WaitFor(ctx, link, POLLIN, deadline)) return Unavailable("no answer in time");
    if (redisBufferRead(c) != REDIS_OK) return Unavailable("connection lost");
  }
  return replies;
}

core::Error CheckRole(const redisReply& r, int min_replicas) {
  if (r.type != REDIS_REPLY_ARRAY || r.elements < 1 || !IsString(*r.element[0])) {
    return Unavailable("unexpected reply");
  }
  if (Text(*r.element[0]) != "master") return Unavailable("not a primary");
  // Without a replica requirement, the list of replicas is not even looked at.
  if (min_replicas == 0) return {};
  if (r.elements < 3 || r.element[2]->type != REDIS_REPLY_ARRAY) {
    return Unavailable("unexpected reply");
  }
  if (r.element[2]->elements < static_cast<std::size_t>(min_replicas)) {
    return Unavailable("not enough replicas");
  }
  return {};
}

core::Result<Conn> OpenPrimary(const core::Context& ctx, const Address& address, const Endpoint& e,
                               Clock::time_point deadline) {
  auto c = std::make_unique<Connection>();
  auto opened = Open(ctx, address.host, address.port, deadline);
  if (!opened) return core::Result<Conn>(opened.error());
  c->ctx = std::move(*opened);

  std::vector<Argv> setup;
  if (!e.password.empty()) {
    Argv auth = {"AUTH"};
    // AUTH takes the password alone, or the user and then the password.
    if (!e.user.empty()) auth.emplace_back(e.user);
    auth.emplace_back(e.password);
    setup.push_back(std::move(auth));
  }
  // The commands hold views, so this string must live until Exchange has queued them.
  const std::string db = std::to_string(e.db);
  if (e.db != 0) setup.push_back({"SELECT", db});
  setup.push_back({"ROLE"});
  for (std::size_t i = 0; i < kScripts; ++i) setup.push_back({"SCRIPT", "LOAD", ScriptTexts()[i]});
  auto replies = Exchange(ctx, c->ctx, deadline, setup);
  if (!replies) return core::Result<Conn>(replies.error());
  // Replies come in the order of setup, so the conditions below must mirror those above. With a
  // password and database 0, AUTH is at 0, ROLE at 1 and the scripts start at 2.
  std::size_t at = 0;
  if (!e.password.empty() && (*replies)[at++]->type != REDIS_REPLY_STATUS) {
    return core::Result<Conn>(Unavailable("authentication refused"));
  }
  if (e.db != 0 && (*replies)[at++]->type != REDIS_REPLY_STATUS) {
    return core::Result<Conn>(Unavailable("database refused"));
  }
  if (core::Error err = CheckRole(*(*replies)[at++], 0)) return core::Result<Conn>(err);
  for (std::size_t i = 0; i < kScripts; ++i) {
    const redisReply& r = *(*replies)[at++];
    if (!IsString(r)) return core::Result<Conn>(Unavailable("refused by the server"));
    c->sha[i] = std::string(Text(r));
  }

  // The server's clock as of the middle of one short exchange.
  const Clock::time_point sent = Clock::now();
  // Sent apart from the setup, so that loading scripts does not stretch the interval being halved.
  auto time = Exchange(ctx, c->ctx, deadline, {{"TIME"}});
  if (!time) return core::Result<Conn>(time.error());
  const Clock::time_point heard = Clock::now();
  const redisReply& t = *(*time)[0];
  if (t.type != REDIS_REPLY_ARRAY || t.elements != 2 || !IsString(*t.element[0]) ||
      !IsString(*t.element[1])) {
    return core::Result<Conn>(Unavailable("unexpected reply"));
  }
  auto seconds = ParseDecimal<std::int64_t>(Text(*t.element[0]));
  auto micros = ParseDecimal<std::int64_t>(Text(*t.element[1]));
  if (!seconds || !micros) return core::Result<Conn>(Unavailable("unexpected reply"));
  // For a server time of 1700 s and 250000 µs, sent at steady 5000 ms and heard at 5010, the
  // offset is 1700250 - 5005 = 1695245. Run adds it to a deadline: steady 6000 becomes 1701245 for
  // the server.
  c->server_offset_ms = *seconds * 1000 + *micros / 1000 - SteadyMs(sent + (heard - sent) / 2);
  return c;
}

}  // namespace kavel::platform::idempotency::redis
