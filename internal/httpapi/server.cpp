#include "internal/httpapi/server.h"

#include <map>
#include <semaphore>
#include <utility>
#include <vector>

#include "internal/compatibility/compatibility.h"
#include "internal/httpapi/status_writer.h"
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

// 16 random bytes as 32 lower-case hex digits; empty when the random source fails.
std::string NewRequestID() { return platform::crypto::RandomHex(16).value_or(std::string()); }

void Healthz(web::ResponseWriter& w, web::Request&) {
  // Built once: this is the most frequently polled route.
  static const StringMap kHealthy{{"service", "kavel-api"}, {"status", "ok"}};
  writeJSON(w, 200, kHealthy);
}

web::Handler Readyz(platform::ModuleList modules) {
  return [modules = std::move(modules)](web::ResponseWriter& w, web::Request& r) {
    auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kReadyTimeout);
    for (const platform::ModulePtr& module : modules) {
      if (module->Ready(ctx)) {
        cancel();
        writeJSON(w, 503, StringMap{{"status", "not_ready"}});
        return;
      }
    }
    cancel();
    writeJSON(w, 200, ReadyBody{modules.size(), "kavel-api", "ok"});
  };
}

// Everything the handler chain shares; built once, then only the counters change.
struct Front {
  explicit Front(std::shared_ptr<Dashboard> d) : dashboard(std::move(d)) {}

  std::counting_semaphore<kGateSlots> gate{kGateSlots};
  std::shared_ptr<Dashboard> dashboard;
  web::Router router;

  void ServeGated(web::ResponseWriter& w, web::Request& r);
  void ServeMeta(web::ResponseWriter& w, web::Request& r) const;
};

void Front::ServeGated(web::ResponseWriter& w, web::Request& r) {
  Dashboard& d = *dashboard;
  if (!gate.try_acquire()) {
    d.requests.fetch_add(1, std::memory_order_relaxed);
    d.errors.fetch_add(1, std::memory_order_relaxed);
    writeJSON(w, 503, ErrorBody{"SERVER_BUSY"});
    platform::metrics::CountGateRefusal(platform::metrics::Gate::kFront);
    platform::metrics::CountRequest(platform::metrics::RouteOf(r.path), 503, {});
    return;
  }
  d.active.fetch_add(1, std::memory_order_relaxed);
  statusWriter sw(w);
  // ServeMeta answers a crash of the handler, but its own answer can still throw: the
  // request is counted and its slot given back whichever way ServeMeta ends.
  struct Admitted {
    Front& front;
    const statusWriter& sw;
    const platform::metrics::Route route;
    const core::Clock::time_point start = core::Clock::now();
    ~Admitted() {
      Dashboard& d = *front.dashboard;
      d.active.fetch_sub(1, std::memory_order_relaxed);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(core::Clock::now() - start);
      d.totalNanos.fetch_add(static_cast<std::uint64_t>(elapsed.count()),
                             std::memory_order_relaxed);
      if (sw.status() > 399) d.errors.fetch_add(1, std::memory_order_relaxed);
      d.requests.fetch_add(1, std::memory_order_relaxed);
      platform::metrics::CountRequest(route, sw.status(), elapsed);
      front.gate.release();
    }
  } admitted{*this, sw, platform::metrics::RouteOf(r.path)};
  ServeMeta(sw, r);
}

void Front::ServeMeta(web::ResponseWriter& w, web::Request& r) const {
  const std::string id = NewRequestID();
  if (id.empty()) {
    // Without a random source no request can be told apart in the log; refuse rather than
    // hand out a predictable id.
    platform::logx::Error("request id unavailable");
    writeJSON(w, 500, ErrorBody{"INTERNAL_ERROR"});
    return;
  }
  web::Header& h = w.Header();
  h.Set("X-Request-ID", id);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-KAVEL-Service", "api");
  h.Set("Cache-Control", "no-store");
  r.SetBodyLimit(kMaxBodyBytes);
  try {
    router.ServeHTTP(w, r);
  } catch (...) {
    platform::logx::Error("request panic", platform::logx::Attr("request_id", id));
    writeJSON(w, 500, PanicBody{"INTERNAL_ERROR", id});
  }
}

}  // namespace

core::Result<Server> NewWithDashboard(std::string admin_token, platform::ModuleList modules,
                                      std::string dashboard_token, std::string health_url) {
  if (core::Error err = platform::Validate(modules)) return err;

  auto dashboard =
      std::make_shared<Dashboard>(std::move(dashboard_token), std::move(health_url), modules);
  auto front = std::make_shared<Front>(dashboard);
  web::Router& router = front->router;

  core::Error err = router.Handle("GET /healthz", Healthz);
  if (!err) err = router.Handle("GET /readyz", Readyz(modules));
  if (!err && !admin_token.empty()) {
    std::vector<compatibility::Surface> inventory(compatibility::Inventory().begin(),
                                                  compatibility::Inventory().end());
    err = router.Handle("GET /internal/migration/controllers",
                        protect(admin_token, [inventory = std::move(inventory)](
                                                 web::ResponseWriter& w, web::Request&) {
                          writeJSON(w, 200, inventory);
                        }));
    ModulesBody listing;
    for (const platform::ModulePtr& module : modules) listing.enabled.push_back(module->Name());
    if (!err) {
      err = router.Handle("GET /internal/modules",
                          protect(admin_token, [listing = std::move(listing)](
                                                   web::ResponseWriter& w, web::Request&) {
                            writeJSON(w, 200, listing);
                          }));
    }
  }
  for (const platform::ModulePtr& module : modules) {
    if (err) break;
    err = module->Register(router);
  }
  if (!err) err = dashboard->Register(router);
  if (err) return err;

  Server server;
  server.dashboard = dashboard;
  server.routes = router.Patterns();
  server.handler = [front](web::ResponseWriter& w, web::Request& r) { front->ServeGated(w, r); };
  // Routes that neither read a body nor wait for anything outside; readiness and the status
  // page ask the modules, so they wait.
  server.runs_inline = [](const web::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return false;
    return r.path == "/healthz" || r.path == "/metrics" || r.path == "/dashboard" ||
           r.path == "/internal/modules" || r.path == "/internal/migration/controllers";
  };
  return server;
}

}  // namespace kavel::httpapi
