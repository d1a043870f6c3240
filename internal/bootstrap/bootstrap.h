#pragma once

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

}  // namespace kavel::bootstrap
