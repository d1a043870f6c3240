#include "internal/httpapi/dashboard.h"

#include <utility>

namespace kavel::httpapi {

Dashboard::Dashboard(std::string token, std::string health_url, platform::ModuleList modules)
    : token(std::move(token)),
      healthURL(std::move(health_url)),
      modules(std::move(modules)),
      started(core::Clock::now()) {}

core::Error Dashboard::Register(platform::web::Router&) const {
  if (token.empty()) return {};
  // The page, the status document and the connectivity probe are not served yet.
  return {};
}

}  // namespace kavel::httpapi
