#include "internal/httpapi/readiness.h"

#include <utility>

#include "internal/clients/kavel/kavel.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::httpapi {

namespace logx = platform::logx;

namespace {

// A readiness failure as the log and the access line tell it: the error's own text (fixed
// words of ours) and, for a refusal by the backend, its status.
std::string ReadinessReason(const core::Error& err) {
  std::string reason = err.Message();
  if (const auto* refused = core::As<clients::kavel::HTTPError>(err)) {
    reason += " (status " + std::to_string(refused->Status) + ")";
  }
  return reason;
}

}  // namespace

Readiness::Readiness(platform::ModuleList modules)
    : modules_(std::move(modules)), states_(modules_.size()) {}

Readiness::Report Readiness::Check(const core::Context& ctx) const {
  Report report;
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    const std::string name = modules_[i]->Name();
    auto [module_ctx, cancel] = core::Context::WithTimeout(ctx, kReadyTimeout);
    const core::Error err = modules_[i]->Ready(module_ctx);
    cancel();
    // Cut short by the caller (a prober gone, the run ending), the answer says nothing of the
    // module: neither the gauge nor the log hears of it.
    if (ctx.Done()) {
      if (report.ready) report = Report{false, name, "check abandoned"};
      continue;
    }
    platform::metrics::SetModuleReady(name, err.ok());
    if (err.ok()) {
      if (states_[i].exchange(kReady) != kReady) logx::Info("ready", logx::Attr("module", name));
      continue;
    }
    const std::string reason = ReadinessReason(err);
    if (states_[i].exchange(kNotReady) != kNotReady) {
      logx::Warn("not ready", logx::Attr("module", name), logx::Attr("reason", reason));
    }
    if (report.ready) report = Report{false, name, reason};
  }
  return report;
}

}  // namespace kavel::httpapi
