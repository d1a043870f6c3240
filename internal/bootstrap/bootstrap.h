#pragma once

#include "internal/bootstrap/auth.h"
#include "internal/config/config.h"
#include "internal/core/result.h"
#include "internal/platform/module.h"

namespace kavel::bootstrap {

// The ordered module list the configuration calls for: "voice-management" (when on),
// "voice-ingress" (always; without resolver or device handler when voice is off) and "voice"
// (when voice is on). Every object of the graph is built here, once, and shared by all
// requests: one client per platform, one backend client and one backend identity, and with
// IDEMPOTENCY_REDIS_URL one shared record store per module. Nothing is sent anywhere while
// building. The error is the first constructor failure, unchanged.
core::Result<platform::ModuleList> Modules(const config::Config& cfg);

// The AliGenie replay guard the configuration calls for: ALIGENIE_MAX_CLOCK_SKEW's window and,
// within it, the request ids seen for two skews, shared through Redis with
// IDEMPOTENCY_REDIS_URL (or its Sentinels), else kept in this process. A zero skew gives the
// guard that checks nothing.
core::Result<AliReplayGuard> AliGuard(const config::Config& cfg);

}  // namespace kavel::bootstrap
