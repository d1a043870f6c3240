#pragma once

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/platform/module.h"

namespace kavel::app {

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
