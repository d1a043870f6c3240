/*
 * Checks how contexts end, by cancel, by deadline or through a parent, and what Err, Deadline and
 * TimeLeft report before and after. The tests build short chains from Background, end one link and
 * look at the others. Waiting is covered by letting a context end while WaitOn or SleepFor is
 * blocked on it, using real time with wide bounds. The last test follows request notes down a
 * chain.
 */
#include "internal/core/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavel::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.TimeLeft(), Duration::max());
}

TEST(Context, CancelEndsChildrenNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  cancel_parent();
  EXPECT_EQ(parent.Err(), Canceled);
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(child.Err().Message(), "context canceled");

  // The other direction: cancelling the leaf must leave the context it was made from running.
  auto [other, cancel_other] = Context::WithCancel(Context::Background());
  auto [leaf, cancel_leaf] = Context::WithCancel(other);
  cancel_leaf();
  EXPECT_TRUE(other.Err().ok());
  EXPECT_EQ(leaf.Err(), Canceled);
}

TEST(Context, DeadlineExceededAndFirstCauseSticks) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_GT(ctx.TimeLeft(), Duration::zero());
  // sleep_for never returns early, so 30 ms is enough to put the 20 ms deadline in the past.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_EQ(ctx.TimeLeft(), Duration::zero());
  // The deadline has already ended the context, so this late cancel must not turn the error into
  // Canceled.
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
}

TEST(Context, ChildNeverOutlivesParentDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 50ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for an hour, but its parent ends after 50 ms, and the nearest deadline in the
  // chain is the one reported.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto [shorter, c3] = Context::WithTimeout(parent, 1ms);
  // Holds while less than 49 ms have passed since the parent was made, as the new deadline is the
  // present time plus 1 ms.
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
}

TEST(Context, WaitOnReturnsContextErrorWhenCancelledElsewhere) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  fiber::Condition cv;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::unique_lock lock(mu);
  // The predicate never holds and nobody notifies cv, so only the cancel can end this wait. It
  // gets through because WaitOn passes the context to WaitUntil, which hooks the waiter's wake to
  // the context's end.
  Error err = ctx.WaitOn(lock, cv, [] { return false; });
  canceller.join();
  EXPECT_EQ(err, Canceled);
}

TEST(Context, SleepForStopsAtDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto start = Clock::now();
  EXPECT_EQ(ctx.SleepFor(10s), DeadlineExceeded);
  // The bound lies far above the 20 ms deadline and below the requested 10 s: a slow machine still
  // passes, a sleep that ignores the context does not.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(Context::Background().SleepFor(1ms).ok());
}

// A timeout near the top of the range means "practically never", not a deadline that
// wrapped into the past; the most negative one means "already over".
TEST(Context, TimeoutsSaturateAtTheEndsOfTheRange) {
  struct Case {
    const char* name;
    Duration timeout;
    bool ended;
  };
  // 2,562,047 is the largest whole number of hours that fits in 64-bit nanoseconds. Only about 47
  // minutes of range remain above it, so adding a steady clock reading larger than that would
  // overflow without saturation.
  const Case cases[] = {
      {"largest", Duration::max(), false},
      {"one below largest", Duration::max() - 1ns, false},
      {"about 292 years", std::chrono::hours(2'562'047), false},
      {"most negative", Duration::min(), true},
      {"negative", -1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.timeout);
    EXPECT_EQ(ctx.Done(), c.ended);
    ASSERT_TRUE(ctx.Deadline().has_value());
    if (c.ended) {
      EXPECT_EQ(ctx.Err(), DeadlineExceeded);
      EXPECT_EQ(ctx.TimeLeft(), Duration::zero());
    } else {
      // What is left is the clock's range minus its present reading, not the full timeout, so the
      // check asks only for more than 100 years.
      EXPECT_GT(ctx.TimeLeft(), std::chrono::hours(24 * 365 * 100));
      EXPECT_GT(*ctx.Deadline(), Clock::now());
    }
    cancel();
  }
  EXPECT_EQ(DeadlineAfter(Duration::max()), Clock::time_point::max());
  EXPECT_LT(DeadlineAfter(Duration::min()), Clock::now());
}

TEST(Context, SleepForAHugeDurationStillEndsWithTheContext) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  // The sleep's own end has to saturate too. Wrapped into the past, it could let the sleep finish
  // with success before the 10 ms are over.
  EXPECT_EQ(ctx.SleepFor(Duration::max()), DeadlineExceeded);
}

TEST(ContextNotes, ChildrenShareTheNotesAndOthersHaveNone) {
  EXPECT_EQ(Context::Background().Notes(), nullptr);
  Note(Context::Background(), "hotel", "H1");  // no notes: nothing to write to

  auto notes = std::make_shared<RequestNotes>();
  const Context ctx = Context::WithNotes(Context::Background(), notes);
  auto child = Context::WithTimeout(ctx, std::chrono::seconds(5));
  // Writes through the child and through its parent land in the same object. The second "hotel"
  // replaces the value but keeps its place ahead of "room", which the order of the fields below
  // shows.
  Note(child.ctx, "hotel", "H1");
  Note(ctx, "room", "101");
  Note(child.ctx, "hotel", "H2");
  notes->AddCall(std::chrono::milliseconds(3));
  notes->AddCall(std::chrono::milliseconds(4));

  const RequestNotes::Snapshot got = notes->Read();
  ASSERT_EQ(got.fields.size(), 2u);
  EXPECT_EQ(got.fields[0], (std::pair<std::string, std::string>{"hotel", "H2"}));
  EXPECT_EQ(got.fields[1], (std::pair<std::string, std::string>{"room", "101"}));
  EXPECT_EQ(got.calls, 2u);
  EXPECT_EQ(got.call_time, std::chrono::milliseconds(7));
  EXPECT_EQ(notes->TraceParent(), "");
  notes->SetTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(child.ctx.Notes()->TraceParent(),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");

  // The child still ends with its parent.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  const Context noted = Context::WithNotes(parent, notes);
  cancel();
  EXPECT_TRUE(noted.Done());
}

}  // namespace
}  // namespace kavel::core
