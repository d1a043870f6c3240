#pragma once

// Process-wide Prometheus counters and histograms. Every label takes its value from a
// closed list below, never from a request, so the number of series is fixed at start; the
// registry and every series are built once, on first use, and counting is one atomic add.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kavel::platform::metrics {

// Which part of the front a request reached, by its path.
enum class Route {
  kProbe,             // /healthz, /readyz
  kListing,           // /internal/modules, /internal/migration/...
  kDashboard,         // /dashboard, /internal/dashboard/...
  kMetrics,           // /metrics
  kVoiceAction,       // /internal/api/v1/voice/... but the eligibility check
  kVoiceEligibility,  // /internal/api/v1/voice/eligibility
  kVoiceManagement,   // /internal/api/v1/voice-management/...
  kIngress,           // everything else: the legacy routes and unknown paths
};
Route RouteOf(std::string_view path);

// A finished request with its first status (0 when nothing was written) and handling time.
void CountRequest(Route route, int status, std::chrono::nanoseconds elapsed);

// The status a request is counted and logged with when its caller hung up before the answer
// was written (nginx's "client closed request"); no handler answers it. Its status class is
// "499" of its own, so a caller that went away is neither a client error nor a server error.
inline constexpr int kClientClosed = 499;

// Where a request was refused for want of a slot or a record.
enum class Gate { kFront, kVoice, kVoiceManagement };
void CountGateRefusal(Gate gate);

// Platforms as the ingress tells them apart by legacy route.
enum class IngressPlatform { kDuerOS, kAliGenie, kTCL, kLegacy, kUnknown };
// `code` is the ingress answer's code, "HANDLED" for a request passed to the device handler
// or "NOT_FOUND" for an unknown path; any other text is counted as "OTHER".
void CountIngress(IngressPlatform platform, std::string_view code);

// One speaker's outcome; `provider` and `outcome` outside their lists count as "other".
void CountDelivery(std::string_view provider, std::string_view outcome);

// Outside parties called.
enum class Target {
  kOther,
  kKAVEL,        // the backend's external API
  kKAVELHealth,  // the dashboard's probe of the backend's health URL
  kManagement,   // the hotel management backend
  kXiaodu,
  kTCL,
  kTmall,
};
// The target's label value ("kavel", "xiaodu", ...), as logs name it too.
std::string_view TargetName(Target target);
// One outbound exchange: its answer status, or 0 when none arrived. A 2xx answer also sets
// the target's last-success time, which shows a target nobody calls any more.
void CountCall(Target target, int status, std::chrono::nanoseconds elapsed);

enum class Idempotency { kReplay, kConflict, kInProgress };
enum class Store { kVoice, kVoiceManagement };
void CountIdempotency(Store store, Idempotency event);

// Requests past the front's gate and not yet finished: +1 when one starts, -1 when it ends.
void AddInFlight(int delta);

// The build's version and revision, shown as the labels of a gauge fixed at 1. Both are
// constants of the build, so the series stays one.
void SetBuildInfo(std::string_view version, std::string_view revision);

// The last readiness check's answer for one module. `module` is a module's name, a closed
// list fixed at start.
void SetModuleReady(std::string_view module, bool ready);

// A call to a shared record store that could not be made or got no usable answer.
void CountStoreUnavailable();

// The deepest a coroutine's stack has been seen to go, in bytes; only ever raised.
void SetCoroutineStackHighWater(std::size_t bytes);

// Content type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
// Every family in the Prometheus text exposition format, with the process's own figures
// (CPU seconds, resident and virtual memory, open and allowed descriptors, start time) under
// the usual process_ names.
std::string Render();

}  // namespace kavel::platform::metrics
