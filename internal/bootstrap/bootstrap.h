#pragma once

#include "internal/config/config.h"
#include "internal/core/result.h"
#include "internal/platform/module.h"

namespace kavel::bootstrap {

// The ordered module list the configuration calls for; every object is built here, once.
// Voice and voice management are not assembled yet: the list is the one of both off, the
// ingress without resolver or device handler.
core::Result<platform::ModuleList> Modules(const config::Config& cfg);

}  // namespace kavel::bootstrap
