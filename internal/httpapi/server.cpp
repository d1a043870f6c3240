#include "internal/httpapi/server.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/compatibility/compatibility.h"
#include "internal/core/request_notes.h"
#include "internal/httpapi/log_level.h"
#include "internal/httpapi/readiness.h"
#include "internal/httpapi/status_writer.h"
#include "internal/httpapi/trace_context.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpjson/bearer.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::httpapi {

namespace web = platform::web;
namespace jsonx = platform::jsonx;
using platform::httpjson::ErrorBody;
using platform::httpjson::protect;
using platform::httpjson::writeJSON;

namespace {

struct ReadyBody {
  std::size_t enabled_modules = 0;
  std::string service;
  std::string status;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("enabled_modules", &ReadyBody::enabled_modules),
                           jsonx::Field("service", &ReadyBody::service),
                           jsonx::Field("status", &ReadyBody::status));
  }
};

struct ModulesBody {
  std::vector<std::string> enabled;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("enabled", &ModulesBody::enabled));
  }
};

struct PanicBody {
  std::string error;
  std::string request_id;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("error", &PanicBody::error),
                           jsonx::Field("request_id", &PanicBody::request_id));
  }
};

using StringMap = std::map<std::string, std::string>;

namespace logx = platform::logx;

// One draw from the random source per request: the request id (16 bytes), our span id
// (8 bytes) and a trace id for a request that brings none (16 bytes), as lower-case hex;
// empty when the random source fails.
struct RequestIDs {
  std::string hex;
  std::string_view request_id() const { return std::string_view(hex).substr(0, 32); }
  std::string_view span_id() const { return std::string_view(hex).substr(32, 16); }
  std::string_view new_trace_id() const { return std::string_view(hex).substr(48, 32); }
};
RequestIDs NewRequestIDs() { return {platform::crypto::RandomHex(40).value_or(std::string())}; }

// The method as logged: one of the usual ones, never the caller's own text.
std::string_view MethodName(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"};
  for (std::string_view m : kMethods) {
    if (m == method) return m;
  }
  return "OTHER";
}

// The path of a router pattern ("GET /healthz" -> "/healthz"), or what the router did instead
// of calling a handler; never the request's own path. Points into `m`.
std::string_view RouteName(const web::Router::Match& m) {
  switch (m.kind) {
    case web::Router::Match::Kind::kHandler: {
      const std::string_view pattern = m.pattern;
      const std::size_t space = pattern.find(' ');
      return space == std::string_view::npos ? pattern : pattern.substr(space + 1);
    }
    case web::Router::Match::Kind::kRedirect:
      return "(redirect)";
    case web::Router::Match::Kind::kMethodNotAllowed:
      return "(method not allowed)";
    case web::Router::Match::Kind::kNotFound:
      return "(not found)";
  }
  return "(not found)";
}

bool IsProbe(std::string_view route) { return route == "/healthz" || route == "/readyz"; }

// Access lines of refused requests (status 400 or more) are written up to a number per second
// of the clock; the rest are counted, and the count is written once that second is over, with
// the next request that ends. A flood of refusals then costs a few lines a second, not one per
// refusal, while every successful answer keeps its line.
class RefusalLines {
 public:
  explicit RefusalLines(std::uint32_t per_second) : per_second_(per_second) {}

  // Whether a refusal ending in `second` gets its line. One shared count per refusal: what a
  // second left out is what it counted past the limit.
  bool Take(std::int64_t second) {
    if (per_second_ == 0) return true;
    Roll(second);
    return seen_.fetch_add(1, std::memory_order_relaxed) < per_second_;
  }

  // Starts `second` if it is later than the current one, writing what the earlier left out.
  void Roll(std::int64_t second) {
    if (per_second_ == 0) return;
    std::int64_t current = second_.load(std::memory_order_relaxed);
    if (second <= current || !second_.compare_exchange_strong(current, second)) return;
    const std::uint64_t seen = seen_.exchange(0, std::memory_order_relaxed);
    if (seen > per_second_) {
      logx::Info("access lines left out", logx::Attr("count", seen - per_second_));
    }
  }

 private:
  const std::uint64_t per_second_;
  std::atomic<std::int64_t> second_{0};
  std::atomic<std::uint64_t> seen_{0};  // refusals that ended in the current second
};

// What the access line of one request says, gathered while it is served.
struct AccessRecord {
  AccessLog mode = AccessLog::kOn;
  std::string_view method;
  std::string_view route;  // into the request's router match
  RequestIDs ids;          // empty until the request is admitted
  std::string trace_id;
  std::int64_t bytes_in = -1;  // -1: not known in advance (chunked)
  std::shared_ptr<core::RequestNotes> notes;
};

// The status a request is logged and counted with: a caller that hung up before its answer was
// written is a hang-up (499), not the answer it never got.
int LoggedStatus(const web::Request& r, const statusWriter& sw) {
  return r.ClientGone() ? platform::metrics::kClientClosed : sw.status();
}

// `end` is when the request was answered, `elapsed` its handling time, `status` as
// LoggedStatus tells it. A hang-up's line carries that reason, not the answer's (which was only
// the hang-up's consequence).
void WriteAccess(const AccessRecord& a, const statusWriter& sw, int status,
                 core::Clock::time_point end, std::chrono::nanoseconds elapsed,
                 RefusalLines& refusals) {
  const bool client_gone = status == platform::metrics::kClientClosed;
  if (a.mode == AccessLog::kOff) return;
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count();
  if (a.mode == AccessLog::kOn && IsProbe(a.route) && status < 400) {
    refusals.Roll(second);
    return;
  }
  // Decided before the logger is fetched, so a refusal left out costs one shared count.
  if (status >= 400) {
    if (!refusals.Take(second)) return;
  } else {
    refusals.Roll(second);
  }
  const logx::Logger logger = logx::Default();
  if (!logger.Enabled(logx::kLevelInfo)) return;
  core::RequestNotes::Snapshot notes;
  if (a.notes) notes = a.notes->Read();
  std::vector<logx::Attr> attrs;
  attrs.reserve(13 + notes.fields.size());
  if (!a.ids.hex.empty()) attrs.emplace_back("request_id", a.ids.request_id());
  if (!a.trace_id.empty()) attrs.emplace_back("trace_id", a.trace_id);
  // Our own span in the trace: the parent id our calls send.
  if (!a.ids.hex.empty()) attrs.emplace_back("span_id", a.ids.span_id());
  attrs.emplace_back("method", a.method);
  attrs.emplace_back("route", notes.route.empty() ? a.route : std::string_view(notes.route));
  attrs.emplace_back("status", status);
  bool noted_code = false;
  for (const auto& [name, value] : notes.fields) noted_code = noted_code || name == "code";
  if (!noted_code && !client_gone && !sw.code().empty()) attrs.emplace_back("code", sw.code());
  attrs.emplace_back("duration", elapsed);
  if (a.bytes_in >= 0) attrs.emplace_back("bytes_in", a.bytes_in);
  attrs.emplace_back("bytes_out", sw.bytes());
  for (const auto& [name, value] : notes.fields) {
    if (!client_gone || name != "reason") attrs.emplace_back(name, value);
  }
  if (client_gone) attrs.emplace_back("reason", "caller hung up");
  if (notes.calls > 0) {
    attrs.emplace_back("calls", notes.calls);
    attrs.emplace_back("call_time", notes.call_time);
  }
  logger.Log(logx::kLevelInfo, "request", attrs);
}

void Healthz(web::ResponseWriter& w, web::Request&) {
  // Built once: this is the most frequently polled route.
  static const StringMap kHealthy{{"service", "kavel-api"}, {"status", "ok"}};
  writeJSON(w, 200, kHealthy);
}

web::Handler Readyz(std::shared_ptr<const Readiness> readiness) {
  return [readiness = std::move(readiness)](web::ResponseWriter& w, web::Request& r) {
    const Readiness::Report report = readiness->Check(r.Context());
    if (!report.ready) {
      core::Note(r.Context(), "module", report.module);
      core::Note(r.Context(), "reason", report.reason);
      writeJSON(w, 503, StringMap{{"status", "not_ready"}});
      return;
    }
    writeJSON(w, 200, ReadyBody{readiness->size(), "kavel-api", "ok"});
  };
}

// The front's slots. Every request but the liveness probe takes one; the catch-all route of
// the voice platforms cannot take the last `reserve`, so a platform flood (or anyone without a
// credential posing as a platform) leaves internal callers, readiness and the dashboard served.
class Gate {
 public:
  explicit Gate(std::ptrdiff_t reserve) : ingress_limit_(kGateSlots - reserve) {}

  bool TryTake(bool ingress) {
    const std::ptrdiff_t limit = ingress ? ingress_limit_ : kGateSlots;
    std::ptrdiff_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used >= limit) return false;
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed));
    return true;
  }
  void Give() { used_.fetch_sub(1, std::memory_order_release); }

 private:
  const std::ptrdiff_t ingress_limit_;
  std::atomic<std::ptrdiff_t> used_{0};
};

// Everything the handler chain shares; built once, then only the counters change.
struct Front {
  Front(std::shared_ptr<Dashboard> d, FrontOptions o)
      : gate(o.internal_reserve),
        refusals(o.refusal_lines_per_second),
        dashboard(std::move(d)),
        options(o) {}

  Gate gate;
  RefusalLines refusals;
  std::shared_ptr<Dashboard> dashboard;
  FrontOptions options;
  web::Router router;

  void ServeGated(web::ResponseWriter& w, web::Request& r);
  void ServeMeta(web::ResponseWriter& w, web::Request& r, const web::Router::Match& match,
                 AccessRecord& access) const;
};

void Front::ServeGated(web::ResponseWriter& w, web::Request& r) {
  const core::Clock::time_point start = core::Clock::now();
  Dashboard& d = *dashboard;
  const web::Router::Match match = router.Find(r.method, r.path);
  AccessRecord access;
  access.mode = options.access_log;
  access.method = MethodName(r.method);
  access.route = RouteName(match);
  access.bytes_in = r.content_length;
  // The liveness probe answers whatever the load: it waits for nothing, so it needs no slot.
  const bool needs_slot = access.route != "/healthz";
  if (needs_slot && !gate.TryTake(access.route == "/")) {
    d.requests.fetch_add(1, std::memory_order_relaxed);
    d.errors.fetch_add(1, std::memory_order_relaxed);
    statusWriter sw(w);
    writeJSON(sw, 503, ErrorBody{"SERVER_BUSY"});
    platform::metrics::CountGateRefusal(platform::metrics::Gate::kFront);
    platform::metrics::CountRequest(platform::metrics::RouteOf(r.path), 503, {});
    access.notes = std::make_shared<core::RequestNotes>();
    access.notes->Set("reason", "every front slot taken");
    const core::Clock::time_point end = core::Clock::now();
    WriteAccess(access, sw, sw.status(), end,
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - start), refusals);
    return;
  }
  d.active.fetch_add(1, std::memory_order_relaxed);
  platform::metrics::AddInFlight(1);
  statusWriter sw(w);
  // ServeMeta answers a crash of the handler, but its own answer can still throw: the
  // request is counted, logged and its slot given back whichever way ServeMeta ends.
  struct Admitted {
    Front& front;
    const web::Request& request;
    const statusWriter& sw;
    const AccessRecord& access;
    const platform::metrics::Route route;
    const core::Clock::time_point start;
    const bool holds_slot;
    ~Admitted() {
      Dashboard& d = *front.dashboard;
      d.active.fetch_sub(1, std::memory_order_relaxed);
      const core::Clock::time_point end = core::Clock::now();
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
      d.totalNanos.fetch_add(static_cast<std::uint64_t>(elapsed.count()),
                             std::memory_order_relaxed);
      if (sw.status() > 399) d.errors.fetch_add(1, std::memory_order_relaxed);
      d.requests.fetch_add(1, std::memory_order_relaxed);
      const int status = LoggedStatus(request, sw);
      platform::metrics::CountRequest(route, status, elapsed);
      platform::metrics::AddInFlight(-1);
      if (holds_slot) front.gate.Give();
      try {
        WriteAccess(access, sw, status, end, elapsed, front.refusals);
      } catch (...) {
        // A log line that cannot be built must not end the process.
      }
    }
  } admitted{*this, r, sw, access, platform::metrics::RouteOf(r.path), start, needs_slot};
  ServeMeta(sw, r, match, access);
}

void Front::ServeMeta(web::ResponseWriter& w, web::Request& r, const web::Router::Match& match,
                      AccessRecord& access) const {
  access.ids = NewRequestIDs();
  const RequestIDs& ids = access.ids;
  if (ids.hex.empty()) {
    // Without a random source no request can be told apart in the log; refuse rather than
    // hand out a predictable id.
    logx::Error("request id unavailable");
    writeJSON(w, 500, ErrorBody{"INTERNAL_ERROR"});
    return;
  }
  const std::string_view id = ids.request_id();
  // A caller's trace goes on through us; a missing, repeated or malformed traceparent starts
  // a new one, so no caller can make our calls carry text of its own.
  const std::vector<std::string> incoming = r.header.Values("traceparent");
  std::optional<TraceParent> parent;
  if (incoming.size() == 1) parent = ParseTraceParent(incoming.front());
  const bool continued = parent.has_value();
  if (!parent) parent = TraceParent{std::string(ids.new_trace_id()), "01"};
  access.notes = std::make_shared<core::RequestNotes>();
  access.notes->SetTraceParent(FormatTraceParent(parent->trace_id, ids.span_id(), parent->flags));
  // The caller's vendor state belongs to its trace: passed on only when that trace goes on.
  if (continued) {
    std::optional<std::string> state = JoinTraceState(r.header.Values("tracestate"));
    if (state && !state->empty()) access.notes->SetTraceState(std::move(*state));
  }
  access.trace_id = std::move(parent->trace_id);
  r.SetContext(core::Context::WithNotes(r.Context(), access.notes));

  web::Header& h = w.Header();
  h.Set("X-Request-ID", id);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-KAVEL-Service", "api");
  h.Set("Cache-Control", "no-store");
  r.SetBodyLimit(kMaxBodyBytes);
  try {
    if (match.kind == web::Router::Match::Kind::kHandler) {
      (*match.handler)(w, r);
    } else {
      router.ServeHTTP(w, r);
    }
  } catch (...) {
    logx::Error("request panic", logx::Attr("request_id", id));
    access.notes->Set("reason", "handler crashed");
    writeJSON(w, 500, PanicBody{"INTERNAL_ERROR", std::string(id)});
  }
}

}  // namespace

core::Result<Server> NewWithDashboard(std::string admin_token, platform::ModuleList modules,
                                      std::string dashboard_token, std::string health_url,
                                      FrontOptions options) {
  if (core::Error err = platform::Validate(modules)) return err;

  auto dashboard =
      std::make_shared<Dashboard>(std::move(dashboard_token), std::move(health_url), modules);
  auto front = std::make_shared<Front>(dashboard, options);
  web::Router& router = front->router;

  // The probes, listings, metrics and the page answer at once: they run on the event loop.
  constexpr auto kInline = web::Router::Waits::kNever;
  auto readiness = std::make_shared<const Readiness>(modules);
  core::Error err = router.Handle("GET /healthz", Healthz, kInline);
  if (!err) err = router.Handle("GET /readyz", Readyz(readiness));
  if (!err && !admin_token.empty()) {
    std::vector<compatibility::Surface> inventory(compatibility::Inventory().begin(),
                                                  compatibility::Inventory().end());
    err = router.Handle("GET /internal/migration/controllers",
                        protect(admin_token, [inventory = std::move(inventory)](
                                                 web::ResponseWriter& w,
                                                 web::Request&) { writeJSON(w, 200, inventory); }),
                        kInline);
    ModulesBody listing;
    for (const platform::ModulePtr& module : modules) listing.enabled.push_back(module->Name());
    if (!err) {
      err = router.Handle("GET /internal/modules",
                          protect(admin_token, [listing = std::move(listing)](
                                                   web::ResponseWriter& w,
                                                   web::Request&) { writeJSON(w, 200, listing); }),
                          kInline);
    }
    if (!err) {
      err = router.Handle("GET /internal/log-level", protect(admin_token, ReadLogLevel), kInline);
    }
    if (!err) err = router.Handle("PUT /internal/log-level", protect(admin_token, ChangeLogLevel));
  }
  for (const platform::ModulePtr& module : modules) {
    if (err) break;
    err = module->Register(router);
  }
  if (!err) err = dashboard->Register(router);
  if (err) return err;

  Server server;
  server.dashboard = dashboard;
  server.readiness = std::move(readiness);
  server.routes = router.Patterns();
  server.handler = [front](web::ResponseWriter& w, web::Request& r) { front->ServeGated(w, r); };
  // As each route was registered: readiness and the status page ask the modules, so they wait.
  server.runs_inline = [front](const web::Request& r) {
    return front->router.WaitsFor(r.method, r.path) == web::Router::Waits::kNever;
  };
  return server;
}

}  // namespace kavel::httpapi
