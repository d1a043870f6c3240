#pragma once

// The operations dashboard: a page for operators and two JSON endpoints behind their own
// bearer token, showing what the process knows about itself and whether the backend's
// health URL answers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/module.h"
#include "internal/platform/web/router.h"

namespace kavel::httpapi {

// Shared by every module's readiness check in the status document.
inline constexpr std::chrono::seconds kStatusReadyTimeout{1};
// The whole connectivity probe, connection to last byte read.
inline constexpr std::chrono::seconds kProbeTimeout{2};
// Answer bytes the probe reads at most; the rest is left unread.
inline constexpr std::size_t kProbeReadBytes = 65'537;

// What the process reports about its own memory and threads.
struct ProcessFigures {
  std::uint64_t heap_bytes = 0;  // live allocations
  std::uint64_t sys_bytes = 0;   // obtained from the operating system by the allocator
  std::int64_t tasks = 1;        // threads of the process, at least 1
};
ProcessFigures ReadProcessFigures();

// How old the status document's process figures may be.
inline constexpr std::chrono::seconds kFiguresMaxAge{1};

// Process figures read at most once per `max_age`, whoever asks. glibc's statistics walk
// every free chunk of every arena under its lock, so once bursts have fragmented the heap a
// reading costs milliseconds and stalls other threads' allocations; pollers of the status
// document must not multiply that. Callers arriving while a reading is under way take the
// previous one instead of waiting, except before the first reading.
class SampledFigures {
 public:
  using Reader = std::function<ProcessFigures()>;
  using Now = std::function<core::Clock::time_point()>;

  explicit SampledFigures(core::Duration max_age = kFiguresMaxAge, Reader read = ReadProcessFigures,
                          Now now = core::Clock::now);

  ProcessFigures Get();

 private:
  const core::Duration max_age_;
  const Reader read_;
  const Now now_;
  std::mutex reading_;  // held for a reading, so only one runs
  std::mutex mu_;       // guards the two below, never held for a reading
  std::optional<ProcessFigures> last_;
  core::Clock::time_point last_at_;
};

// The dashboard's page: one self-contained HTML document in Simplified Chinese.
std::string_view DashboardPage();

// The operations dashboard's record. The front creates it whether or not the dashboard is
// switched on, because it carries the request counters the gate keeps.
struct Dashboard {
  Dashboard(std::string token, std::string health_url, platform::ModuleList modules);

  // Adds "GET /dashboard", "GET /internal/dashboard/status",
  // "POST /internal/dashboard/check-kavel" and "GET /metrics"; does nothing when `token` is
  // empty. The routes refer to this record, which must outlive the router.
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

  // One connectivity probe at a time across all callers; a second is refused, not queued.
  mutable std::binary_semaphore probe{1};
  // The probe's client: 2 s for the whole exchange, redirects not followed. Absent only
  // when the HTTP library could not start, and then every probe is "unreachable".
  const std::optional<platform::httpx::Client> client;

 private:
  mutable SampledFigures figures_;

  void ServeStatus(platform::web::ResponseWriter& w, platform::web::Request& r) const;
  void ServeProbe(platform::web::ResponseWriter& w, platform::web::Request& r) const;
};

}  // namespace kavel::httpapi
