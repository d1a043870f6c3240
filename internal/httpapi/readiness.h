#pragma once

// Every module's readiness, asked in turn by "GET /readyz" and by a background check, so that
// kavel_module_ready and the "ready"/"not ready" lines follow the modules with or without a
// prober.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/platform/module.h"

namespace kavel::httpapi {

// Each module's own time to answer, within whatever is left of the caller's context.
inline constexpr std::chrono::seconds kReadyTimeout{1};

class Readiness {
 public:
  explicit Readiness(platform::ModuleList modules);

  // Of one check: all ready, or the first module in list order that is not and why.
  struct Report {
    bool ready = true;
    std::string module;
    std::string reason;
  };

  // Asks every module, a failing one not stopping the others (each has its own kReadyTimeout),
  // sets each module's gauge and logs each change once. Safe from several threads at once.
  Report Check(const core::Context& ctx) const;

  std::size_t size() const { return modules_.size(); }

 private:
  static constexpr int kUnknown = 0, kReady = 1, kNotReady = 2;

  const platform::ModuleList modules_;
  // Each module's last answer, so a change is logged once, not at every check.
  mutable std::vector<std::atomic<int>> states_;
};

}  // namespace kavel::httpapi
