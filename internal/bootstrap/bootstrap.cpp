#include "internal/bootstrap/bootstrap.h"

#include "internal/modules/voice/ingress/ingress.h"

namespace kavel::bootstrap {

core::Result<platform::ModuleList> Modules(const config::Config&) {
  platform::ModuleList modules;
  modules.push_back(modules::voice::ingress::New(nullptr, nullptr));
  return modules;
}

}  // namespace kavel::bootstrap
