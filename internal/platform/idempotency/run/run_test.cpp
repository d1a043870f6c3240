/*
 * Drives Once from a scripted flow to a recording writer, with the in-memory store in between, and
 * checks the answers, audit lines, notes, counters and slots that come out. The requests of one
 * test share the fixture's store, slot count, notes and captured log lines, so a later request
 * under the same key meets the record an earlier one left. That makes the order of the calls
 * within a test part of what it checks.
 */
#include "internal/platform/idempotency/run/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/core/request_notes.h"
#include "internal/testsupport/log_capture.h"

namespace kavel::platform::idempotency::run {
namespace {

// The in-memory store, with a Complete that can be made to throw.
class Records final : public RecordStore {
 public:
  core::Result<Begun> Begin(const core::Context& ctx, std::string_view key, std::string_view digest,
                            const Admission& admission) override {
    return store.Begin(ctx, key, digest, admission);
  }
  core::Result<bool> Complete(const core::Context& ctx, const Ticket& ticket,
                              Answer answer) override {
    // Throws before the store is touched, so the record stays pending. A count of 1 fails only the
    // keeping of the real answer and lets the crash path keep "unknown"; 2 fails both.
    if (throw_on_complete > 0) {
      --throw_on_complete;
      throw std::runtime_error("complete");
    }
    return store.Complete(ctx, ticket, std::move(answer));
  }
  core::Result<bool> Abandon(const core::Context& ctx, const Ticket& ticket) override {
    return store.Abandon(ctx, ticket);
  }
  core::Error Ready(const core::Context& ctx) override { return store.Ready(ctx); }

  // No test here holds more than four records at once, so a 429 comes from the admission and not
  // from this limit.
  Store store{{.max_records = 8, .ttl = std::chrono::minutes(5)}};
  int throw_on_complete = 0;
};

// A writer that can fail once it has begun, as a connection that breaks mid-answer.
class Writer final : public web::ResponseWriter {
 public:
  web::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    // Counted rather than flagged, so that a second answer to the same request would show as 2.
    ++headers;
    this->status = status;
  }
  void Write(std::string_view data) override {
    // By now WriteHeader has gone through, so the answer counts as begun although its body stays
    // empty.
    if (throw_on_write) throw std::runtime_error("write");
    body.append(data);
  }
  int headers = 0;
  int status = 0;
  std::string body;
  bool throw_on_write = false;

 private:
  web::Header header_;
};

// An endpoint's half that says what it is told to.
class Scripted final : public Flow {
 public:
  std::vector<logx::Attr> Who() const override { return {logx::Attr("who", "x")}; }
  Executed Execute(const core::Context&) override {
    ++runs;
    // Runs before the throw, so a nested request made here finds the record still pending in
    // either case.
    if (during) during();
    if (throws) throw std::runtime_error("execute");
    // The two bodies differ so that a test can tell a first answer from a replayed one.
    return {.attempted = attempted, .sent = {200, "sent"}, .kept = {200, "kept"}, .reason = {}};
  }
  std::vector<logx::Attr> Outcome() const override { return {logx::Attr("outcome", "ok")}; }
  std::vector<logx::Attr> OutcomeOf(const Answer& kept) const override {
    // Echoes the stored body, which lets the audit line show which answer was remembered.
    return {logx::Attr("outcome", kept.body)};
  }
  Settled Unknown() const override {
    // Once never writes 299 by itself, so seeing it proves that the answer came from the record
    // and not from the crash path's 502.
    return {{299, "unknown"}, {logx::Attr("outcome", "unknown")}};
  }

  int runs = 0;
  bool throws = false;
  bool attempted = true;
  std::function<void()> during;  // run inside Execute, while the record is pending
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = logx::Default();
    // The logger is process-wide and its sink captures this fixture, so TearDown has to put the
    // former one back before the fixture is gone.
    logx::SetDefault(logx::Logger(logx::kLevelInfo, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }));
  }
  void TearDown() override { logx::SetDefault(before_); }

  // One request under the key "k" with the digest "d", holding one of two slots.
  Writer Post(Scripted& flow, bool throw_on_write = false) {
    Writer w;
    w.throw_on_write = throw_on_write;
    // Counts only when there is room: at 1 it goes to 2 and admits, at 2 the first test fails and
    // nothing is added. After the increment the second half is true, so it never refuses.
    const Admission admission{.take = [this] { return slots_ < 2 && ++slots_ > 0; },
                              .give = [this] { --slots_; },
                              .tenant = "hotel"};
    Once(endpoint_, flow, w, ctx_, "k", "d", admission);
    return w;
  }

  std::vector<std::string> Audits() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      // Other lines, such as the crash path's "request panic", reach the same sink and are left
      // out.
      if (l.find("\"msg\":\"audit\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  Records records_;
  Endpoint endpoint_{.records = &records_,
                     .framing = {.content_type = "application/json", .trailing_newline = false},
                     .refusals = {.conflict = "C", .in_progress = "P", .full = "F"},
                     .store = metrics::Store::kVoice,
                     .gate = metrics::Gate::kVoice,
                     .audit_message = "audit"};
  std::shared_ptr<core::RequestNotes> notes_ = std::make_shared<core::RequestNotes>();
  core::Context ctx_ = core::Context::WithNotes(core::Context::Background(), notes_);
  int slots_ = 0;

 private:
  logx::Logger before_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Three requests under one key: the first drops its record, the second runs and keeps its answer,
// the third is answered from it.
TEST_F(RunTest, KeepsWhatWasAttemptedAndDropsWhatWasNot) {
  Scripted nothing_sent;
  nothing_sent.attempted = false;
  EXPECT_EQ(Post(nothing_sent).body, "sent");
  // Nothing was sent: the same request id runs afresh.
  Scripted sent;
  EXPECT_EQ(Post(sent).body, "sent");
  EXPECT_EQ(sent.runs, 1);
  Scripted repeat;
  const Writer replay = Post(repeat);
  EXPECT_EQ(repeat.runs, 0);
  EXPECT_EQ(replay.body, "kept");
  EXPECT_EQ(slots_, 0);
  const auto audits = Audits();
  // Two audits come from the runs and one from the replay, so index 2 is the repeat.
  ASSERT_EQ(audits.size(), 3U);
  // Matches both members as one string because Audit appends "replayed" directly after the flow's
  // outcome.
  EXPECT_NE(audits[2].find("\"outcome\":\"kept\",\"replayed\":true"), std::string::npos);
}

TEST_F(RunTest, CrashKeepsUnknownAndAnswersResultUnknownOnce) {
  struct Case {
    const char* name;
    bool execute_throws;
    int complete_throws;
    bool write_throws;
    int want_headers;  // answers begun
    bool want_crash_answer;
  };
  // In the first three rows nothing has been written when the throw comes, so the 502 is the only
  // answer. In the last the record is already settled and the header is out, so the crash path
  // returns without a second answer.
  const Case cases[] = {
      {"execution throws", true, 0, false, 1, true},
      {"keeping the answer throws", false, 1, false, 1, true},
      {"keeping throws twice", false, 2, false, 1, true},
      {"writing throws after it began", false, 0, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Complete uses the count up as it throws, so each row sets it anew.
    records_.throw_on_complete = c.complete_throws;
    Scripted flow;
    flow.throws = c.execute_throws;
    // Each case under its own key.
    const std::string key = c.name;
    Writer w;
    w.throw_on_write = c.write_throws;
    const Admission admission{
        .take = [this] { return ++slots_ > 0; }, .give = [this] { --slots_; }, .tenant = {}};
    Once(endpoint_, flow, w, ctx_, key, "d", admission);
    EXPECT_EQ(slots_, 0) << "the slot is given back whatever threw";
    EXPECT_EQ(w.headers, c.want_headers);
    if (c.want_crash_answer) {
      EXPECT_EQ(w.status, 502);
      EXPECT_EQ(w.body, R"({"data":{"accepted":false},"error":"RESULT_UNKNOWN"})");
    }
    // Never run twice: a retry is answered from the record, or told it is still running
    // when even "unknown" could not be kept.
    Scripted retry;
    Writer again;
    Once(endpoint_, retry, again, ctx_, key, "d", admission);
    EXPECT_EQ(retry.runs, 0);
    // Both attempts to keep failed, so the record is still pending with its owner not yet lost:
    // 409, in progress.
    if (c.complete_throws == 2) {
      EXPECT_EQ(again.status, 409);
    } else if (c.complete_throws == 1 || c.execute_throws) {
      // The crash path stored what Unknown gave, and the retry gets that back as an ordinary
      // replay.
      EXPECT_EQ(again.status, 299);
      EXPECT_EQ(again.body, "unknown");
    } else {
      // The answer was kept before writing began, so a broken connection loses nothing for the
      // retry.
      EXPECT_EQ(again.body, "kept");
    }
  }
}

TEST_F(RunTest, RefusalsSayWhyAndAuditsCarryTheTrace) {
  // ctx_ shares these notes, and Audit reads the trace from them, so it has to be set before the
  // first request.
  notes_->SetTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  Scripted first;
  Post(first);
  Scripted other;
  Writer conflict;
  const Admission none{};
  Once(endpoint_, other, conflict, ctx_, "k", "another digest", none);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"error":"C"})");
  bool noted = false;
  // The first run gives an empty reason, which Once does not note, so a reason found here comes
  // from the conflict.
  for (const auto& [name, value] : notes_->Read().fields) {
    if (name == "reason") noted = value == "idempotency conflict";
  }
  EXPECT_TRUE(noted);
  const auto audits = Audits();
  // Refusals write no audit record, so the only one belongs to the first request.
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_NE(audits[0].find(R"("trace_id":"0af7651916cd43dd8448eb211c80319c")"), std::string::npos)
      << audits[0];
}

// Each repeat is counted under its own event and its endpoint's store, and a request refused
// for want of a record against its endpoint's gate. The counts differ from each other, so
// labels swapped between two of them show.
TEST_F(RunTest, RepeatsAndRefusalsAreCountedUnderTheirOwnLabels) {
  endpoint_.store = metrics::Store::kVoiceManagement;
  endpoint_.gate = metrics::Gate::kVoiceManagement;
  // The counters are not reset between tests, so only the differences from this snapshot are
  // compared.
  const std::string before = metrics::Render();
  const Admission none{};
  Scripted first;
  first.during = [&] {
    Scripted repeat;
    Writer running;
    // Sent from inside the first run, while its record is pending; after that run has returned the
    // same request would be a replay.
    Once(endpoint_, repeat, running, ctx_, "k", "d", none);
    EXPECT_EQ(running.status, 409);
  };
  Post(first);
  for (int i = 0; i < 3; ++i) {
    Scripted repeat;
    EXPECT_EQ(Post(repeat).body, "kept");
  }
  for (int i = 0; i < 2; ++i) {
    Scripted other;
    Writer conflict;
    Once(endpoint_, other, conflict, ctx_, "k", "another digest", none);
    EXPECT_EQ(conflict.body, R"({"error":"C"})");
  }
  // Refuses every slot. Under a new key there is no record to answer from, so each such request
  // ends as full.
  const Admission no_slot{.take = [] { return false; }, .give = {}, .tenant = {}};
  for (int i = 0; i < 4; ++i) {
    Scripted refused;
    Writer full;
    Once(endpoint_, refused, full, ctx_, "new-" + std::to_string(i), "d", no_slot);
    EXPECT_EQ(full.status, 429);
    EXPECT_EQ(refused.runs, 0);
  }
  auto event = [](const char* name, const char* store) {
    return std::string("kavel_idempotency_events_total{event=\"") + name + "\",store=\"" + store +
           "\"}";
  };
  // The differences of 3, 2, 1 and 4 match the requests made above, and the zeros for "voice" show
  // that nothing was counted under the fixture's default labels. An empty string means no
  // mismatch.
  EXPECT_EQ(testsupport::MetricDeltaMismatches(
                before, metrics::Render(),
                {
                    {event("replay", "voice_management"), 3},
                    {event("conflict", "voice_management"), 2},
                    {event("in_progress", "voice_management"), 1},
                    {event("replay", "voice"), 0},
                    {event("conflict", "voice"), 0},
                    {R"(kavel_gate_refusals_total{gate="voice_management"})", 4},
                    {R"(kavel_gate_refusals_total{gate="voice"})", 0},
                }),
            "");
}

TEST(TraceIDTest, TakesTheSecondFieldOfAWellFormedValueOnly) {
  EXPECT_EQ(TraceID("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"),
            "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(TraceID(""), "");
  // Only lowercase hex is accepted, so the same id in capitals gives nothing.
  EXPECT_EQ(TraceID("00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01"), "");
  // Without the last field the value has 52 characters instead of 55 and fails on length, before
  // index 52 is read.
  EXPECT_EQ(TraceID("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331"), "");
  // The length is right here, but index 2 holds an underscore instead of a dash.
  EXPECT_EQ(TraceID("00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"), "");
}

}  // namespace
}  // namespace kavel::platform::idempotency::run
