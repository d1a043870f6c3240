// kavel-api: the service's entry point.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "internal/app/app.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/logx/logx.h"

namespace {

namespace logx = kavel::platform::logx;
using kavel::core::Context;

// Turns SIGINT and SIGTERM into the end of the run context. The signals stay blocked in
// every thread and are taken here until the process returns from main, so a second one
// during shutdown is absorbed instead of killing the process.
class StopSignals {
 public:
  // Call before any other thread starts, so all of them inherit the blocked mask.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto made = Context::WithCancel(Context::Background());
    ctx_ = made.ctx;
    cancel_ = made.cancel;
    thread_ = std::thread([this] { Loop(); });
  }
  ~StopSignals() {
    done_.store(true);
    thread_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  void Loop() {
    const timespec tick{0, 50'000'000};
    while (!done_.load()) {
      if (sigtimedwait(&set_, nullptr, &tick) > 0) cancel_();
    }
  }

  sigset_t set_;
  Context ctx_ = Context::Background();
  kavel::core::CancelFunc cancel_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::string line = kavel::buildinfo::ToJSON(kavel::buildinfo::Get());
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  auto cfg = kavel::config::Load();
  if (!cfg) {
    logx::WriteConfigFailure(cfg.error().Message());
    return 1;
  }
  logx::SetDefault(logx::Logger(cfg->LogThreshold));
  if (cfg->Voice.Enabled && cfg->Providers.TCLOrigin == kavel::config::kDefaultTCLOrigin) {
    logx::Warn("tcl api origin not configured; tcl calls will fail",
               logx::Attr("variable", "TCL_API_ORIGIN"));
  }

  // libcurl's global set-up is not thread-safe: before any thread exists.
  if (kavel::core::Error err = kavel::platform::httpx::GlobalInit()) {
    logx::Error("configure modules", logx::Err(err));
    return 1;
  }
  StopSignals signals;

  auto modules = kavel::bootstrap::Modules(*cfg);
  if (!modules) {
    logx::Error("configure modules", logx::Err(modules.error()));
    return 1;
  }

  const kavel::app::App app{*cfg, std::move(*modules)};
  if (kavel::core::Error err = app.Run(signals.ctx())) {
    logx::Error("api server stopped", logx::Err(err));
    // A handler that outlived the shutdown deadline may still be running on a detached
    // thread; leave without running destructors under it.
    std::fflush(stdout);
    std::_Exit(1);
  }
  return 0;
}
