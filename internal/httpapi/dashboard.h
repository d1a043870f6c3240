#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/platform/module.h"
#include "internal/platform/web/router.h"

namespace kavel::httpapi {

// The operations dashboard's record. The front creates it whether or not the dashboard is
// switched on, because it carries the request counters the gate keeps.
struct Dashboard {
  Dashboard(std::string token, std::string health_url, platform::ModuleList modules);

  // Adds the dashboard's routes; does nothing when `token` is empty.
  core::Error Register(platform::web::Router& router) const;

  const std::string token;  // empty: dashboard off
  const std::string healthURL;
  const platform::ModuleList modules;
  const core::Clock::time_point started;

  // Process-lifetime counters, each updated on its own without a lock.
  std::atomic<std::uint64_t> requests{0};    // finished, gate refusals included
  std::atomic<std::uint64_t> errors{0};      // status above 399, plus gate refusals
  std::atomic<std::uint64_t> totalNanos{0};  // handling time of admitted requests
  std::atomic<std::int64_t> active{0};       // admitted and not finished
};

}  // namespace kavel::httpapi
