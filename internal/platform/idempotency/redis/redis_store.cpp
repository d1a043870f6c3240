#include "internal/platform/idempotency/redis/redis_store.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::platform::idempotency::redis {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Milliseconds of the server's clock, the one every instance shares. Redis 5 and 6 need
// effects replication before a script may write after reading the time; 7 always does it.
constexpr std::string_view kNow = R"lua(
redis.replicate_commands()
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
)lua";

// KEYS: record, index. ARGV: digest, owner, may create ("1"), lease ms, ttl ms, max records.
// A finished record holds digest, status and body; a pending one digest, owner, lease (the
// instant its owner counts as lost) and created.
constexpr std::string_view kBegin = R"lua(
local r = redis.call('HMGET', KEYS[1], 'digest', 'owner', 'lease', 'status', 'body')
if r[1] then
  if r[1] ~= ARGV[1] then return {'conflict'} end
  if r[2] then
    if now > tonumber(r[3]) then return {'lost'} end
    return {'pending'}
  end
  return {'replay', tonumber(r[4]), r[5]}
end
local max = tonumber(ARGV[6])
if max > 0 then
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. now)
  if redis.call('ZCARD', KEYS[2]) >= max then return {'full'} end
end
if ARGV[3] ~= '1' then return {'full'} end
local lease = now + tonumber(ARGV[4])
local keep = lease + tonumber(ARGV[5])
redis.call('HSET', KEYS[1], 'digest', ARGV[1], 'owner', ARGV[2], 'lease', lease, 'created', now)
redis.call('PEXPIREAT', KEYS[1], keep)
if max > 0 then redis.call('ZADD', KEYS[2], keep, KEYS[1]) end
return {'started'}
)lua";

// KEYS: record, index. ARGV: owner, status, body, ttl ms, from creation ("1"), max records.
// Past its lease a record stays lost: a retry may already have been told so.
constexpr std::string_view kComplete = R"lua(
local r = redis.call('HMGET', KEYS[1], 'owner', 'lease', 'created')
if r[1] ~= ARGV[1] or now > tonumber(r[2]) then return 0 end
local expires = tonumber(ARGV[4]) + (ARGV[5] == '1' and tonumber(r[3]) or now)
local max = tonumber(ARGV[6])
if expires < now then
  redis.call('DEL', KEYS[1])
  if max > 0 then redis.call('ZREM', KEYS[2], KEYS[1]) end
  return 1
end
redis.call('HDEL', KEYS[1], 'owner', 'lease')
redis.call('HSET', KEYS[1], 'status', ARGV[2], 'body', ARGV[3])
redis.call('PEXPIREAT', KEYS[1], expires)
if max > 0 then redis.call('ZADD', KEYS[2], expires, KEYS[1]) end
return 1
)lua";

// KEYS: record, index. ARGV: owner, max records.
constexpr std::string_view kAbandon = R"lua(
local r = redis.call('HMGET', KEYS[1], 'owner', 'lease')
if r[1] ~= ARGV[1] or now > tonumber(r[2]) then return 0 end
redis.call('DEL', KEYS[1])
if tonumber(ARGV[2]) > 0 then redis.call('ZREM', KEYS[2], KEYS[1]) end
return 1
)lua";

enum Script : std::size_t { kBeginScript, kCompleteScript, kAbandonScript, kScripts };

const std::array<std::string, kScripts>& ScriptTexts() {
  static const std::array<std::string, kScripts> texts = {
      std::string(kNow) + std::string(kBegin),
      std::string(kNow) + std::string(kComplete),
      std::string(kNow) + std::string(kAbandon),
  };
  return texts;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};

struct Connection {
  std::unique_ptr<redisContext, ContextFree> ctx;
  std::array<std::string, kScripts> sha;  // as the server named the loaded scripts
};
using Conn = std::unique_ptr<Connection>;

// Reasons are fixed words: nothing from the server or the credentials reaches a message.
core::Error Unavailable(std::string_view reason) {
  metrics::CountStoreUnavailable();
  return core::WrapPrefix(std::string(reason) + ": ", ErrUnavailable);
}

std::string_view Text(const redisReply& r) { return {r.str, r.len}; }

bool IsError(const redisReply& r, std::string_view prefix) {
  return r.type == REDIS_REPLY_ERROR && Text(r).starts_with(prefix);
}

std::string Decimal(std::int64_t v) { return std::to_string(v); }

// An idle connection has nothing to read: anything readable is the server's close.
bool StillOpen(const Connection& c) {
  pollfd p{.fd = c.ctx->fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

class Store final : public RecordStore {
 public:
  explicit Store(Options options)
      : o_(std::move(options)),
        index_(o_.prefix + "index"),
        address_(o_.endpoint.host + ":" + std::to_string(o_.endpoint.port)),
        lease_ms_(Decimal(o_.lease.count())),
        ttl_ms_(Decimal(o_.ttl.count())),
        max_records_(Decimal(static_cast<std::int64_t>(o_.max_records))),
        from_creation_(o_.expiry_from == ExpiryFrom::kCreation ? "1" : "0"),
        backoff_(o_.backoff_min) {}

  core::Result<Begun> Begin(const core::Context& ctx, std::string_view key, std::string_view digest,
                            const Admission& admission) override {
    auto id = NewTicketID();
    if (!id) return id.error();
    const bool slot = admission.take && admission.take();
    const bool may_create = slot || !admission.take;
    const std::string record = RecordKey(key);
    const std::string owner = Decimal(static_cast<std::int64_t>(*id));
    core::Result<Reply> reply =
        Eval(ctx, kBeginScript, {record, index_},
             {digest, owner, may_create ? "1" : "0", lease_ms_, ttl_ms_, max_records_});
    core::Result<Begun> begun = reply ? ReadBegun(**reply) : core::Result<Begun>(reply.error());
    const bool started = begun && begun->outcome == Outcome::kStarted;
    if (slot && !started && admission.give) admission.give();
    if (started) begun->ticket = Ticket{std::string(key), *id};
    return begun;
  }

  core::Result<bool> Complete(const core::Context& ctx, const Ticket& ticket,
                              Answer answer) override {
    const std::string owner = Decimal(static_cast<std::int64_t>(ticket.id));
    const std::string status = Decimal(answer.status);
    return Changed(Eval(ctx, kCompleteScript, {RecordKey(ticket.key), index_},
                        {owner, status, answer.body, ttl_ms_, from_creation_, max_records_}));
  }

  core::Result<bool> Abandon(const core::Context& ctx, const Ticket& ticket) override {
    const std::string owner = Decimal(static_cast<std::int64_t>(ticket.id));
    return Changed(
        Eval(ctx, kAbandonScript, {RecordKey(ticket.key), index_}, {owner, max_records_}));
  }

  core::Error Ready(const core::Context& ctx) override {
    const Clock::time_point deadline = DeadlineFor(ctx);
    auto conn = Acquire(ctx, deadline);
    if (!conn) return conn.error();
    auto reply = Command(**conn, deadline, {"PING"});
    const bool ok = reply && (*reply)->type == REDIS_REPLY_STATUS;
    Release(std::move(*conn), reply.error());
    if (!reply) return reply.error();
    return ok ? core::Error() : Unavailable("unexpected reply");
  }

 private:
  std::string RecordKey(std::string_view key) const { return o_.prefix + "r:" + std::string(key); }

  // Random, so that owners on different instances never share a number.
  static core::Result<std::uint64_t> NewTicketID() {
    for (;;) {
      auto bytes = crypto::RandomBytes(sizeof(std::uint64_t));
      if (!bytes) return core::Join(Unavailable("no owner id"), bytes.error());
      std::uint64_t id = 0;
      std::memcpy(&id, bytes->data(), sizeof id);
      id &= ~(std::uint64_t{1} << 63);  // written as a signed decimal
      if (id != 0) return id;
    }
  }

  static core::Result<Begun> ReadBegun(const redisReply& r) {
    if (r.type != REDIS_REPLY_ARRAY || r.elements == 0 ||
        r.element[0]->type != REDIS_REPLY_STRING) {
      return Unavailable("unexpected reply");
    }
    const std::string_view kind = Text(*r.element[0]);
    Begun b;
    if (kind == "started") {
      b.outcome = Outcome::kStarted;
    } else if (kind == "conflict") {
      b.outcome = Outcome::kConflict;
    } else if (kind == "pending" || kind == "lost") {
      b.outcome = Outcome::kInProgress;
      b.owner_lost = kind == "lost";
    } else if (kind == "full") {
      b.outcome = Outcome::kFull;
    } else if (kind == "replay" && r.elements == 3 && r.element[1]->type == REDIS_REPLY_INTEGER &&
               r.element[2]->type == REDIS_REPLY_STRING) {
      b.outcome = Outcome::kReplay;
      b.answer = Answer{static_cast<int>(r.element[1]->integer), std::string(Text(*r.element[2]))};
    } else {
      return Unavailable("unexpected reply");
    }
    return b;
  }

  static core::Result<bool> Changed(core::Result<Reply> reply) {
    if (!reply) return reply.error();
    if ((*reply)->type != REDIS_REPLY_INTEGER) return Unavailable("unexpected reply");
    return (*reply)->integer == 1;
  }

  Clock::time_point DeadlineFor(const core::Context& ctx) const {
    Clock::time_point deadline = Clock::now() + o_.call_timeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    return deadline;
  }

  // One script run: EVALSHA of the copy the connection loaded, or the whole text when the
  // server has forgotten it (a SCRIPT FLUSH).
  core::Result<Reply> Eval(const core::Context& ctx, Script script,
                           std::initializer_list<std::string_view> keys,
                           std::initializer_list<std::string_view> args) {
    if (core::Error err = ctx.Err()) return core::Join(Unavailable("call not started"), err);
    const Clock::time_point deadline = DeadlineFor(ctx);
    auto conn = Acquire(ctx, deadline);
    if (!conn) return conn.error();
    const std::string numkeys = std::to_string(keys.size());
    std::vector<std::string_view> argv = {"EVALSHA", (*conn)->sha[script], numkeys};
    argv.insert(argv.end(), keys);
    argv.insert(argv.end(), args);
    core::Result<Reply> reply = Command(**conn, deadline, argv);
    if (reply && IsError(**reply, "NOSCRIPT")) {
      argv[0] = "EVAL";
      argv[1] = ScriptTexts()[script];
      reply = Command(**conn, deadline, argv);
    }
    Release(std::move(*conn), reply.error());
    if (reply && (*reply)->type == REDIS_REPLY_ERROR) return Unavailable("refused by the server");
    return reply;
  }

  // A failed exchange leaves the connection out of step, so it is never used again.
  core::Result<Reply> Command(Connection& c, Clock::time_point deadline,
                              const std::vector<std::string_view>& argv) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A zero timeout would mean none at all.
    if (left < 1ms) return Unavailable("no answer in time");
    const timeval tv{.tv_sec = static_cast<time_t>(left.count() / 1000000),
                     .tv_usec = static_cast<suseconds_t>(left.count() % 1000000)};
    if (redisSetTimeout(c.ctx.get(), tv) != REDIS_OK) return Unavailable("connection lost");
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    ptrs.reserve(argv.size());
    lens.reserve(argv.size());
    for (std::string_view a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* raw = static_cast<redisReply*>(
        redisCommandArgv(c.ctx.get(), static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    if (raw == nullptr) return Unavailable("connection lost or no answer in time");
    return Reply(raw);
  }

  core::Result<Conn> Connect(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left < 1ms) return Unavailable("no answer in time");
    const timeval tv{.tv_sec = static_cast<time_t>(left.count() / 1000000),
                     .tv_usec = static_cast<suseconds_t>(left.count() % 1000000)};
    auto c = std::make_unique<Connection>();
    c->ctx.reset(redisConnectWithTimeout(o_.endpoint.host.c_str(), o_.endpoint.port, tv));
    if (!c->ctx || c->ctx->err != 0) return Unavailable("connect failed");
    redisEnableKeepAlive(c->ctx.get());

    const Endpoint& e = o_.endpoint;
    if (!e.password.empty()) {
      std::vector<std::string_view> auth = {"AUTH"};
      if (!e.user.empty()) auth.emplace_back(e.user);
      auth.emplace_back(e.password);
      auto reply = Command(*c, deadline, auth);
      if (!reply) return reply.error();
      if ((*reply)->type != REDIS_REPLY_STATUS) return Unavailable("authentication refused");
    }
    if (e.db != 0) {
      const std::string db = std::to_string(e.db);
      auto reply = Command(*c, deadline, {"SELECT", db});
      if (!reply) return reply.error();
      if ((*reply)->type != REDIS_REPLY_STATUS) return Unavailable("database refused");
    }
    for (std::size_t i = 0; i < kScripts; ++i) {
      auto reply = Command(*c, deadline, {"SCRIPT", "LOAD", ScriptTexts()[i]});
      if (!reply) return reply.error();
      if ((*reply)->type != REDIS_REPLY_STRING) return Unavailable("refused by the server");
      c->sha[i] = std::string(Text(**reply));
    }
    return c;
  }

  // An idle connection, or a new one while fewer than max_connections are open; refused at
  // once while backing off after a failure.
  core::Result<Conn> Acquire(const core::Context& ctx, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (Clock::now() < retry_at_) return Unavailable("backing off");
      while (!idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        if (StillOpen(*c)) return c;
        --open_;
      }
      if (open_ < o_.max_connections) {
        ++open_;
        lock.unlock();
        core::Result<Conn> c = Connect(deadline);
        lock.lock();
        if (c) {
          SucceededLocked();
        } else {
          --open_;
          FailedLocked(c.error());
          cv_.notify_one();
        }
        return c;
      }
      if (cv_.wait_until(lock, std::min(deadline, Clock::now() + 5ms)) == std::cv_status::timeout &&
          Clock::now() >= deadline) {
        return Unavailable("no connection free in time");
      }
      if (core::Error err = ctx.Err()) return core::Join(Unavailable("call abandoned"), err);
    }
  }

  // `failure` is how the exchange on `c` failed, if it did.
  void Release(Conn c, const core::Error& failure) {
    {
      std::lock_guard lock(mu_);
      if (failure.ok()) {
        idle_.push_back(std::move(c));
        SucceededLocked();
      } else {
        --open_;
        FailedLocked(failure);
      }
    }
    cv_.notify_one();
  }

  void FailedLocked(const core::Error& err) {
    retry_at_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, std::chrono::duration_cast<Clock::duration>(o_.backoff_max));
    if (reachable_) {
      reachable_ = false;
      logx::Warn("idempotency store unreachable", logx::Attr("address", address_), logx::Err(err));
    }
  }

  void SucceededLocked() {
    backoff_ = o_.backoff_min;
    if (!reachable_) {
      reachable_ = true;
      logx::Info("idempotency store reachable", logx::Attr("address", address_));
    }
  }

  const Options o_;
  const std::string index_;
  const std::string address_;  // host and port only: never the credentials
  // Script arguments that never change.
  const std::string lease_ms_;
  const std::string ttl_ms_;
  const std::string max_records_;
  const std::string from_creation_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  std::size_t open_ = 0;  // idle and in use
  Clock::time_point retry_at_{};
  Clock::duration backoff_;
  bool reachable_ = true;
};

}  // namespace

core::Result<std::shared_ptr<RecordStore>> New(Options options) {
  const Options& o = options;
  if (o.endpoint.host.empty() || o.endpoint.port == 0 || o.endpoint.db < 0 || o.prefix.empty() ||
      o.ttl <= 0ms || o.lease <= 0ms || o.call_timeout <= 0ms || o.max_connections == 0 ||
      o.backoff_min <= 0ms || o.backoff_max < o.backoff_min) {
    return ErrInvalidOptions;
  }
  // A server that closes its end must fail the write, not end the process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  return std::shared_ptr<RecordStore>(std::make_shared<Store>(std::move(options)));
}

}  // namespace kavel::platform::idempotency::redis
