#include "internal/app/app.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/app/trim.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/core/fiber.h"
#include "internal/httpapi/server.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/web/server.h"

namespace kavel::app {

namespace web = platform::web;
namespace logx = platform::logx;

namespace {

// Holds the serving task's one result, so the task never waits for a reader.
class ResultBox {
 public:
  void Put(core::Error err) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(err);
    cv_.NotifyAll();
  }
  // Waits for the result or the end of `ctx`, whichever is first; nullopt for the latter.
  std::optional<core::Error> Wait(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    if (ctx.WaitOn(lock, cv_, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }

 private:
  std::mutex mu_;
  core::fiber::Condition cv_;
  std::optional<core::Error> value_;
};

httpapi::AccessLog AccessMode(config::AccessLog setting) {
  switch (setting) {
    case config::AccessLog::kOff:
      return httpapi::AccessLog::kOff;
    case config::AccessLog::kAll:
      return httpapi::AccessLog::kAll;
    case config::AccessLog::kOn:
      break;
  }
  return httpapi::AccessLog::kOn;
}

}  // namespace

std::string ModuleNames(const platform::ModuleList& modules) {
  std::string names;
  for (const platform::ModulePtr& module : modules) {
    if (!names.empty()) names.push_back(',');
    names += module->Name();
  }
  return names;
}

core::Result<httpapi::Server> BuildFront(const config::Config& cfg,
                                         const platform::ModuleList& modules) {
  static_assert(config::kMaxInternalReserve == httpapi::kGateSlots - 1);
  static_assert(config::kDefaultInternalReserve == httpapi::kDefaultInternalReserve);
  static_assert(config::kDefaultRefusalLinesPerSecond == httpapi::kDefaultRefusalLinesPerSecond);
  return httpapi::NewWithDashboard(
      cfg.AdminToken, modules, cfg.DashboardToken, cfg.KAVELHealthURL,
      httpapi::FrontOptions{
          .access_log = AccessMode(cfg.Access),
          .internal_reserve = static_cast<std::ptrdiff_t>(cfg.GateInternalReserve),
          .refusal_lines_per_second = static_cast<std::uint32_t>(cfg.AccessRefusalsPerSecond)});
}

core::Error TryListen(const config::Config& cfg) {
  web::ServerOptions options;
  options.addr = config::ListenAddress(cfg.HTTPAddr);
  web::Server server(options);
  return server.Listen();
}

core::Error App::Run(const core::Context& ctx) const {
  auto front = BuildFront(cfg, modules);
  if (!front) return front.error();
  const buildinfo::Info build = buildinfo::Get();
  platform::metrics::SetBuildInfo(build.Version, build.Revision);

  web::ServerOptions options;
  // The port by the rule Load checked it with, so every accepted address can be bound.
  options.addr = config::ListenAddress(cfg.HTTPAddr);
  options.handler = front->handler;
  options.runs_inline = front->runs_inline;
  options.io_threads = cfg.EventLoops;
  options.stack_bytes = cfg.HandlerStackBytes;
  options.read_header_timeout = std::chrono::seconds(5);
  options.read_timeout = std::chrono::seconds(30);
  options.write_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(60);
  options.max_header_bytes = 16'384;
  web::Server server(options);

  KeepFreedMemory();
  // Counts finished requests for the trimmer; the record lives as long as the front.
  IdleTrimmer trimmer([dashboard = front->dashboard] {
    return LoadReading{.requests = dashboard->requests.load(std::memory_order_relaxed),
                       .resident_bytes = ResidentBytes()};
  });

  // Readiness followed without a prober: every module, every interval, until the run ends.
  auto [checks_ctx, stop_checks] = core::Context::WithCancel(ctx);
  std::thread checks(
      [&readiness = *front->readiness, checks_ctx = checks_ctx, interval = cfg.ReadinessInterval] {
        do {
          readiness.Check(checks_ctx);
        } while (!checks_ctx.SleepFor(interval));
      });

  ResultBox box;
  std::thread serving([&] {
    // Once bound: a bind failure is the "api server stopped" line, whose error names the
    // address tried.
    if (core::Error err = server.Listen()) {
      box.Put(std::move(err));
      return;
    }
    logx::Info("api listening", logx::Attr("address", cfg.HTTPAddr));
    logx::Info("api started", logx::Attr("version", build.Version),
               logx::Attr("revision", build.Revision), logx::Attr("modules", ModuleNames(modules)),
               logx::Attr("port", server.Port()));
    box.Put(server.Serve());
  });

  core::Error result;
  std::optional<core::Error> served = box.Wait(ctx);
  // No readiness line after the run's last word.
  stop_checks();
  checks.join();
  if (served) {
    if (!core::Is(*served, web::ErrServerClosed))
      result = core::WrapPrefix("serve http: ", *served);
  } else {
    // The run context has ended; the shutdown gets its own, fresh time.
    auto [shutdown_ctx, cancel] =
        core::Context::WithTimeout(core::Context::Background(), cfg.ShutdownTimeout);
    const auto in_flight = front->dashboard->active.load(std::memory_order_relaxed);
    const core::Clock::time_point began = core::Clock::now();
    result = server.Shutdown(shutdown_ctx);
    cancel();
    logx::Info("api stopped", logx::Attr("cause", "stop signal"),
               logx::Attr("in_flight", in_flight),
               logx::Attr("requests", result ? "given up at the shutdown deadline" : "finished"),
               logx::Attr("drain", core::Clock::now() - began));
  }
  // Serve returns as soon as a shutdown begins, so this join does not wait for requests.
  serving.join();
  return result;
}

}  // namespace kavel::app
