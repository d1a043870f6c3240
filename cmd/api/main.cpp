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
// during shutdown is absorbed instead of killing the process. SIGHUP and SIGUSR1, whose
// default is to end the process at once, are taken too and only logged: settings are read
// once at start, so there is nothing to reload, and neither may cut requests short.
class StopSignals {
 public:
  // Call before any other thread starts, so all of them inherit the blocked mask.
  StopSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set_, sig);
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
      const int sig = sigtimedwait(&set_, nullptr, &tick);
      if (sig == SIGHUP || sig == SIGUSR1) {
        logx::Warn("signal ignored", logx::Attr("signal", sig == SIGHUP ? "SIGHUP" : "SIGUSR1"),
                   logx::Attr("reason", "settings are read once at start; restart to change them"));
      } else if (sig > 0) {
        cancel_();
      }
    }
  }

  sigset_t set_;
  Context ctx_ = Context::Background();
  kavel::core::CancelFunc cancel_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

constexpr std::string_view kUsage = R"(Usage: kavel-api [--version | --check-config | --help]

Serves the voice assistant and management API on HTTP_ADDR until SIGINT or SIGTERM (SIGHUP
and SIGUSR1 are logged and ignored). Every setting comes from the environment, read once at
start; shown with its default (empty: none). Settings marked * are secrets and may instead be
read from the file NAME_FILE names.

  HTTP_ADDR=:8080                 LOG_LEVEL=info
  ACCESS_LOG=on                   SHUTDOWN_TIMEOUT=15s
  READINESS_INTERVAL=5s           EVENT_LOOPS= (one per CPU)
  HANDLER_STACK_KIB=256
  INTERNAL_API_TOKEN= *           DASHBOARD_TOKEN= *
  KAVEL_HEALTH_URL=
  VOICE_ENABLED=false             KAVEL_BASE_URL=
  KAVEL_SERVICE_TOKEN= *          KAVEL_APP_SOURCE=
  XIAODU_APP_ID=                  XIAODU_APP_SECRET= *
  XIAODU_BOT_ID=                  TCL_APP_ID=
  TCL_APP_SECRET= *               TMALL_ACCESS_KEY_ID=
  TMALL_ACCESS_KEY_SECRET= *      TMALL_CALLBACK_APP_NAME=
  TMALL_CALLBACK_APP_KEY= *
  VOICE_MANAGEMENT_ENABLED=false  VOICE_MANAGEMENT_KAVEL_URL=
  XIAODU_API_ORIGIN=https://dueros.baidu.com
  TMALL_API_ENDPOINT=https://openapi.aligenie.com
  TCL_API_ORIGIN=https://tcl-api-origin.invalid
  IDEMPOTENCY_REDIS_URL= *        IDEMPOTENCY_REDIS_SENTINELS= *
  IDEMPOTENCY_REDIS_MASTER=       IDEMPOTENCY_REDIS_MIN_REPLICAS= (1 with Sentinels, else 0)
  VOICE_ACTION_MAX_RECORDS=2048   VOICE_ACTION_HOTEL_SHARE= (half the bound)
  VOICE_ACTION_RETENTION=5m
  VOICE_MANAGEMENT_MAX_RECORDS=128
  VOICE_MANAGEMENT_USER_SHARE= (half the bound)
  VOICE_MANAGEMENT_RETENTION=30m  ALIGENIE_MAX_CLOCK_SKEW=5m
  ACCESS_LOG_REFUSALS_PER_SECOND=100
  GATE_INTERNAL_RESERVE=8

Options:
  --version       print the build information as JSON and exit
  --check-config  check the settings, build the modules and bind the listen address (then
                  release it) without calling out or serving; print the result and exit 0
                  (valid) or 1 (invalid, the reason on standard error)
  --help, -h      print this text and exit

Settings, defaults and messages: docs/configuration.md; probes: docs/probes.md.
)";

int Print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  return std::fflush(to) == 0 ? 0 : 1;
}

// Everything start-up checks, the listen address included, without calling out or serving.
int CheckConfig() {
  auto cfg = kavel::config::Load();
  if (!cfg) {
    Print(stderr, "configuration invalid: " + cfg.error().Message() + "\n");
    return 1;
  }
  logx::SetDefault(logx::Logger(cfg->LogThreshold));
  if (kavel::core::Error err = kavel::platform::httpx::GlobalInit()) {
    Print(stderr, "modules invalid: " + err.Message() + "\n");
    return 1;
  }
  auto modules = kavel::bootstrap::Modules(*cfg);
  if (!modules) {
    Print(stderr, "modules invalid: " + modules.error().Message() + "\n");
    return 1;
  }
  if (auto front = kavel::app::BuildFront(*cfg, *modules); !front) {
    Print(stderr, "http front invalid: " + front.error().Message() + "\n");
    return 1;
  }
  if (kavel::core::Error err = kavel::app::TryListen(*cfg)) {
    Print(stderr, "listen address invalid: " + err.Message() + "\n");
    return 1;
  }
  if (cfg->Voice.Enabled && cfg->Providers.TCLOrigin == kavel::config::kDefaultTCLOrigin) {
    Print(stdout, "warning: TCL_API_ORIGIN not set; TCL calls will fail\n");
  }
  const std::string names = kavel::app::ModuleNames(*modules);
  return Print(stdout, "configuration ok: listen " + kavel::config::ListenAddress(cfg->HTTPAddr) +
                           ", modules " + (names.empty() ? "(none)" : names) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    Print(stderr, "kavel-api: one option at most; see kavel-api --help\n");
    return 2;
  }
  if (argc == 2) {
    const std::string_view arg(argv[1]);
    if (arg == "--version") {
      std::string line = kavel::buildinfo::ToJSON(kavel::buildinfo::Get());
      line.push_back('\n');
      return Print(stdout, line);
    }
    if (arg == "--help" || arg == "-h") return Print(stdout, kUsage);
    if (arg == "--check-config") return CheckConfig();
    Print(stderr, "kavel-api: unknown argument \"" + std::string(arg.substr(0, 64)) +
                      "\"; see kavel-api --help\n");
    return 2;
  }

  auto cfg = kavel::config::Load();
  if (!cfg) {
    logx::WriteConfigFailure(cfg.error().Message());
    return 1;
  }
  // Batched: a line per request must not make each request wait for the stream.
  logx::SetDefault(logx::Logger(cfg->LogThreshold, logx::BatchedStdoutSink()));
  if (cfg->Voice.Enabled && cfg->Providers.TCLOrigin == kavel::config::kDefaultTCLOrigin) {
    logx::Warn("tcl api origin not configured; tcl calls will fail",
               logx::Attr("variable", "TCL_API_ORIGIN"));
  }

  // SIGPIPE is ignored before any thread exists, so no thread ever takes it.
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
    logx::FlushStdout();
    std::fflush(stdout);
    std::_Exit(1);
  }
  return 0;
}
