#include "internal/platform/idempotency/redis/redis_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/logx/logx.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/loopback.h"
#include "internal/testsupport/matchers.h"
#include "internal/testsupport/redisserver/redis_link.h"
#include "internal/testsupport/redisserver/redis_sentinel.h"
#include "internal/testsupport/redisserver/redis_server.h"
#include "internal/testsupport/redisserver/scripted_sentinel.h"

namespace kavel::platform::idempotency::redis {
namespace {

using namespace std::chrono_literals;
using testsupport::IsError;
using testsupport::IsOk;
using testsupport::RedisLink;
using testsupport::RedisSentinel;
using testsupport::RedisServer;

const core::Context kBackground = core::Context::Background();

// A raw client beside the store, to look at what the server holds.
class Inspector {
 public:
  explicit Inspector(const RedisServer& server)
      : c_(redisConnect(server.Host().c_str(), server.Port())) {}
  ~Inspector() { redisFree(c_); }

  // The integer reply of a command such as PTTL or EXISTS; -100 when it did not give one.
  long long Integer(const std::vector<std::string>& args) {
    redisReply* r = Run(args);
    const long long v = r != nullptr && r->type == REDIS_REPLY_INTEGER ? r->integer : -100;
    freeReplyObject(r);
    return v;
  }
  void Do(const std::vector<std::string>& args) { freeReplyObject(Run(args)); }

 private:
  redisReply* Run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
  }
  redisContext* c_;
};

class RedisStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (RedisServer::Binary().empty()) return;
    shared_ = new RedisServer();
    if (core::Error err = shared_->Start()) FAIL() << err.Message();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    if (shared_ == nullptr) {
      GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
    }
  }

  // Each test has keys of its own on the shared server.
  Options For(const RedisServer& server) const {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return Options{.endpoint = {.host = server.Host(), .port = server.Port()},
                   .prefix = std::string("test:") + test->name() + ":",
                   .max_records = 0,
                   .ttl = 300s,
                   .expiry_from = ExpiryFrom::kCompletion,
                   .lease = 10s,
                   .call_timeout = 500ms,
                   .max_connections = 4,
                   .backoff_min = 10ms,
                   .backoff_max = 50ms};
  }
  Options Default() const { return For(*shared_); }

  static std::shared_ptr<RecordStore> Make(Options o) {
    auto store = New(std::move(o));
    EXPECT_THAT(store, IsOk());
    return store ? *store : nullptr;
  }

  static Begun MustBegin(RecordStore& s, std::string_view key, std::string_view digest = "d",
                         const Admission& admission = {}) {
    auto b = s.Begin(kBackground, key, digest, admission);
    EXPECT_THAT(b, IsOk());
    return b ? *b : Begun{};
  }

  static Ticket Start(RecordStore& s, std::string_view key, std::string_view digest = "d") {
    Begun b = MustBegin(s, key, digest);
    EXPECT_EQ(b.outcome, Outcome::kStarted) << key;
    return b.ticket;
  }

  static bool Completes(RecordStore& s, const Ticket& t, Answer a) {
    auto done = s.Complete(kBackground, t, std::move(a));
    EXPECT_THAT(done, IsOk());
    return done && *done;
  }

  static void ExpectReplay(RecordStore& s, std::string_view key, const Answer& want) {
    Begun b = MustBegin(s, key);
    ASSERT_EQ(b.outcome, Outcome::kReplay) << key;
    EXPECT_EQ(b.answer, want);
  }

  // The server-side key of a record, for PTTL and EXISTS.
  static std::string RecordKey(const Options& o, std::string_view key) {
    return o.prefix + "r:" + std::string(key);
  }

  // The store's own readiness once it has had time to reconnect.
  static core::Error ReadyWithin2s(RecordStore& s) {
    core::Error ready = s.Ready(kBackground);
    for (int i = 0; i < 200 && ready; ++i) {
      std::this_thread::sleep_for(10ms);
      ready = s.Ready(kBackground);
    }
    return ready;
  }

  // Waits out a PTTL reading (bounded, so a wrong reading cannot stall the test).
  static void SleepPast(long long pttl_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(pttl_ms, 0LL, 1000LL) + 20));
  }

  static RedisServer* shared_;
};

RedisServer* RedisStoreTest::shared_ = nullptr;

TEST_F(RedisStoreTest, RepeatsAreToldApartByDigestAndState) {
  auto s = Make(Default());
  // Keys and digests are raw bytes (a digest may hold NUL), bodies too.
  const std::string key("k\0\xff", 3);
  const std::string digest("\x00\x01\xfe", 3);
  const Ticket t = Start(*s, key, digest);
  EXPECT_EQ(MustBegin(*s, key, digest).outcome, Outcome::kInProgress);
  EXPECT_FALSE(MustBegin(*s, key, digest).owner_lost);
  EXPECT_EQ(MustBegin(*s, key, "other").outcome, Outcome::kConflict);

  const Answer sent{502, std::string("{\"error\":\"RESULT_UNKNOWN\"}\0\xc3(", 29)};
  ASSERT_TRUE(Completes(*s, t, sent));
  for (int i = 0; i < 2; ++i) {
    Begun b = MustBegin(*s, key, digest);
    ASSERT_EQ(b.outcome, Outcome::kReplay);
    EXPECT_EQ(b.answer, sent);
  }
  EXPECT_EQ(MustBegin(*s, key, "other").outcome, Outcome::kConflict);
  EXPECT_EQ(MustBegin(*s, "k2", digest).outcome, Outcome::kStarted);  // keys are independent
}

// Two instances receive the same request id at once: one delivers, the others see it running.
TEST_F(RedisStoreTest, TwoStoresRacingForOneKeyStartItOnce) {
  auto a = Make(Default());
  auto b = Make(Default());
  constexpr int kKeys = 40;
  constexpr int kThreadsPerStore = 6;
  std::atomic<int> started{0};
  std::atomic<int> in_progress{0};
  std::atomic<int> failed{0};
  std::barrier sync(2 * kThreadsPerStore);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kThreadsPerStore; ++i) {
    RecordStore& store = i % 2 == 0 ? *a : *b;
    threads.emplace_back([&] {
      for (int k = 0; k < kKeys; ++k) {
        sync.arrive_and_wait();
        auto got = store.Begin(kBackground, "key-" + std::to_string(k), "d", {});
        if (!got) {
          ++failed;
        } else if (got->outcome == Outcome::kStarted) {
          ++started;
        } else if (got->outcome == Outcome::kInProgress) {
          ++in_progress;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(started.load(), kKeys);
  EXPECT_EQ(in_progress.load(), (2 * kThreadsPerStore - 1) * kKeys);
}

TEST_F(RedisStoreTest, ExpiryCountedFromCompletion) {
  Options o = Default();
  o.ttl = 300ms;
  auto s = Make(o);
  Inspector redis(*shared_);
  const Ticket t = Start(*s, "k");
  std::this_thread::sleep_for(400ms);  // however long it runs, a pending record stays
  EXPECT_EQ(MustBegin(*s, "k").outcome, Outcome::kInProgress);
  ASSERT_TRUE(Completes(*s, t, {200, "a"}));
  ExpectReplay(*s, "k", {200, "a"});

  const long long left = redis.Integer({"PTTL", RecordKey(o, "k")});
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 300);  // counted from completion, not from the start 400 ms earlier
  SleepPast(left);
  EXPECT_EQ(MustBegin(*s, "k", "other").outcome, Outcome::kStarted);
}

TEST_F(RedisStoreTest, ExpiryCountedFromCreation) {
  Options o = Default();
  o.ttl = 400ms;
  o.expiry_from = ExpiryFrom::kCreation;
  auto s = Make(o);
  Inspector redis(*shared_);
  const Ticket t = Start(*s, "k");
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(Completes(*s, t, {200, "a"}));
  ExpectReplay(*s, "k", {200, "a"});
  const long long left = redis.Integer({"PTTL", RecordKey(o, "k")});
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 150);
  SleepPast(left);
  EXPECT_EQ(MustBegin(*s, "k").outcome, Outcome::kStarted);

  // A record that outlives its expiry while pending is kept, and goes once completed.
  const Ticket late = Start(*s, "late");
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(MustBegin(*s, "late").outcome, Outcome::kInProgress);
  ASSERT_TRUE(Completes(*s, late, {200, "b"}));
  EXPECT_EQ(redis.Integer({"EXISTS", RecordKey(o, "late")}), 0);
  EXPECT_EQ(MustBegin(*s, "late").outcome, Outcome::kStarted);
}

// An instance that dies mid-request leaves a record that says "unknown" to every retry, on any
// instance, until it expires; it is never run again in that time.
TEST_F(RedisStoreTest, OwnerCountsAsLostAfterTheLease) {
  Options o = Default();
  o.lease = 200ms;
  o.ttl = 500ms;
  auto owner = Make(o);
  auto other = Make(o);
  Inspector redis(*shared_);
  const Ticket t = Start(*owner, "k");
  Begun b = MustBegin(*other, "k");
  EXPECT_EQ(b.outcome, Outcome::kInProgress);
  EXPECT_FALSE(b.owner_lost);

  std::this_thread::sleep_for(250ms);
  b = MustBegin(*other, "k");
  EXPECT_EQ(b.outcome, Outcome::kInProgress);
  EXPECT_TRUE(b.owner_lost);
  EXPECT_EQ(MustBegin(*other, "k", "other").outcome, Outcome::kConflict);

  // Too late for the owner: the answer some retry may have had stays the answer.
  EXPECT_FALSE(Completes(*owner, t, {200, "late"}));
  auto abandoned = owner->Abandon(kBackground, t);
  ASSERT_THAT(abandoned, IsOk());
  EXPECT_FALSE(*abandoned);
  EXPECT_TRUE(MustBegin(*owner, "k").owner_lost);

  const long long left = redis.Integer({"PTTL", RecordKey(o, "k")});
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 500);
  SleepPast(left);
  EXPECT_EQ(MustBegin(*other, "k").outcome, Outcome::kStarted);
}

TEST_F(RedisStoreTest, TicketsTouchOnlyTheirOwnPendingRecord) {
  Options o = Default();
  o.ttl = 200ms;
  auto s = Make(o);
  auto other_instance = Make(o);
  const Ticket first = Start(*s, "k");
  // Another instance's ticket for the same key never matches.
  EXPECT_FALSE(Completes(*other_instance, {first.key, first.id + 1}, {500, "forged"}));
  ASSERT_TRUE(Completes(*s, first, {200, "first"}));
  EXPECT_FALSE(Completes(*s, first, {500, "again"}));
  ExpectReplay(*s, "k", {200, "first"});

  std::this_thread::sleep_for(250ms);
  const Ticket second = Start(*s, "k");
  EXPECT_FALSE(Completes(*s, first, {500, "stale"}));  // same key, older record
  auto abandoned = s->Abandon(kBackground, first);
  ASSERT_THAT(abandoned, IsOk());
  EXPECT_FALSE(*abandoned);
  EXPECT_EQ(MustBegin(*s, "k").outcome, Outcome::kInProgress);

  abandoned = s->Abandon(kBackground, second);
  ASSERT_THAT(abandoned, IsOk());
  EXPECT_TRUE(*abandoned);
  EXPECT_FALSE(Completes(*s, second, {200, "gone"}));
  EXPECT_EQ(MustBegin(*s, "k", "other").outcome, Outcome::kStarted);  // the key is free again
}

// The record bound is shared by every instance on the server.
TEST_F(RedisStoreTest, FullOfLiveRecordsRefusesNewKeysButAnswersRepeats) {
  Options o = Default();
  o.max_records = 3;
  o.ttl = 300ms;
  auto a = Make(o);
  auto b = Make(o);
  const Ticket ta = Start(*a, "a");
  const Ticket tb = Start(*a, "b");
  Start(*b, "c");
  EXPECT_EQ(MustBegin(*b, "new").outcome, Outcome::kFull);
  EXPECT_EQ(MustBegin(*a, "new").outcome, Outcome::kFull);
  EXPECT_EQ(MustBegin(*b, "b").outcome, Outcome::kInProgress);
  EXPECT_EQ(MustBegin(*b, "b", "x").outcome, Outcome::kConflict);

  ASSERT_TRUE(Completes(*a, ta, {200, "a"}));
  EXPECT_EQ(MustBegin(*b, "new").outcome, Outcome::kFull);  // finished but not expired
  ExpectReplay(*b, "a", {200, "a"});

  auto abandoned = a->Abandon(kBackground, tb);
  ASSERT_THAT(abandoned, IsOk());
  ASSERT_TRUE(*abandoned);
  EXPECT_EQ(MustBegin(*b, "new").outcome, Outcome::kStarted);  // an abandoned record makes room
  EXPECT_EQ(MustBegin(*b, "newer").outcome, Outcome::kFull);

  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(MustBegin(*b, "newer").outcome, Outcome::kStarted);  // "a" expired
  EXPECT_EQ(MustBegin(*a, "newest").outcome, Outcome::kFull);    // pending ones stay
}

TEST_F(RedisStoreTest, AdmissionSlotIsKeptOnlyByANewRecord) {
  auto s = Make(Default());
  int taken = 0;
  int given = 0;
  bool allow = true;
  const Admission admission{.take =
                                [&] {
                                  if (!allow) return false;
                                  ++taken;
                                  return true;
                                },
                            .give = [&] { ++given; }};
  const Begun first = MustBegin(*s, "a", "d", admission);
  ASSERT_EQ(first.outcome, Outcome::kStarted);
  EXPECT_EQ(taken - given, 1);

  EXPECT_EQ(MustBegin(*s, "a", "d", admission).outcome, Outcome::kInProgress);
  EXPECT_EQ(MustBegin(*s, "a", "x", admission).outcome, Outcome::kConflict);
  EXPECT_EQ(taken - given, 1);  // repeats gave their slot back

  // With no slot free, repeats are still answered and no record is made.
  allow = false;
  ASSERT_TRUE(Completes(*s, first.ticket, {200, "a"}));
  const Begun replay = MustBegin(*s, "a", "d", admission);
  EXPECT_EQ(replay.outcome, Outcome::kReplay);
  EXPECT_EQ(MustBegin(*s, "b", "d", admission).outcome, Outcome::kFull);
  allow = true;
  EXPECT_EQ(MustBegin(*s, "b", "other", admission).outcome, Outcome::kStarted);
  EXPECT_EQ(taken - given, 2);
}

TEST_F(RedisStoreTest, AuthenticatesAndSelectsTheDatabase) {
  if (RedisServer::Binary().empty()) GTEST_SKIP();
  const std::string password = "pa:ss@word-that-must-not-leak";
  RedisServer server(
      {"--requirepass", password, "--user", "app", "on", ">" + password, "~*", "&*", "+@all"});
  ASSERT_THAT(server.Start(), IsOk());

  std::vector<std::string> lines;
  std::mutex lines_mu;
  const logx::Logger before = logx::Default();
  logx::SetDefault(logx::Logger(logx::kLevelDebug, [&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  }));

  struct Row {
    std::string user;
    std::string password;
    bool works;
  };
  const std::vector<Row> rows = {
      {"", password, true},     // the default user
      {"app", password, true},  // a named user
      {"app", "wrong", false},  // refused
      {"", "", false},          // no credentials at all
      {"nobody", password, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user + ":" + row.password);
    Options o = For(server);
    o.endpoint.user = row.user;
    o.endpoint.password = row.password;
    o.endpoint.db = 3;
    auto s = Make(o);
    const core::Error ready = s->Ready(kBackground);
    if (row.works) {
      EXPECT_THAT(ready, IsOk());
      EXPECT_EQ(MustBegin(*s, "k-" + row.user).outcome, Outcome::kStarted);
    } else {
      EXPECT_THAT(ready, IsError(ErrUnavailable));
      EXPECT_THAT(ready.Message(), testing::Not(testing::HasSubstr(password)));
      auto begun = s->Begin(kBackground, "k", "d", {});
      EXPECT_THAT(begun, IsError(ErrUnavailable));
    }
  }
  logx::SetDefault(before);

  Inspector redis(server);
  redis.Do({"AUTH", password});
  redis.Do({"SELECT", "3"});
  EXPECT_EQ(redis.Integer({"EXISTS", RecordKey(For(server), "k-")}), 1);
  EXPECT_EQ(redis.Integer({"EXISTS", RecordKey(For(server), "k-app")}), 1);
  std::lock_guard lock(lines_mu);
  EXPECT_FALSE(lines.empty());  // the refusals were logged
  for (const std::string& line : lines) {
    EXPECT_THAT(line, testing::Not(testing::HasSubstr(password)));
  }
}

// The server forgets its scripts on SCRIPT FLUSH; the store sends them again.
TEST_F(RedisStoreTest, ScriptsForgottenByTheServerAreSentAgain) {
  auto s = Make(Default());
  const Ticket t = Start(*s, "k");
  Inspector(*shared_).Do({"SCRIPT", "FLUSH"});
  ASSERT_TRUE(Completes(*s, t, {200, "a"}));
  ExpectReplay(*s, "k", {200, "a"});
}

TEST_F(RedisStoreTest, ServerGoneFailsCallsAndItsReturnIsNoticed) {
  RedisServer server;
  ASSERT_THAT(server.Start(), IsOk());
  auto s = Make(For(server));
  ASSERT_THAT(s->Ready(kBackground), IsOk());
  const Ticket t = Start(*s, "before");

  server.Stop();
  EXPECT_THAT(s->Begin(kBackground, "k", "d", {}), IsError(ErrUnavailable));
  EXPECT_THAT(s->Complete(kBackground, t, {200, "a"}), IsError(ErrUnavailable));
  EXPECT_THAT(s->Abandon(kBackground, t), IsError(ErrUnavailable));
  EXPECT_THAT(s->Ready(kBackground), IsError(ErrUnavailable));

  ASSERT_THAT(server.Start(), IsOk());
  EXPECT_THAT(ReadyWithin2s(*s), IsOk());
  // This server keeps nothing across a restart: the record is gone with it.
  EXPECT_EQ(MustBegin(*s, "before").outcome, Outcome::kStarted);
}

// The unreachable-store counter moves once for each call that failed for want of the server,
// and never on a healthy one, whatever its outcome: it pages whoever is on call.
TEST_F(RedisStoreTest, UnavailableIsCountedOncePerFailedCallOnly) {
  RedisServer server;
  ASSERT_THAT(server.Start(), IsOk());
  auto s = Make(For(server));
  const std::string healthy_before = metrics::Render();
  ASSERT_THAT(s->Ready(kBackground), IsOk());
  const Ticket t = Start(*s, "k");
  EXPECT_EQ(MustBegin(*s, "k").outcome, Outcome::kInProgress);
  EXPECT_EQ(MustBegin(*s, "k", "other").outcome, Outcome::kConflict);
  ASSERT_TRUE(Completes(*s, t, {200, "a"}));
  ExpectReplay(*s, "k", {200, "a"});
  const Ticket dropped = Start(*s, "k2");
  EXPECT_THAT(s->Abandon(kBackground, dropped), IsOk());
  EXPECT_EQ(testsupport::MetricDeltaMismatches(healthy_before, metrics::Render(),
                                               {{"kavel_store_unavailable_total", 0}}),
            "");

  const Ticket open = Start(*s, "k3");
  server.Stop();
  const std::string down_before = metrics::Render();
  EXPECT_THAT(s->Begin(kBackground, "k4", "d", {}), IsError(ErrUnavailable));
  EXPECT_THAT(s->Complete(kBackground, open, {200, "a"}), IsError(ErrUnavailable));
  EXPECT_THAT(s->Abandon(kBackground, open), IsError(ErrUnavailable));
  EXPECT_THAT(s->Ready(kBackground), IsError(ErrUnavailable));
  EXPECT_EQ(testsupport::MetricDeltaMismatches(down_before, metrics::Render(),
                                               {{"kavel_store_unavailable_total", 4}}),
            "");
}

// After a failure the store waits before it tries the server again, even one already back.
TEST_F(RedisStoreTest, BacksOffAfterAFailure) {
  RedisServer server;
  ASSERT_THAT(server.Start(), IsOk());
  Options o = For(server);
  o.backoff_min = 500ms;
  o.backoff_max = 500ms;
  auto s = Make(o);
  server.Stop();
  EXPECT_THAT(s->Ready(kBackground), IsError(ErrUnavailable));
  ASSERT_THAT(server.Start(), IsOk());
  EXPECT_THAT(s->Begin(kBackground, "k", "d", {}), IsError(ErrUnavailable));
  EXPECT_THAT(ReadyWithin2s(*s), IsOk());
}

// Connections left idle across a restart are noticed before use, so no call is lost to them.
TEST_F(RedisStoreTest, RestartBetweenCallsCostsNoCall) {
  RedisServer server;
  ASSERT_THAT(server.Start(), IsOk());
  auto s = Make(For(server));
  Start(*s, "before");
  server.Stop();
  ASSERT_THAT(server.Start(), IsOk());
  EXPECT_EQ(MustBegin(*s, "after").outcome, Outcome::kStarted);
}

TEST_F(RedisStoreTest, HungServerFailsCallsInsteadOfHanging) {
  RedisServer server;
  ASSERT_THAT(server.Start(), IsOk());
  Options o = For(server);
  o.call_timeout = 100ms;
  auto s = Make(o);
  const Ticket t = Start(*s, "k");

  server.Freeze();
  // A call that hung would never come back; ten seconds is far beyond any limit in play.
  auto begin = std::async(std::launch::async, [&] { return s->Begin(kBackground, "k", "d", {}); });
  ASSERT_EQ(begin.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(begin.get(), IsError(ErrUnavailable));
  auto ready = std::async(std::launch::async, [&] { return s->Ready(kBackground); });
  ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(ready.get(), IsError(ErrUnavailable));

  // The caller's own deadline ends a call sooner still; an ended one never starts.
  auto [ended, cancel] = core::Context::WithCancel(kBackground);
  cancel();
  EXPECT_THAT(s->Begin(ended, "k", "d", {}), IsError(ErrUnavailable));

  server.Thaw();
  ASSERT_THAT(ReadyWithin2s(*s), IsOk());
  ASSERT_TRUE(Completes(*s, t, {200, "a"}));  // the record lived through it
  ExpectReplay(*s, "k", {200, "a"});
}

// A claim whose script runs only after its caller gave up (here the server stalls past the
// call limit) is never made: the caller was refused, and a retry runs, once.
TEST_F(RedisStoreTest, ClaimRunLateAfterAStallIsNotMade) {
  RedisServer server;
  ASSERT_THAT(server.Start(), IsOk());
  Options o = For(server);
  o.call_timeout = 100ms;
  auto owner = Make(o);
  auto other = Make(o);
  ASSERT_THAT(owner->Ready(kBackground), IsOk());
  ASSERT_THAT(other->Ready(kBackground), IsOk());

  server.Freeze();
  EXPECT_THAT(owner->Begin(kBackground, "k", "d", {}), IsError(ErrUnavailable));
  std::this_thread::sleep_for(300ms);  // the stall itself, well past the limit
  server.Thaw();

  ASSERT_THAT(ReadyWithin2s(*other), IsOk());
  EXPECT_EQ(MustBegin(*other, "k").outcome, Outcome::kStarted);
  const Begun again = MustBegin(*other, "k");
  EXPECT_EQ(again.outcome, Outcome::kInProgress);
  EXPECT_FALSE(again.owner_lost);
}

// The server ran the claim but its reply was lost on the way: the owner that gave up abandons
// it as soon as the server answers again, so a retry on another instance runs, once.
TEST_F(RedisStoreTest, ClaimWhoseReplyWasLostIsAbandoned) {
  RedisLink link(shared_->Port());
  ASSERT_THAT(link.Start(), IsOk());
  Options o = Default();
  o.endpoint.port = link.Port();
  o.call_timeout = 100ms;
  auto owner = Make(o);
  auto other = Make(Default());
  ASSERT_THAT(owner->Ready(kBackground), IsOk());

  link.SetMode(RedisLink::Mode::kSwallow);
  EXPECT_THAT(owner->Begin(kBackground, "k", "d", {}), IsError(ErrUnavailable));
  EXPECT_EQ(MustBegin(*other, "k").outcome, Outcome::kInProgress) << "the server has the claim";
  link.SetMode(RedisLink::Mode::kPass);

  int started = 0;
  Begun b;
  for (int i = 0; i < 300 && started == 0; ++i) {
    b = MustBegin(*other, "k");
    if (b.outcome == Outcome::kStarted) {
      ++started;
    } else {
      ASSERT_EQ(b.outcome, Outcome::kInProgress);
      ASSERT_FALSE(b.owner_lost);
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(MustBegin(*other, "k").outcome, Outcome::kInProgress);
  EXPECT_EQ(MustBegin(*owner, "k").outcome, Outcome::kInProgress);
}

// A server that accepts and then withholds or trickles its replies holds no call past its
// limit, neither while connecting nor on a connection already open.
TEST_F(RedisStoreTest, EveryCallEndsWithinItsLimitAgainstAStallingServer) {
  struct Row {
    const char* name;
    RedisLink::Mode mode;
    bool behind_server;  // a real server behind the link, answering until the mode changes
  };
  const std::vector<Row> rows = {
      {"withheld while connecting", RedisLink::Mode::kSwallow, false},
      {"trickled while connecting", RedisLink::Mode::kTrickle, false},
      {"withheld once connected", RedisLink::Mode::kSwallow, true},
      {"trickled once connected", RedisLink::Mode::kTrickle, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RedisLink link(row.behind_server ? shared_->Port() : 0);
    ASSERT_THAT(link.Start(), IsOk());
    Options o = Default();
    o.endpoint.port = link.Port();
    o.call_timeout = 100ms;
    o.backoff_min = 1ms;
    o.backoff_max = 1ms;
    auto s = Make(o);
    Ticket t{row.name, 1};
    if (row.behind_server) t = Start(*s, row.name);
    link.SetMode(row.mode);
    // Ten seconds is far beyond any limit in play: a call still running then never ends.
    auto calls = std::async(std::launch::async, [&] {
      std::vector<core::Error> errs;
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(5ms);  // past the back-off of the previous failure
        errs.push_back(s->Begin(kBackground, "k2", "d", {}).error());
        std::this_thread::sleep_for(5ms);
        errs.push_back(s->Complete(kBackground, t, {200, "a"}).error());
        std::this_thread::sleep_for(5ms);
        errs.push_back(s->Ready(kBackground));
      }
      return errs;
    });
    ASSERT_EQ(calls.wait_for(10s), std::future_status::ready);
    for (const core::Error& err : calls.get()) EXPECT_THAT(err, IsError(ErrUnavailable));
    EXPECT_GT(link.Received(), 0u);
  }
}

// One tenant holds at most its share of the records, on every instance; the others are served.
TEST_F(RedisStoreTest, ATenantOverItsShareIsFullOthersAreServed) {
  Options o = Default();
  o.max_records = 10;
  o.max_per_tenant = 2;
  o.ttl = 300ms;
  auto a = Make(o);
  auto b = Make(o);
  const Admission hotel1{.tenant = "h1"};
  const Admission hotel2{.tenant = "h2"};
  const Begun first = MustBegin(*a, "1", "d", hotel1);
  ASSERT_EQ(first.outcome, Outcome::kStarted);
  const Begun second = MustBegin(*b, "2", "d", hotel1);
  ASSERT_EQ(second.outcome, Outcome::kStarted);
  EXPECT_EQ(MustBegin(*a, "3", "d", hotel1).outcome, Outcome::kFull);
  EXPECT_EQ(MustBegin(*b, "3", "d", hotel1).outcome, Outcome::kFull);
  EXPECT_EQ(MustBegin(*a, "4", "d", hotel2).outcome, Outcome::kStarted);
  EXPECT_EQ(MustBegin(*a, "5", "d").outcome, Outcome::kStarted);  // nobody's share
  EXPECT_EQ(MustBegin(*a, "1", "d", hotel1).outcome, Outcome::kInProgress) << "repeats answered";

  // An abandoned record gives its place back; a finished one keeps it until it expires.
  auto abandoned = b->Abandon(kBackground, second.ticket);
  ASSERT_THAT(abandoned, IsOk());
  ASSERT_TRUE(*abandoned);
  const Begun third = MustBegin(*b, "3", "d", hotel1);
  ASSERT_EQ(third.outcome, Outcome::kStarted);
  ASSERT_TRUE(Completes(*a, first.ticket, {200, "a"}));
  EXPECT_EQ(MustBegin(*a, "6", "d", hotel1).outcome, Outcome::kFull);
  ExpectReplay(*a, "1", {200, "a"});
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(MustBegin(*a, "6", "d", hotel1).outcome, Outcome::kStarted);

  // Without a share, one tenant may fill the whole bound.
  o.max_per_tenant = 0;
  o.prefix += "whole:";
  auto whole = Make(o);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(MustBegin(*whole, std::to_string(i), "d", hotel1).outcome, Outcome::kStarted);
  }
  EXPECT_EQ(MustBegin(*whole, "10", "d", hotel2).outcome, Outcome::kFull);
}

// Waits (bounded) for a condition that a replica or a Sentinel brings about on its own time.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 15s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A claim or a completion counts only once a replica holds it; a claim that no replica
// acknowledged is abandoned on the primary, and a server that is a replica is no store.
TEST_F(RedisStoreTest, ClaimsCountOnlyOnceEnoughReplicasAcknowledgedThem) {
  RedisServer primary;
  ASSERT_THAT(primary.Start(), IsOk());
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(primary.Port())});
  ASSERT_THAT(replica.Start(), IsOk());
  Options o = For(primary);
  o.min_replicas = 1;
  // Room for the replica's acknowledgement on a loaded machine; a refusal costs the whole of
  // it, so it stays well below Eventually's patience.
  o.call_timeout = 1s;
  auto s = Make(o);
  // Ready only once the replica acknowledges: a claim right after it counts.
  ASSERT_TRUE(Eventually([&] { return s->Ready(kBackground).ok(); })) << "the replica in step";

  const Ticket done = Start(*s, "done");
  ASSERT_TRUE(Completes(*s, done, {200, "a"}));
  Inspector on_replica(replica);
  EXPECT_EQ(on_replica.Integer({"EXISTS", RecordKey(o, "done")}), 1) << "acknowledged";
  const Ticket pending = Start(*s, "pending");

  replica.Stop();
  EXPECT_THAT(s->Ready(kBackground), IsError(ErrUnavailable));
  std::this_thread::sleep_for(60ms);  // past the back-off
  EXPECT_THAT(s->Begin(kBackground, "unacknowledged", "d", {}), IsError(ErrUnavailable));
  std::this_thread::sleep_for(60ms);
  EXPECT_THAT(s->Complete(kBackground, pending, {200, "b"}), IsError(ErrUnavailable));
  Inspector on_primary(primary);
  EXPECT_TRUE(Eventually([&] {
    return on_primary.Integer({"EXISTS", RecordKey(o, "unacknowledged")}) == 0;
  })) << "the claim no replica holds is abandoned";

  ASSERT_THAT(replica.Start(), IsOk());
  ASSERT_TRUE(Eventually([&] { return s->Ready(kBackground).ok(); }));
  EXPECT_EQ(MustBegin(*s, "unacknowledged").outcome, Outcome::kStarted);

  // A replica refuses writes: not ready, and nothing is claimed there.
  Options at_replica = For(replica);
  auto wrong = Make(at_replica);
  EXPECT_THAT(wrong->Ready(kBackground), IsError(ErrUnavailable));
  EXPECT_THAT(wrong->Begin(kBackground, "k", "d", {}), IsError(ErrUnavailable));
}

// The Sentinels name the primary, in turn (a dead one is passed over), and name the promoted
// replica once the primary is gone; the records the replica holds are answered from it.
TEST_F(RedisStoreTest, FollowsThePrimaryTheSentinelsName) {
  if (RedisSentinel::Binary().empty()) GTEST_SKIP() << "redis-sentinel is not installed";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kavel-sentinel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  RedisServer primary;
  ASSERT_THAT(primary.Start(), IsOk());
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(primary.Port())});
  ASSERT_THAT(replica.Start(), IsOk());
  RedisSentinel sentinel(dir, "records", primary.Port(), 1, {.down_after = 500ms});
  ASSERT_THAT(sentinel.Start(), IsOk());
  ASSERT_TRUE(Eventually([&] { return sentinel.MasterField("num-slaves") == "1"; }));

  Options o = Default();
  o.endpoint = {};
  o.sentinels = {{"127.0.0.1", static_cast<std::uint16_t>(testsupport::FreePort())},
                 {"127.0.0.1", sentinel.Port()}};
  o.master = "records";
  o.min_replicas = 1;
  o.call_timeout = 1s;  // room for the replica's acknowledgement on a loaded machine
  auto s = Make(o);
  ASSERT_TRUE(Eventually([&] { return s->Ready(kBackground).ok(); }));
  const Ticket t = Start(*s, "before");
  ASSERT_TRUE(Completes(*s, t, {200, "kept"}));

  primary.Stop();
  ASSERT_TRUE(Eventually([&] { return sentinel.PrimaryPort() == replica.Port(); }, 30s));
  // The new primary has no replica yet: nothing can be claimed there.
  EXPECT_THAT(s->Ready(kBackground), IsError(ErrUnavailable));
  primary.SetArgs({"--replicaof", "127.0.0.1", std::to_string(replica.Port())});
  ASSERT_THAT(primary.Start(), IsOk());
  ASSERT_TRUE(Eventually([&] { return s->Ready(kBackground).ok(); }));
  ExpectReplay(*s, "before", {200, "kept"});
  EXPECT_EQ(MustBegin(*s, "after").outcome, Outcome::kStarted);
  sentinel.Stop();
  std::filesystem::remove_all(dir);
}

// A claim the replicas did not acknowledge in time is abandoned on the primary before Begin
// returns, on the same connection: left to the sweeper, it would answer a retry "in progress"
// until the store next reached the server. WAIT must leave part of the time for its own
// answer, or the abandoning never gets its turn. The back-off keeps the sweeper away here.
TEST_F(RedisStoreTest, AClaimShortOfReplicasIsAbandonedBeforeBeginReturns) {
  RedisServer primary;  // no replica at all
  ASSERT_THAT(primary.Start(), IsOk());
  Options o = For(primary);
  o.min_replicas = 1;
  o.call_timeout = 1s;
  o.backoff_min = 5s;
  o.backoff_max = 5s;
  auto s = Make(o);
  Inspector on_primary(primary);

  EXPECT_THAT(s->Begin(kBackground, "k", "d", {}), IsError(ErrUnavailable));

  EXPECT_EQ(on_primary.Integer({"EXISTS", RecordKey(o, "k")}), 0);
}

// Asks the primary's address of Sentinels that know it, know nothing or never answer, as a
// store does while it follows a failover.
class SentinelDiscoveryTest : public RedisStoreTest {
 protected:
  using Mode = testsupport::ScriptedSentinel::Mode;

  // Sentinels in this order, each naming `primary` when it answers.
  void StartSentinels(std::uint16_t primary, std::initializer_list<Mode> modes) {
    for (Mode mode : modes) {
      sentinels_.push_back(std::make_unique<testsupport::ScriptedSentinel>(primary, mode));
      ASSERT_THAT(sentinels_.back()->Start(), IsOk());
    }
  }
  Options Through(const RedisServer& server) const {
    Options o = For(server);
    o.endpoint = {};
    o.master = "records";
    for (const auto& s : sentinels_) o.sentinels.push_back({"127.0.0.1", s->Port()});
    return o;
  }
  std::vector<int> Asked() const {
    std::vector<int> out;
    for (const auto& s : sentinels_) out.push_back(s->Asked());
    return out;
  }

  std::vector<std::unique_ptr<testsupport::ScriptedSentinel>> sentinels_;
};

// Sentinels that accept and never answer cost each their share of the time left, not all of
// it, so the one that knows the primary is still asked within the call.
TEST_F(SentinelDiscoveryTest, EachSentinelGetsItsShareOfTheTimeLeft) {
  ASSERT_NO_FATAL_FAILURE(
      StartSentinels(shared_->Port(), {Mode::kSilent, Mode::kSilent, Mode::kAnswer}));
  Options o = Through(*shared_);
  o.call_timeout = 3s;  // a second each; the last leaves room to reach the primary
  auto s = Make(o);

  EXPECT_EQ(MustBegin(*s, "k").outcome, Outcome::kStarted);
  EXPECT_EQ(Asked(), (std::vector<int>{1, 1, 1}));
}

// Once a Sentinel has named the primary, the next search starts with it: the ones before it
// are not asked again each time the primary is lost.
TEST_F(SentinelDiscoveryTest, TheSentinelThatAnsweredIsAskedFirstNextTime) {
  RedisServer primary;
  ASSERT_THAT(primary.Start(), IsOk());
  ASSERT_NO_FATAL_FAILURE(StartSentinels(primary.Port(), {Mode::kUnknown, Mode::kAnswer}));
  auto s = Make(Through(primary));
  EXPECT_EQ(MustBegin(*s, "before").outcome, Outcome::kStarted);
  EXPECT_EQ(Asked(), (std::vector<int>{1, 1}));

  primary.Stop();  // lost: the next call after this one asks the Sentinels again
  EXPECT_THAT(s->Begin(kBackground, "k", "d", {}), IsError(ErrUnavailable));
  ASSERT_THAT(primary.Start(), IsOk());
  ASSERT_THAT(ReadyWithin2s(*s), IsOk());

  const std::vector<int> asked = Asked();
  EXPECT_EQ(asked[0], 1) << "asked again before the one that answered";
  EXPECT_GE(asked[1], 2);
}

// A primary demoted to a replica keeps its connections open and refuses writes with READONLY:
// that is the primary lost, so the Sentinels are asked again and the new one is used, not the
// old one again and again.
TEST_F(SentinelDiscoveryTest, AReadOnlyReplyIsAPrimaryLost) {
  RedisServer old_primary;
  ASSERT_THAT(old_primary.Start(), IsOk());
  RedisServer new_primary;
  ASSERT_THAT(new_primary.Start(), IsOk());
  ASSERT_NO_FATAL_FAILURE(StartSentinels(old_primary.Port(), {Mode::kAnswer}));
  Options o = Through(old_primary);
  auto s = Make(o);
  EXPECT_EQ(MustBegin(*s, "before").outcome, Outcome::kStarted);

  Inspector on_old(old_primary);
  on_old.Do({"REPLICAOF", "127.0.0.1", std::to_string(new_primary.Port())});
  sentinels_[0]->SetPrimary(new_primary.Port());

  core::Result<Begun> begun = ErrUnavailable;
  for (int i = 0; i < 100 && !begun; ++i) {
    begun = s->Begin(kBackground, "after", "d", {});
    if (!begun) std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->outcome, Outcome::kStarted);
  Inspector on_new(new_primary);
  EXPECT_EQ(on_new.Integer({"EXISTS", RecordKey(o, "after")}), 1);
  EXPECT_GE(sentinels_[0]->Asked(), 2);
}

TEST(RedisStoreOptions, IncompleteOptionsAreRefused) {
  const Options good{
      .endpoint = {.host = "127.0.0.1", .port = 6379}, .prefix = "p:", .ttl = 1s, .lease = 1s};
  ASSERT_THAT(New(good), IsOk());
  std::vector<Options> bad(6, good);
  bad[0].endpoint.host.clear();
  bad[1].endpoint.port = 0;
  bad[2].prefix.clear();
  bad[3].ttl = 0ms;
  bad[4].lease = 0ms;
  bad[5].max_connections = 0;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(New(bad[i]), IsError(ErrInvalidOptions));
  }
}

}  // namespace
}  // namespace kavel::platform::idempotency::redis
