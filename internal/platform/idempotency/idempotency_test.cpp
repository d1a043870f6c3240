/*
 * Drives the in-memory store through its outcomes on a clock moved by hand, so expiry is checked
 * to the nanosecond without waiting. The fixture builds stores on that shared clock, and its
 * helpers begin a key or check a replay. Begin is both probe and action here: a call expected to
 * give kStarted also leaves a pending record, which later lines count on.
 */
#include "internal/platform/idempotency/idempotency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavel::platform::idempotency {
namespace {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  // Store can be neither copied nor moved, so this works only because the returned temporary is
  // built directly in the caller's variable.
  Store Make(std::size_t max_records, std::chrono::steady_clock::duration ttl, ExpiryFrom from) {
    return Store({.max_records = max_records, .ttl = ttl, .expiry_from = from, .clock = clock_});
  }

  // Begins `key` and expects a new pending record.
  static Ticket Start(Store& s, std::string_view key, std::string_view digest = "d") {
    Begun b = s.Begin(key, digest);
    EXPECT_EQ(b.outcome, Outcome::kStarted) << key;
    return b.ticket;
  }

  // Asks with digest "d", the default of Start; a key begun under another digest would give
  // kConflict instead. The ASSERT leaves only this helper, so the calling test goes on after a
  // failure.
  static void ExpectReplay(Store& s, std::string_view key, const Answer& want) {
    Begun b = s.Begin(key, "d");
    ASSERT_EQ(b.outcome, Outcome::kReplay) << key;
    EXPECT_EQ(b.answer, want);
  }

  // Shared with the stores, so advancing it here moves their time too.
  std::shared_ptr<core::ManualTime> clock_ = std::make_shared<core::ManualTime>();
};

TEST_F(StoreTest, RepeatsAreToldApartByDigestAndState) {
  Store s = Make(8, 300s, ExpiryFrom::kCompletion);
  const Ticket t = Start(s, "k", "d");
  EXPECT_EQ(s.Begin("k", "d").outcome, Outcome::kInProgress);
  EXPECT_EQ(s.Begin("k", "other").outcome, Outcome::kConflict);

  // A failure status on purpose: the store does not interpret the answer, so an error is replayed
  // just like a success.
  const Answer sent{502, R"({"error":"RESULT_UNKNOWN"})"};
  ASSERT_TRUE(s.Complete(t, sent));
  ExpectReplay(s, "k", sent);
  ExpectReplay(s, "k", sent);
  EXPECT_EQ(s.Begin("k", "other").outcome, Outcome::kConflict);
  EXPECT_EQ(s.Begin("k2", "d").outcome, Outcome::kStarted);  // keys are independent
}

TEST_F(StoreTest, ExpiryCountedFromCompletion) {
  Store s = Make(8, 300s, ExpiryFrom::kCompletion);
  const Ticket t = Start(s, "k");
  clock_->Advance(1h);  // however long it runs, a pending record stays
  EXPECT_EQ(s.Begin("k", "d").outcome, Outcome::kInProgress);
  ASSERT_TRUE(s.Complete(t, {200, "a"}));

  // The record was completed at 1h and so expires at 1h + 300s. The sweep removes only what
  // expired strictly before now, hence a replay at that instant and none 1ns later.
  clock_->Advance(300s);
  ExpectReplay(s, "k", {200, "a"});  // the last instant still counts
  clock_->Advance(1ns);
  // The other digest would give kConflict if the old record were still there, so kStarted proves
  // that it is gone.
  EXPECT_EQ(s.Begin("k", "other").outcome, Outcome::kStarted);
}

TEST_F(StoreTest, ExpiryCountedFromCreation) {
  Store s = Make(8, 30min, ExpiryFrom::kCreation);
  const Ticket t = Start(s, "k");
  // Created at 0, the record expires at 30min however late it is completed, so 29min + 1min is its
  // last instant.
  clock_->Advance(29min);
  ASSERT_TRUE(s.Complete(t, {200, "a"}));
  clock_->Advance(1min);
  ExpectReplay(s, "k", {200, "a"});
  clock_->Advance(1ns);
  EXPECT_EQ(s.Begin("k", "d").outcome, Outcome::kStarted);

  // A record that outlives its expiry while pending is kept, and goes once completed.
  const Ticket late = Start(s, "late");
  clock_->Advance(31min);
  EXPECT_EQ(s.Begin("late", "d").outcome, Outcome::kInProgress);
  // The expiry set here is creation plus 30min, already a minute in the past, so the next Begin
  // sweeps the record before looking the key up.
  ASSERT_TRUE(s.Complete(late, {200, "b"}));
  EXPECT_EQ(s.Begin("late", "d").outcome, Outcome::kStarted);
}

TEST_F(StoreTest, FullOfLiveRecordsRefusesNewKeysButAnswersRepeats) {
  Store s = Make(3, 300s, ExpiryFrom::kCompletion);
  const Ticket a = Start(s, "a");
  Start(s, "b");
  Start(s, "c");
  EXPECT_EQ(s.Begin("new", "d").outcome, Outcome::kFull);
  EXPECT_EQ(s.Begin("b", "d").outcome, Outcome::kInProgress);
  EXPECT_EQ(s.Begin("b", "x").outcome, Outcome::kConflict);

  ASSERT_TRUE(s.Complete(a, {200, "a"}));
  EXPECT_EQ(s.Begin("new", "d").outcome, Outcome::kFull);  // finished but not expired
  ExpectReplay(s, "a", {200, "a"});

  clock_->Advance(300s + 1ns);
  EXPECT_EQ(s.Begin("new", "d").outcome, Outcome::kStarted);  // the sweep made room
  // These are "b", "c" and "new"; only the finished "a" could be swept.
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_EQ(s.Begin("newer", "d").outcome, Outcome::kFull);  // pending ones are never swept
}

TEST_F(StoreTest, AdmissionIsAskedOnlyForANewRecordThatFits) {
  Store s = Make(2, 300s, ExpiryFrom::kCompletion);
  int asked = 0;
  bool allow = false;
  const auto admit = [&] {
    ++asked;
    return allow;
  };
  EXPECT_EQ(s.Begin("a", "d", admit).outcome, Outcome::kFull);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(s.Size(), 0u);  // a refusal leaves no record

  allow = true;
  EXPECT_EQ(s.Begin("a", "d", admit).outcome, Outcome::kStarted);
  EXPECT_EQ(s.Begin("a", "d", admit).outcome, Outcome::kInProgress);
  EXPECT_EQ(s.Begin("a", "x", admit).outcome, Outcome::kConflict);
  // The refusal and the start of "a" each asked once; the repeat and the conflict were answered
  // from the record before admission.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(s.Begin("b", "d", admit).outcome, Outcome::kStarted);
  EXPECT_EQ(s.Begin("c", "d", admit).outcome, Outcome::kFull);
  // "b" was the third to ask; "c" met the bound of 2 records first.
  EXPECT_EQ(asked, 3);
}

// A tenant at its share is refused a new record while the others still get theirs; what
// it gives up (an expiry, an abandon) it can take again, and repeats are answered throughout.
TEST_F(StoreTest, TenantShareRefusesOnlyTheTenantAtIt) {
  Store s({.max_records = 5, .max_per_tenant = 2, .ttl = 300s, .clock = clock_});
  int admitted = 0;
  const auto admit = [&] {
    ++admitted;
    return true;
  };
  const Ticket a1 = s.Begin("a1", "d", admit, "A").ticket;
  const Ticket a2 = s.Begin("a2", "d", admit, "A").ticket;
  EXPECT_EQ(s.Begin("a3", "d", admit, "A").outcome, Outcome::kFull);
  EXPECT_EQ(admitted, 2) << "a refusal by share takes no slot";
  EXPECT_EQ(s.Begin("b1", "d", admit, "B").outcome, Outcome::kStarted);
  // Nobody's records count against no share.
  EXPECT_EQ(s.Begin("n1", "d", admit).outcome, Outcome::kStarted);
  EXPECT_EQ(s.Begin("a1", "d", admit, "A").outcome, Outcome::kInProgress);
  EXPECT_EQ(s.Begin("a1", "x", admit, "A").outcome, Outcome::kConflict);

  // Abandoning takes A's count from 2 to 1, and "a3" brings it back to 2.
  ASSERT_TRUE(s.Abandon(a2));
  EXPECT_EQ(s.Begin("a3", "d", admit, "A").outcome, Outcome::kStarted);
  ASSERT_TRUE(s.Complete(a1, {200, "a1"}));
  // Completing "a1" frees nothing yet: A still holds "a1" and "a3" until the finished one expires.
  EXPECT_EQ(s.Begin("a4", "d", admit, "A").outcome, Outcome::kFull);
  ExpectReplay(s, "a1", {200, "a1"});
  // The bound still holds for everyone.
  EXPECT_EQ(s.Begin("c1", "d", admit, "C").outcome, Outcome::kStarted);
  // C holds only one of its two, but "a1", "a3", "b1", "n1" and "c1" already fill the bound of 5.
  EXPECT_EQ(s.Begin("c2", "d", admit, "C").outcome, Outcome::kFull);

  // The sweep drops "a1", leaving 4 records in all and 1 for A, so "a4" fits under both limits.
  clock_->Advance(300s + 1ns);
  EXPECT_EQ(s.Begin("a4", "d", admit, "A").outcome, Outcome::kStarted);

  // Without a share a tenant may take the whole bound.
  Store whole({.max_records = 3, .max_per_tenant = 0, .ttl = 300s, .clock = clock_});
  for (const char* key : {"x1", "x2", "x3"}) {
    EXPECT_EQ(whole.Begin(key, "d", nullptr, "A").outcome, Outcome::kStarted) << key;
  }
}

TEST_F(StoreTest, TicketsTouchOnlyTheirOwnPendingRecord) {
  Store s = Make(8, 300s, ExpiryFrom::kCompletion);
  const Ticket first = Start(s, "k");
  ASSERT_TRUE(s.Complete(first, {200, "first"}));
  // The record is finished and no longer pending, so its own ticket finds nothing and the first
  // answer stays.
  EXPECT_FALSE(s.Complete(first, {500, "again"}));
  EXPECT_FALSE(s.Abandon(first));
  ExpectReplay(s, "k", {200, "first"});

  clock_->Advance(301s);
  // The new record under "k" gets id 2 while the old ticket carries id 1, and that difference is
  // what protects it below.
  const Ticket second = Start(s, "k");
  EXPECT_FALSE(s.Complete(first, {500, "stale"}));  // same key, older record
  EXPECT_FALSE(s.Abandon(first));
  EXPECT_EQ(s.Begin("k", "d").outcome, Outcome::kInProgress);

  ASSERT_TRUE(s.Abandon(second));
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_FALSE(s.Complete(second, {200, "gone"}));
  EXPECT_EQ(s.Begin("k", "other").outcome, Outcome::kStarted);  // the key is free again
}

// Behind RecordStore the memory store answers as it does directly and never fails.
TEST_F(StoreTest, AsARecordStoreAnswersTheSameAndNeverFails) {
  // Room for one record only, so that "other" is refused by the bound below.
  Store memory = Make(1, 300s, ExpiryFrom::kCompletion);
  RecordStore& s = memory;
  const core::Context ctx = core::Context::Background();
  EXPECT_TRUE(s.Ready(ctx).ok());
  int taken = 0;
  // `take` agrees only the first time and `give` fails the test if called, so a slot asked for
  // needlessly or handed back would show.
  const Admission admission{.take = [&] { return ++taken == 1; }, .give = [] { FAIL(); }};

  auto first = s.Begin(ctx, "k", "d", admission);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->outcome, Outcome::kStarted);
  EXPECT_FALSE(first->owner_lost);
  EXPECT_EQ(s.Begin(ctx, "k", "d", admission)->outcome, Outcome::kInProgress);
  EXPECT_EQ(s.Begin(ctx, "other", "d", admission)->outcome, Outcome::kFull);
  EXPECT_EQ(taken, 1);  // neither a repeat nor a key that does not fit takes a slot

  ASSERT_TRUE(s.Complete(ctx, first->ticket, {200, "a"}).value());
  EXPECT_FALSE(s.Complete(ctx, first->ticket, {200, "b"}).value());
  ExpectReplay(memory, "k", {200, "a"});
  EXPECT_FALSE(s.Abandon(ctx, first->ticket).value());
}

// Eight threads begin the same 32 keys, 256 calls in all. The lookup and the insertion happen
// under one lock, so one call per key starts it and the other seven find it pending: 32 + 224. The
// bound of 64 leaves room for all keys, and nothing is completed, so no other outcome can occur.
TEST_F(StoreTest, ConcurrentBeginsStartAKeyOnce) {
  Store s = Make(64, 300s, ExpiryFrom::kCompletion);
  // Atomic because the threads count outside the store's lock.
  std::atomic<int> started{0};
  std::atomic<int> in_progress{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 32; ++k) {
        const Begun b = s.Begin("key-" + std::to_string(k), "d");
        if (b.outcome == Outcome::kStarted) ++started;
        if (b.outcome == Outcome::kInProgress) ++in_progress;
      }
    });
  }
  // Both totals are final only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(started.load(), 32);
  EXPECT_EQ(in_progress.load(), 7 * 32);
}

}  // namespace
}  // namespace kavel::platform::idempotency
