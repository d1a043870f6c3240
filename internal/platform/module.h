#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/platform/web/router.h"

namespace kavel::platform {

inline const core::Error ErrInvalidModule = core::Error::New("invalid or duplicate API module");

// One feature of the service, plugged into the HTTP front. Modules are built once at start
// and shared read-only by every request, so all three calls must be safe to make
// concurrently.
class Module {
 public:
  virtual ~Module() = default;

  // Matches ^[a-z][a-z0-9-]{0,31}$ and is unique within the module list.
  virtual std::string Name() const = 0;

  // Success when the module can serve now. Must return by the context's deadline.
  virtual core::Error Ready(const core::Context& ctx) const = 0;

  // Adds the module's routes. Called once, at start; the only error is the router's own
  // (a malformed or duplicate pattern).
  virtual core::Error Register(web::Router& router) const = 0;
};

using ModulePtr = std::shared_ptr<const Module>;
using ModuleList = std::vector<ModulePtr>;

// True when `name` matches ^[a-z][a-z0-9-]{0,31}$.
bool ValidModuleName(const std::string& name);

// ErrInvalidModule when an entry is absent, badly named, or named like an earlier one.
core::Error Validate(const ModuleList& modules);

}  // namespace kavel::platform
