#pragma once

// One idempotent request from its record to its answer, the same for every endpoint that
// makes an outside party act once per caller request id: begin the record, answer a repeat,
// a conflict or a request still running, execute, keep the answer, give the operation slot
// back, count it and write its audit record. An endpoint gives only its execution and how
// its answers read.
//
// The rules it keeps:
//   - nothing sent, nothing kept: an execution that reached no platform drops its record,
//     so a retry with the same request id executes afresh;
//   - once something may have been sent, never twice: the answer is kept and replayed, and
//     a crash keeps "unknown" (the caller gets 502 "RESULT_UNKNOWN");
//   - one answer per request: once writing has begun, nothing else is started.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/idempotency/idempotency.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/web/response.h"

namespace kavel::platform::idempotency::run {

// The endpoint's own words for the idempotency step's refusals (all 409 but `full`, 429).
// An unreachable store is 503 "SOURCE_NOT_READY" everywhere.
struct Refusals {
  std::string_view conflict;
  std::string_view in_progress;
  std::string_view full;
};

// What stays the same for every request of one endpoint.
struct Endpoint {
  RecordStore* records = nullptr;
  httpjson::Framing framing;
  Refusals refusals;
  metrics::Store store = metrics::Store::kVoice;
  metrics::Gate gate = metrics::Gate::kVoice;
  std::string_view audit_message;  // the audit record's message, e.g. "voice action"
};

// An answer together with what its audit record says of its outcome.
struct Settled {
  Answer answer;
  std::vector<logx::Attr> outcome;
};

// What an execution came to.
struct Executed {
  // False when no platform was asked to act: the record is dropped instead of kept.
  bool attempted = true;
  Answer sent;  // written to the caller
  Answer kept;  // replayed to repeats; ignored when nothing was attempted
  // Why it failed, a short fixed text for the access line; empty when it did not.
  std::string_view reason;
};

// The endpoint's half of one request.
class Flow {
 public:
  virtual ~Flow() = default;
  // Who asked for what: the leading members of every audit record of this request.
  virtual std::vector<logx::Attr> Who() const = 0;
  // Runs the request once. May throw: that is the crash rule's business.
  virtual Executed Execute(const core::Context& ctx) = 0;
  // The audit outcome of what Execute just returned; asked only when audit records are
  // written at all.
  virtual std::vector<logx::Attr> Outcome() const = 0;
  // The audit outcome of a remembered answer, read back from its bytes.
  virtual std::vector<logx::Attr> OutcomeOf(const Answer& kept) const = 0;
  // What is remembered when the outcome is unknown (a crash after the record was begun, or a
  // shared record whose owner went away), and the audit outcome that goes with it.
  virtual Settled Unknown() const = 0;
};

// The answer of a crash: 502 {"data":{"accepted":false},"error":"RESULT_UNKNOWN"}, framed.
Answer CrashAnswer(const httpjson::Framing& framing);

// Runs `flow` once under `key` (digest: the request's), writing exactly one answer to `w`.
// `ctx` is the request's: its notes get the reason of any refusal, its trace goes into the
// audit record. The admission's slot, when it takes one, is given back however the run ends.
void Once(const Endpoint& endpoint, Flow& flow, web::ResponseWriter& w, const core::Context& ctx,
          std::string_view key, std::string_view digest, const Admission& admission);

// The trace id of a W3C "traceparent" value (its second field), or empty when the value is
// not one.
std::string TraceID(std::string_view traceparent);

}  // namespace kavel::platform::idempotency::run
