#include "internal/platform/idempotency/redis/redis_store.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/fiber.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/idempotency/redis/connection.h"
#include "internal/platform/idempotency/redis/scripts.h"
#include "internal/platform/idempotency/redis/sentinel.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::platform::idempotency::redis {
namespace {

using namespace std::chrono_literals;

// An orphan: a claim (or a pending record its owner gave up) that may be on the server under
// an owner that will never complete it.
struct Orphan {
  std::string record;
  std::string owner;
};

// One call of the store's user that failed for want of the store, counted as it returns:
// building an unavailable error counts nothing, as such values are made as defaults and on
// paths that are retried.
void CountIfUnavailable(const core::Error& err) {
  if (core::Is(err, ErrUnavailable)) metrics::CountStoreUnavailable();
}
core::Error Counted(core::Error err) {
  CountIfUnavailable(err);
  return err;
}
template <class T>
core::Result<T> Counted(core::Result<T> result) {
  if (!result) CountIfUnavailable(result.error());
  return result;
}

// A script's answer, and how far it got when there is none.
struct Ran {
  core::Result<Reply> reply = Unavailable("call not started");
  bool maybe_ran = false;  // no answer, yet the script may have run
  long long acked = -1;    // replicas that acknowledged its writes, when asked
  bool undone = false;     // too few did, and the claim was abandoned at once
};

class Store final : public RecordStore {
 public:
  explicit Store(Options options)
      : o_(std::move(options)),
        index_(o_.prefix + "index"),
        tenants_(o_.prefix + "t:"),
        lease_ms_(Decimal(o_.lease.count())),
        ttl_ms_(Decimal(o_.ttl.count())),
        max_records_(Decimal(static_cast<std::int64_t>(o_.max_records))),
        max_per_tenant_(Decimal(static_cast<std::int64_t>(o_.max_per_tenant))),
        min_replicas_(Decimal(o_.min_replicas)),
        from_creation_(o_.expiry_from == ExpiryFrom::kCreation ? "1" : "0"),
        backoff_(o_.backoff_min) {
    if (o_.sentinels.empty()) {
      primary_ = Address{o_.endpoint.host, o_.endpoint.port};
      address_ = AddressText(*primary_);
    } else {
      address_ = "sentinels:" + o_.master;
    }
  }

  ~Store() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    orphans_cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  }

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  core::Result<Begun> Begin(const core::Context& ctx, std::string_view key, std::string_view digest,
                            const Admission& admission) override {
    auto id = NewTicketID();
    if (!id) return Counted(id.error());
    const bool slot = admission.take && admission.take();
    const bool may_create = slot || !admission.take;
    std::string record = RecordKey(key);
    std::string owner = Decimal(static_cast<std::int64_t>(*id));
    const std::string tenant_index = tenants_ + admission.tenant;
    const Orphan undo{record, owner};
    Ran ran = Run(ctx, kBeginScript, {record, index_, tenant_index},
                  {digest, owner, may_create ? "1" : "0", lease_ms_, ttl_ms_, max_records_, "",
                   admission.tenant, max_per_tenant_},
                  kNotAfterArg, true, may_create ? &undo : nullptr);
    core::Result<Begun> begun = ran.reply ? ReadBegun(**ran.reply) : ran.reply.error();
    const bool started = begun && begun->outcome == Outcome::kStarted;
    if (started && ran.acked < o_.min_replicas) {
      // Lost with the primary in a failover, this claim would let a retry run again.
      begun = Unavailable("claim not acknowledged by enough replicas");
      if (!ran.undone) KeepOrphan(std::move(record), std::move(owner));
    } else if (!ran.reply && ran.maybe_ran && may_create) {
      KeepOrphan(std::move(record), std::move(owner));
    }
    const bool kept = begun && begun->outcome == Outcome::kStarted;
    if (slot && !kept && admission.give) admission.give();
    if (kept) begun->ticket = Ticket{std::string(key), *id};
    return Counted(std::move(begun));
  }

  core::Result<bool> Complete(const core::Context& ctx, const Ticket& ticket,
                              Answer answer) override {
    const std::string owner = Decimal(static_cast<std::int64_t>(ticket.id));
    const std::string status = Decimal(answer.status);
    Ran ran = Run(ctx, kCompleteScript, {RecordKey(ticket.key), index_},
                  {owner, status, answer.body, ttl_ms_, from_creation_, max_records_, tenants_},
                  kNoArg, true);
    core::Result<bool> changed = Changed(std::move(ran.reply));
    // Not on enough replicas, the answer may be lost in a failover: the record then stays
    // pending there, and a retry hears that the outcome is unknown.
    if (changed && *changed && ran.acked < o_.min_replicas) {
      return Counted(Unavailable("completion not acknowledged by enough replicas"));
    }
    return Counted(std::move(changed));
  }

  core::Result<bool> Abandon(const core::Context& ctx, const Ticket& ticket) override {
    std::string record = RecordKey(ticket.key);
    std::string owner = Decimal(static_cast<std::int64_t>(ticket.id));
    Ran ran =
        Run(ctx, kAbandonScript, {record, index_}, {owner, max_records_, tenants_}, kNoArg, false);
    core::Result<bool> changed = Changed(std::move(ran.reply));
    // Nothing was sent under it, so it is dropped for certain once the server answers.
    if (!changed) KeepOrphan(std::move(record), std::move(owner));
    return Counted(std::move(changed));
  }

  core::Error Ready(const core::Context& ctx) override {
    const Clock::time_point deadline = DeadlineFor(ctx);
    auto conn = Acquire(ctx, deadline);
    if (!conn) return Counted(conn.error());
    auto replies = Exchange(ctx, (*conn)->ctx, deadline, {{"ROLE"}});
    core::Error err = replies ? CheckRole(*(*replies)[0], o_.min_replicas) : replies.error();
    if (!err && o_.min_replicas > 0) {
      // A listed replica is not yet one that acknowledges (a new one is sent the write stream
      // only after its first acknowledgement): ready only once a write of ours is acknowledged,
      // as a claim's must be.
      const std::string wait_ms = WaitMs(deadline);
      const std::string probe = o_.prefix + "ready";
      auto acked = Exchange(ctx, (*conn)->ctx, deadline,
                            {{"SET", probe, "1", "PX", "60000"}, {"WAIT", min_replicas_, wait_ms}});
      if (!acked) {
        err = acked.error();
      } else if (const redisReply& n = *(*acked)[1];
                 n.type != REDIS_REPLY_INTEGER || n.integer < o_.min_replicas) {
        err = Unavailable("not enough replicas acknowledged");
      }
    }
    Release(std::move(*conn), err);
    return Counted(err);
  }

 private:
  static constexpr int kNoArg = -1;
  static constexpr int kNotAfterArg = 6;
  // Orphans kept for abandoning while the server is away; beyond, the oldest stay pending
  // (nothing runs twice: a retry hears the outcome is unknown).
  static constexpr std::size_t kMaxOrphans = 4096;

  std::string RecordKey(std::string_view key) const { return o_.prefix + "r:" + std::string(key); }

  static std::string AddressText(const Address& a) { return a.host + ":" + std::to_string(a.port); }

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
    if (r.type != REDIS_REPLY_ARRAY || r.elements == 0 || !IsString(*r.element[0])) {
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
               IsString(*r.element[2])) {
      b.outcome = Outcome::kReplay;
      b.answer = Answer{static_cast<int>(r.element[1]->integer), std::string(Text(*r.element[2]))};
    } else if (kind == "late") {
      return Unavailable("no answer in time");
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
  // server has forgotten it (a SCRIPT FLUSH). Argument `not_after` (when not kNoArg) is set to
  // the call's deadline in the server's clock; with `wait`, the replicas are asked to
  // acknowledge the script's writes within the same deadline, and when too few do, `undo`
  // (a claim the script may have made) is abandoned at once on the same connection, so that
  // no retry meanwhile finds it in progress.
  Ran Run(const core::Context& ctx, Script script, std::initializer_list<std::string_view> keys,
          std::initializer_list<std::string_view> args, int not_after, bool wait,
          const Orphan* undo = nullptr) {
    Ran ran;
    if (core::Error err = ctx.Err()) {
      ran.reply = core::Join(Unavailable("call not started"), err);
      return ran;
    }
    const Clock::time_point deadline = DeadlineFor(ctx);
    auto conn = Acquire(ctx, deadline);
    if (!conn) {
      ran.reply = conn.error();
      return ran;
    }
    Connection& c = **conn;
    const std::string numkeys = std::to_string(keys.size());
    Argv argv = {"EVALSHA", c.sha[script], numkeys};
    argv.insert(argv.end(), keys);
    argv.insert(argv.end(), args);
    std::string not_after_ms;  // outlives the exchange: argv points into it
    if (not_after != kNoArg) {
      not_after_ms = Decimal(SteadyMs(deadline) + c.server_offset_ms);
      argv[3 + keys.size() + static_cast<std::size_t>(not_after)] = not_after_ms;
    }
    const bool waits = wait && o_.min_replicas > 0;
    if (!waits) ran.acked = o_.min_replicas;

    std::string wait_ms;
    auto exchange = [&] {
      std::vector<Argv> commands = {argv};
      if (waits) {
        wait_ms = WaitMs(deadline);
        commands.push_back({"WAIT", min_replicas_, wait_ms});
      }
      return Exchange(ctx, c.ctx, deadline, commands);
    };
    auto replies = exchange();
    if (replies && IsError(*(*replies)[0], "NOSCRIPT")) {
      argv[0] = "EVAL";
      argv[1] = ScriptTexts()[script];
      replies = exchange();
    }
    if (!replies) {
      ran.maybe_ran = true;
      ran.reply = replies.error();
      Release(std::move(*conn), replies.error());
      return ran;
    }
    Reply& reply = (*replies)[0];
    core::Error failure;
    if (IsError(*reply, "READONLY")) {
      // A primary turned replica: the Sentinels know the new one.
      failure = Unavailable("not a primary");
    } else if (reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
               IsString(*reply->element[0]) && Text(*reply->element[0]) == "late") {
      // Late in the server's clock: a stalled server, or its clock stepped since this
      // connection measured it, which a new connection measures again.
      failure = Unavailable("no answer in time");
    } else if (waits) {
      const redisReply& acked = *(*replies)[1];
      ran.acked = acked.type == REDIS_REPLY_INTEGER ? acked.integer : 0;
      // Short of replicas, this may be a primary the others have left behind.
      if (ran.acked < o_.min_replicas && reply->type != REDIS_REPLY_ERROR) {
        failure = Unavailable("not enough replicas");
        if (undo != nullptr) ran.undone = Undo(ctx, c, deadline, *undo);
      }
    }
    Release(std::move(*conn), failure);
    if (reply->type == REDIS_REPLY_ERROR) {
      ran.reply = failure ? failure : Unavailable("refused by the server");
    } else {
      ran.reply = std::move(reply);
    }
    return ran;
  }

  // Abandons `orphan` on a connection whose primary has just answered; false when that did not
  // work out in time.
  bool Undo(const core::Context& ctx, Connection& c, Clock::time_point deadline,
            const Orphan& orphan) {
    auto replies = Exchange(ctx, c.ctx, deadline,
                            {{"EVALSHA", c.sha[kAbandonScript], "2", orphan.record, index_,
                              orphan.owner, max_records_, tenants_}});
    return replies && (*replies)[0]->type == REDIS_REPLY_INTEGER;
  }

  // The primary's address from the Sentinels; the one that answered is asked first next time.
  core::Result<Address> Discover(const core::Context& ctx, Clock::time_point deadline) {
    std::size_t first = 0;
    {
      std::lock_guard lock(mu_);
      first = next_sentinel_;
    }
    auto found = redis::Discover(ctx, o_.sentinels, o_.master, first, deadline);
    if (found) {
      std::lock_guard lock(mu_);
      next_sentinel_ = first;
    }
    return found;
  }

  // The primary as last known, or as the Sentinels tell it now.
  core::Result<std::pair<Address, std::uint64_t>> Target(const core::Context& ctx,
                                                         Clock::time_point deadline) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (primary_) return std::pair(*primary_, generation_);
      seen = generation_;
    }
    auto found = Discover(ctx, deadline);
    if (!found) return found.error();
    std::lock_guard lock(mu_);
    if (generation_ == seen) {
      primary_ = *found;
      ++generation_;
      address_ = AddressText(*found);
      logx::Info("idempotency store primary", logx::Attr("address", address_));
    }
    if (!primary_) return Unavailable("no primary known");
    return std::pair(*primary_, generation_);
  }

  core::Result<Conn> Connect(const core::Context& ctx, Clock::time_point deadline) {
    auto target = Target(ctx, deadline);
    if (!target) return target.error();
    const auto& [address, generation] = *target;
    auto c = OpenPrimary(ctx, address, o_.endpoint, deadline);
    if (c) (*c)->generation = generation;
    return c;
  }

  // An idle connection, or a new one while fewer than max_connections are open; refused at
  // once while backing off after a failure.
  core::Result<Conn> Acquire(const core::Context& ctx, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (Clock::now() < retry_at_) return Unavailable("backing off");
      // A connection serves only the loop that made it (plain threads count as one), so
      // that no packet of it wakes another loop.
      const void* loop = core::fiber::CurrentLoop();
      for (auto it = idle_.rbegin(); it != idle_.rend();) {
        if ((*it)->ctx.watch.loop() != loop) {
          ++it;
          continue;
        }
        Conn c = std::move(*it);
        it = decltype(it)(idle_.erase(std::next(it).base()));
        if (c->generation == generation_ && StillOpen(*c)) return c;
        --open_;
      }
      // At the bound with only other loops' connections idle: the oldest makes room.
      if (open_ >= o_.max_connections && !idle_.empty()) {
        idle_.erase(idle_.begin());
        --open_;
      }
      if (open_ < o_.max_connections) {
        ++open_;
        const std::uint64_t generation = generation_;
        lock.unlock();
        core::Result<Conn> c = Connect(ctx, deadline);
        lock.lock();
        // Success is counted once the call has been answered, in Release.
        if (!c) {
          --open_;
          FailedLocked(c.error(), generation);
          cv_.NotifyOne();
        }
        return c;
      }
      cv_.WaitUntil(lock, deadline, &ctx);
      if (Clock::now() >= deadline) {
        return Unavailable("no connection free in time");
      }
      if (core::Error err = ctx.Err()) return core::Join(Unavailable("call abandoned"), err);
    }
  }

  // `failure` is how the exchange on `c` failed, if it did.
  void Release(Conn c, const core::Error& failure) {
    {
      std::lock_guard lock(mu_);
      if (failure.ok() && c->generation == generation_) {
        idle_.push_back(std::move(c));
        SucceededLocked();
      } else {
        --open_;
        if (!failure.ok()) FailedLocked(failure, c->generation);
      }
    }
    cv_.NotifyOne();
  }

  // After a failure against the primary of `generation`, the Sentinels are asked again.
  void FailedLocked(const core::Error& err, std::uint64_t generation) {
    retry_at_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, std::chrono::duration_cast<Clock::duration>(o_.backoff_max));
    if (reachable_) {
      reachable_ = false;
      logx::Warn("idempotency store unreachable", logx::Attr("address", address_), logx::Err(err));
    }
    if (!o_.sentinels.empty() && generation == generation_ && primary_) {
      primary_.reset();
      ++generation_;
    }
    orphans_cv_.notify_all();
  }

  void SucceededLocked() {
    backoff_ = o_.backoff_min;
    if (!reachable_) {
      reachable_ = true;
      logx::Info("idempotency store reachable", logx::Attr("address", address_));
    }
    orphans_cv_.notify_all();
  }

  // Keeps an orphan for the sweeper, which abandons it as soon as the server answers.
  void KeepOrphan(std::string record, std::string owner) {
    std::lock_guard lock(mu_);
    if (orphans_.size() >= kMaxOrphans) orphans_.pop_front();
    orphans_.push_back({std::move(record), std::move(owner)});
    if (!sweeper_.joinable()) sweeper_ = std::thread([this] { Sweep(); });
    orphans_cv_.notify_all();
  }

  void Sweep() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      if (orphans_.empty()) {
        orphans_cv_.wait(lock);
        continue;
      }
      if (now < retry_at_) {
        orphans_cv_.wait_until(lock, retry_at_);
        continue;
      }
      const Orphan orphan = orphans_.front();
      lock.unlock();
      Ran ran = Run(core::Context::Background(), kAbandonScript, {orphan.record, index_},
                    {orphan.owner, max_records_, tenants_}, kNoArg, false);
      lock.lock();
      if (ran.reply) {
        // Only the sweeper takes from the front, but a full queue may have dropped it.
        if (!orphans_.empty() && orphans_.front().record == orphan.record &&
            orphans_.front().owner == orphan.owner) {
          orphans_.pop_front();
        }
      } else if (Clock::now() >= retry_at_) {
        orphans_cv_.wait_for(lock, o_.backoff_min);
      }
    }
  }

  const Options o_;
  const std::string index_;
  const std::string tenants_;  // prefix of each tenant's index
  // Script arguments that never change.
  const std::string lease_ms_;
  const std::string ttl_ms_;
  const std::string max_records_;
  const std::string max_per_tenant_;
  const std::string min_replicas_;
  const std::string from_creation_;

  std::mutex mu_;
  core::fiber::Condition cv_;
  std::vector<Conn> idle_;
  std::size_t open_ = 0;  // idle and in use
  Clock::time_point retry_at_{};
  Clock::duration backoff_;
  bool reachable_ = true;
  // The server calls go to; with Sentinels, absent until they name it and again after a
  // failure there. Connections to an older generation are closed.
  std::optional<Address> primary_;
  std::uint64_t generation_ = 0;
  std::string address_;  // host and port only: never the credentials
  std::size_t next_sentinel_ = 0;

  std::deque<Orphan> orphans_;
  std::condition_variable orphans_cv_;
  std::thread sweeper_;
  bool stop_ = false;
};

}  // namespace

core::Result<std::shared_ptr<RecordStore>> New(Options options) {
  const Options& o = options;
  const bool server_named =
      o.sentinels.empty() ? !o.endpoint.host.empty() && o.endpoint.port != 0 : !o.master.empty();
  const bool sentinels_named = std::ranges::all_of(
      o.sentinels, [](const Address& a) { return !a.host.empty() && a.port != 0; });
  if (!server_named || !sentinels_named || o.endpoint.db < 0 || o.min_replicas < 0 ||
      o.prefix.empty() || o.ttl <= 0ms || o.lease <= 0ms || o.call_timeout <= 0ms ||
      o.max_connections == 0 || o.backoff_min <= 0ms || o.backoff_max < o.backoff_min) {
    return ErrInvalidOptions;
  }
  // A server that closes its end must fail the write, not end the process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  return std::shared_ptr<RecordStore>(std::make_shared<Store>(std::move(options)));
}

}  // namespace kavel::platform::idempotency::redis
