#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/httpapi/server.h"
#include "internal/platform/module.h"

namespace kavel::app {

// The HTTP front Run serves, built from the configuration; --check-config builds it too.
core::Result<httpapi::Server> BuildFront(const config::Config& cfg,
                                         const platform::ModuleList& modules);

// Resolves and binds the listen address as Run would, then releases it: what --check-config
// asks of the address. The error reads as Run's bind failure does, less "serve http: ".
core::Error TryListen(const config::Config& cfg);

// The modules' names, comma-separated, in list order.
std::string ModuleNames(const platform::ModuleList& modules);

// The runner: serves the HTTP front built from the configuration and the modules until
// the run context ends, then shuts down within cfg.ShutdownTimeout.
struct App {
  const config::Config cfg;
  const platform::ModuleList modules;

  // Called once. A serving failure is "serve http: " plus its cause; a stop is success when
  // every request in progress finished within the shutdown time, else the deadline error.
  core::Error Run(const core::Context& ctx) const;
};

}  // namespace kavel::app
