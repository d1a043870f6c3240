#pragma once

// The HTTP front: one router with the probes, the internal listings, the dashboard and
// every module's routes, behind a concurrency gate with request counters and a layer that
// stamps each request with an id and security headers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/result.h"
#include "internal/httpapi/dashboard.h"
#include "internal/httpapi/readiness.h"
#include "internal/platform/module.h"
#include "internal/platform/web/response.h"

namespace kavel::httpapi {

// Requests handled at once; the next one is refused, never queued. The liveness probe takes
// none, and the voice platforms' legacy routes may not take the internal callers' reserve.
inline constexpr std::ptrdiff_t kGateSlots = 32;
inline constexpr std::ptrdiff_t kDefaultInternalReserve = kGateSlots / 4;
inline constexpr std::uint32_t kDefaultRefusalLinesPerSecond = 100;
// Reading more of a request body fails.
inline constexpr std::size_t kMaxBodyBytes = 65'536;

// The access log: one "request" line per request, at INFO, after the handler has answered.
enum class AccessLog {
  kOff,
  kOn,   // every request except a probe answered below 400
  kAll,  // every request
};

struct FrontOptions {
  AccessLog access_log = AccessLog::kOn;
  // Gate slots that only routes of their own (the internal API, probes, the dashboard) may
  // take, never the catch-all of the platforms' legacy routes: from 0 to kGateSlots - 1.
  std::ptrdiff_t internal_reserve = kDefaultInternalReserve;
  // Access lines of answers from 400 on written in one second; the rest are counted in an
  // "access lines left out" line. 0: no limit. Successful answers are always written.
  std::uint32_t refusal_lines_per_second = kDefaultRefusalLinesPerSecond;
};

struct Server {
  // The outermost handler, for the HTTP server.
  platform::web::Handler handler;
  // The dashboard record; its counters are kept by `handler`.
  std::shared_ptr<const Dashboard> dashboard;
  // What "GET /readyz" asks; the runner also checks it in the background.
  std::shared_ptr<const Readiness> readiness;
  // The router's patterns, fixed once built; what the API description is checked against.
  std::vector<std::string> routes;
  // The requests whose routes were registered as never waiting (probes, listings, metrics, the
  // page): the HTTP server may run those on its event loops.
  std::function<bool(const platform::web::Request&)> runs_inline;
};

// Fails only with platform::ErrInvalidModule (from platform::Validate), or with the router's
// error when a module registers a malformed or duplicate pattern.
core::Result<Server> NewWithDashboard(std::string admin_token, platform::ModuleList modules,
                                      std::string dashboard_token, std::string health_url,
                                      FrontOptions options = {});

}  // namespace kavel::httpapi
