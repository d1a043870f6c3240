#include "internal/platform/idempotency/run/run.h"

#include <utility>

#include "internal/core/ascii.h"

namespace kavel::platform::idempotency::run {

namespace {

// Tells whether any part of the answer has been written, so that a crash after that point
// never starts a second one.
class Watched final : public web::ResponseWriter {
 public:
  explicit Watched(web::ResponseWriter& w) : w_(w) {}
  web::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    started_ = true;
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    started_ = true;
    w_.Write(data);
  }
  bool started() const { return started_; }

 private:
  web::ResponseWriter& w_;
  bool started_ = false;
};

// The admission's slot, given back once: as soon as the record is settled, and at the
// latest when the run ends, whatever threw on the way.
class Slot {
 public:
  explicit Slot(const Admission& admission) : give_(&admission.give) {}
  ~Slot() { Give(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  void Give() {
    const std::function<void()>* give = std::exchange(give_, nullptr);
    if (give != nullptr && *give) (*give)();
  }

 private:
  const std::function<void()>* give_;
};

void WriteAnswer(web::ResponseWriter& w, const httpjson::Framing& framing, const Answer& answer) {
  w.Header().Set("Content-Type", framing.content_type);
  w.WriteHeader(answer.status);
  w.Write(answer.body);
}

void Refuse(const Endpoint& e, web::ResponseWriter& w, const core::Context& ctx, int status,
            std::string_view code, std::string_view reason) {
  httpjson::WriteRefusal(ctx, w, status, code, reason, e.framing);
}

// Every audit record of both endpoints is written here: who asked, what came of it, whether
// it was a repeat, and the ids that tie it to the access line and the caller's trace.
// `outcome` is only asked for when the record is written at all.
template <class Outcome>
void Audit(const Endpoint& e, const Flow& flow, web::ResponseWriter& w, const core::Context& ctx,
           const Outcome& outcome_of, bool replayed) {
  const logx::Logger logger = logx::Default();
  if (!logger.Enabled(logx::kLevelInfo)) return;
  std::vector<logx::Attr> outcome = outcome_of();
  std::vector<logx::Attr> attrs = flow.Who();
  attrs.reserve(attrs.size() + outcome.size() + 3);
  for (logx::Attr& a : outcome) attrs.push_back(std::move(a));
  attrs.emplace_back("replayed", replayed);
  attrs.emplace_back("request_id", w.Header().Get("X-Request-ID"));
  if (const core::RequestNotes* notes = ctx.Notes()) {
    if (std::string trace = TraceID(notes->TraceParent()); !trace.empty()) {
      attrs.emplace_back("trace_id", trace);
    }
  }
  logger.Log(logx::kLevelInfo, e.audit_message, attrs);
}

// Not the request's context: the record is settled even when the caller has gone. One the
// store could not keep stays pending there until its owner counts as lost, so retries are
// told the outcome is unknown rather than running again.
void Keep(const Endpoint& e, const Ticket& ticket, Answer answer) {
  core::Result<bool> kept =
      e.records->Complete(core::Context::Background(), ticket, std::move(answer));
  if (!kept) logx::Warn("idempotency record not kept", logx::Err(kept.error()));
}

void Drop(const Endpoint& e, const Ticket& ticket) {
  core::Result<bool> dropped = e.records->Abandon(core::Context::Background(), ticket);
  if (!dropped) logx::Warn("idempotency record not dropped", logx::Err(dropped.error()));
}

// Where a started record stands when something throws.
enum class Settling {
  kRunning,   // executing, or keeping an answer that may have acted
  kDropping,  // nothing was sent: dropping the record
  kSettled,   // kept or dropped
};

void Started(const Endpoint& e, Flow& flow, web::ResponseWriter& w, const core::Context& ctx,
             const Ticket& ticket, const Admission& admission) {
  Slot slot(admission);
  Watched watched(w);
  Settling settling = Settling::kRunning;
  try {
    Executed executed = flow.Execute(ctx);
    if (executed.attempted) {
      Keep(e, ticket, std::move(executed.kept));
    } else {
      settling = Settling::kDropping;
      Drop(e, ticket);
    }
    settling = Settling::kSettled;
    slot.Give();
    if (!executed.reason.empty()) core::Note(ctx, "reason", executed.reason);
    Audit(
        e, flow, w, ctx, [&flow] { return flow.Outcome(); }, false);
    WriteAnswer(watched, e.framing, executed.sent);
  } catch (...) {
    logx::Error("request panic", logx::Attr("request_id", w.Header().Get("X-Request-ID")));
    // Whatever happened may have reached a platform: the record says unknown, so a retry is
    // answered from it instead of acting again. A failure to say so leaves it pending, which
    // never acts again either.
    try {
      if (settling == Settling::kRunning) Keep(e, ticket, flow.Unknown().answer);
      if (settling == Settling::kDropping) Drop(e, ticket);
    } catch (...) {
      logx::Error("idempotency record not settled");
    }
    slot.Give();
    if (watched.started()) return;
    core::Note(ctx, "reason", "result unknown");
    try {
      Audit(
          e, flow, w, ctx, [&flow] { return flow.Unknown().outcome; }, false);
    } catch (...) {
      logx::Error("audit record not written");
    }
    WriteAnswer(w, e.framing, CrashAnswer(e.framing));
  }
}

}  // namespace

Answer CrashAnswer(const httpjson::Framing& framing) {
  std::string body = R"({"data":{"accepted":false},"error":"RESULT_UNKNOWN"})";
  if (framing.trailing_newline) body.push_back('\n');
  return {502, std::move(body)};
}

void Once(const Endpoint& e, Flow& flow, web::ResponseWriter& w, const core::Context& ctx,
          std::string_view key, std::string_view digest, const Admission& admission) {
  core::Result<Begun> begun = e.records->Begin(ctx, key, digest, admission);
  // Without its record a retry could act again: refused before anything is sent.
  if (!begun) return Refuse(e, w, ctx, 503, "SOURCE_NOT_READY", "records unavailable");
  switch (begun->outcome) {
    case Outcome::kConflict:
      metrics::CountIdempotency(e.store, metrics::Idempotency::kConflict);
      return Refuse(e, w, ctx, 409, e.refusals.conflict, "idempotency conflict");
    case Outcome::kInProgress: {
      metrics::CountIdempotency(e.store, metrics::Idempotency::kInProgress);
      if (!begun->owner_lost) {
        return Refuse(e, w, ctx, 409, e.refusals.in_progress, "request in progress");
      }
      // Another instance took the request and went away: it may have acted.
      Settled unknown = flow.Unknown();
      core::Note(ctx, "reason", "owner lost");
      Audit(
          e, flow, w, ctx, [&unknown] { return std::move(unknown.outcome); }, true);
      return WriteAnswer(w, e.framing, unknown.answer);
    }
    case Outcome::kReplay:
      metrics::CountIdempotency(e.store, metrics::Idempotency::kReplay);
      Audit(
          e, flow, w, ctx, [&] { return flow.OutcomeOf(*begun->answer); }, true);
      return WriteAnswer(w, e.framing, *begun->answer);
    case Outcome::kFull:
      metrics::CountGateRefusal(e.gate);
      return Refuse(e, w, ctx, 429, e.refusals.full, "no room for a record");
    case Outcome::kStarted:
      break;
  }
  Started(e, flow, w, ctx, begun->ticket, admission);
}

std::string TraceID(std::string_view traceparent) {
  // "00-" 32 hex "-" 16 hex "-" 2 hex
  constexpr std::size_t kLength = 55;
  if (traceparent.size() != kLength || traceparent[2] != '-' || traceparent[35] != '-' ||
      traceparent[52] != '-') {
    return {};
  }
  const std::string_view id = traceparent.substr(3, 32);
  for (char c : id) {
    if (!core::ascii::IsDigit(c) && (c < 'a' || c > 'f')) return {};
  }
  return std::string(id);
}

}  // namespace kavel::platform::idempotency::run
