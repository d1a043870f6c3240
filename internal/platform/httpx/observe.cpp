/*
 * Turns the outcome of one outbound call into a failure kind, then into log lines and a note on
 * the request. ObserveCall classifies the exchange, writes the DEBUG line when that level is on
 * and passes the failure to Report, which ReportUndecodable also calls directly. Report notes each
 * upstream failure on the request, then asks one process-wide FailureCounter whether a WARN line
 * is due, so notes are not rate-limited but lines are. The counter's map is the state shared
 * between calls, and its mutex guards it.
 */
#include "internal/platform/httpx/observe.h"

#include <boost/url/parse.hpp>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/platform/logx/logx.h"

namespace kavel::platform::httpx {
namespace {

using Kind = Failure::Kind;

// Only the text is lowered, so the words passed in must already be lower case or they can never
// match.
bool Mentions(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string lower = core::ascii::ToLower(text);
  for (std::string_view w : words) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// A transport failure by its message: the transport's own words after ours.
Kind TransportKind(std::string_view message) {
  // The first match wins, so the order is part of the result: "SSL handshake timed out" is a
  // timeout, not a TLS failure.
  if (Mentions(message, {"timed out", "timeout"})) return Kind::kTimeout;
  if (Mentions(message, {"ssl", "tls", "certificate", "handshake"})) return Kind::kTLS;
  if (Mentions(message, {"resolve", "host not found", "name or service not known"})) {
    return Kind::kUnresolved;
  }
  if (Mentions(message, {"couldn't connect", "connection refused", "unreachable"})) {
    return Kind::kRefused;
  }
  // "invalid" is a broad word and so is tried last; "invalid certificate" has already been taken
  // as TLS above.
  if (Mentions(message, {"framing", "invalid"})) return Kind::kUndecodable;
  return Kind::kDropped;
}

// The trace id of the request `ctx` serves (the second field of its traceparent), or "".
std::string TraceID(const core::Context& ctx) {
  const core::RequestNotes* notes = ctx.Notes();
  if (notes == nullptr) return {};
  const std::string parent = notes->TraceParent();
  // A traceparent starts with a two-digit version and a dash, then 32 digits of trace id: 3 + 32 =
  // 35. The size check also keeps substr from throwing on a short or empty value.
  return parent.size() >= 35 ? parent.substr(3, 32) : std::string();
}

// The call's route as logged: its own name, else the URL's path without the query.
std::string_view RouteOf(const Request& request) {
  // The view returned here or below points into the request's own strings, so the request must
  // outlive it.
  if (!request.route.empty()) return request.route;
  const auto url = boost::urls::parse_uri(request.url);
  if (!url || url->encoded_path().empty()) return "/";
  return url->encoded_path();
}

FailureCounter& TheFailureCounter() {
  static auto* counter = new FailureCounter();  // never destroyed: calls may end during exit
  return *counter;
}

void Report(const core::Context& ctx, metrics::Target target, const Failure& f,
            std::string_view route) {
  if (!f.Upstream()) return;
  const std::string text = f.Text();
  // Noted before the counter is asked, so a request keeps its reason even when its WARN line is
  // held back.
  if (core::RequestNotes* notes = ctx.Notes()) {
    notes->AddUpstreamFailure(std::string(metrics::TargetName(target)) + " " + text);
  }
  const std::uint64_t count =
      TheFailureCounter().Count(target, f, std::chrono::steady_clock::now());
  if (count == 0) return;
  const std::string trace = TraceID(ctx);
  std::vector<logx::Attr> attrs{logx::Attr("target", metrics::TargetName(target)),
                                logx::Attr("kind", text)};
  if (!route.empty()) attrs.emplace_back("route", route);
  attrs.emplace_back("count", count);
  if (!trace.empty()) attrs.emplace_back("trace_id", trace);
  logx::Default().Log(logx::kLevelWarn, "upstream failing", attrs);
}

}  // namespace

std::uint64_t FailureCounter::Count(metrics::Target target, const Failure& f,
                                    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // A new key starts with a zeroed entry. The status is part of the key, so 502 and 503 from one
  // target are counted and logged apart.
  Entry& e = entries_[Key{target, f.kind, f.status}];
  ++e.unlogged;
  // With the 10 s interval, a first failure at 0 s returns 1, five more at 1 to 5 s return 0, and
  // one at exactly 10 s returns 6. `logged` lets a new entry through without comparing against a
  // time that was never set.
  if (e.logged && now - e.last < kFailureLogInterval) return 0;
  e.logged = true;
  e.last = now;
  return std::exchange(e.unlogged, 0);
}

std::string Failure::Text() const {
  switch (kind) {
    case Kind::kNone:
      return {};
    case Kind::kCanceled:
      return "canceled";
    case Kind::kTimeout:
      return "timeout";
    case Kind::kRefused:
      return "refused connection";
    case Kind::kUnresolved:
      return "name not resolved";
    case Kind::kTLS:
      return "TLS";
    case Kind::kDropped:
      return "connection dropped";
    case Kind::kStatus:
      return "status " + std::to_string(status);
    case Kind::kUndecodable:
      return "undecodable";
  }
  return {};
}

bool FailureStatus(int status) { return status >= 400 && status != 404 && status != 409; }

Failure Classify(const core::Context& ctx, const core::Result<Response>& sent,
                 std::size_t max_body_bytes) {
  if (sent) {
    // The status is looked at before the body, so a 503 whose body also broke off is reported as
    // "status 503".
    if (FailureStatus(sent->status)) return {Kind::kStatus, sent->status};
    if (sent->body_error) {
      // The context is asked before the message, because a read cut short by the caller would
      // otherwise look like a dropped connection. A context error other than cancellation counts
      // as a timeout.
      if (core::Is(ctx.Err(), core::Canceled)) return {Kind::kCanceled};
      if (ctx.Err()) return {Kind::kTimeout};
      return {TransportKind(sent->body_error.Message())};
    }
    // A body of exactly max_body_bytes still passes; one byte more does not.
    if (sent->body.size() > max_body_bytes) return {Kind::kUndecodable};
    return {};
  }
  if (core::Error err = ctx.Err()) {
    return {core::Is(err, core::Canceled) ? Kind::kCanceled : Kind::kTimeout};
  }
  return {TransportKind(sent.error().Message())};
}

void ObserveCall(const core::Context& ctx, metrics::Target target, const Request& request,
                 const core::Result<Response>& sent, std::size_t max_body_bytes,
                 std::chrono::nanoseconds elapsed) {
  const Failure f = Classify(ctx, sent, max_body_bytes);
  const logx::Logger logger = logx::Default();
  const bool debug = logger.Enabled(logx::kLevelDebug);
  // A call that went well says nothing unless DEBUG asks: its route is not worked out either.
  if (!debug && !f.Upstream()) return;
  const std::string_view route = RouteOf(request);
  if (debug) {
    // Status 0 in this line means the exchange gave no response at all.
    std::vector<logx::Attr> attrs{logx::Attr("target", metrics::TargetName(target)),
                                  logx::Attr("method", request.method), logx::Attr("route", route),
                                  logx::Attr("status", sent ? sent->status : 0),
                                  logx::Attr("duration", elapsed)};
    if (f.kind != Kind::kNone) attrs.emplace_back("failure", f.Text());
    if (const std::string trace = TraceID(ctx); !trace.empty())
      attrs.emplace_back("trace_id", trace);
    logger.Log(logx::kLevelDebug, "upstream call", attrs);
  }
  // With DEBUG on, successful and canceled calls get here too; Report drops them itself.
  Report(ctx, target, f, route);
}

void ReportUndecodable(const core::Context& ctx, metrics::Target target) {
  // The empty route leaves that attribute out of the line. Status stays 0, so these failures share
  // a counter entry with the oversized bodies Classify finds for the same target.
  Report(ctx, target, {Kind::kUndecodable}, "");
}

}  // namespace kavel::platform::httpx
