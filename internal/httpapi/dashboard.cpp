#include "internal/httpapi/dashboard.h"

#include <malloc.h>

#include <charconv>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/httpjson/bearer.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpx/url.h"
#include "internal/platform/metrics/metrics.h"

// Sanitizer builds replace malloc with their own allocator, which glibc's statistics do not
// see; its own counters stand in there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVEL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVEL_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef KAVEL_SANITIZER_ALLOCATOR
// The sanitizer runtime's own names.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_heap_size();
// NOLINTEND(bugprone-reserved-identifier)
#endif

namespace kavel::httpapi {

namespace web = platform::web;
namespace jsonx = platform::jsonx;
namespace httpx = platform::httpx;
using platform::httpjson::protect;
using platform::httpjson::writeJSON;

namespace {

struct ModuleState {
  std::string name;
  bool ready = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("name", &ModuleState::name),
                           jsonx::Field("ready", &ModuleState::ready));
  }
};

struct Configuration {
  bool business_ready = false;
  bool kavel_probe_configured = false;
  std::string metrics = "process_lifetime_aggregates";
  bool persistent_history = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        jsonx::Field("business_ready", &Configuration::business_ready),
        jsonx::Field("kavel_probe_configured", &Configuration::kavel_probe_configured),
        jsonx::Field("metrics", &Configuration::metrics),
        jsonx::Field("persistent_history", &Configuration::persistent_history));
  }
};

// Members in ascending order of their names, as every document of the front.
struct StatusDocument {
  std::int64_t active = 0;
  double average_ms = 0;
  buildinfo::Info build;
  Configuration configuration;
  std::uint64_t heap_bytes = 0;
  std::uint64_t http_errors = 0;
  std::vector<ModuleState> modules;
  bool ready = true;
  std::uint64_t requests = 0;
  std::uint64_t sys_bytes = 0;
  std::int64_t tasks = 1;
  std::int64_t uptime_seconds = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("active", &StatusDocument::active),
                           jsonx::Field("average_ms", &StatusDocument::average_ms),
                           jsonx::Field("build", &StatusDocument::build),
                           jsonx::Field("configuration", &StatusDocument::configuration),
                           jsonx::Field("heap_bytes", &StatusDocument::heap_bytes),
                           jsonx::Field("http_errors", &StatusDocument::http_errors),
                           jsonx::Field("modules", &StatusDocument::modules),
                           jsonx::Field("ready", &StatusDocument::ready),
                           jsonx::Field("requests", &StatusDocument::requests),
                           jsonx::Field("sys_bytes", &StatusDocument::sys_bytes),
                           jsonx::Field("tasks", &StatusDocument::tasks),
                           jsonx::Field("uptime_seconds", &StatusDocument::uptime_seconds));
  }
};

struct ProbeAnswer {
  bool business_verified = false;
  std::int64_t elapsed_ms = 0;
  bool http_ok = false;
  int http_status = 0;
  bool reachable = true;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("business_verified", &ProbeAnswer::business_verified),
                           jsonx::Field("elapsed_ms", &ProbeAnswer::elapsed_ms),
                           jsonx::Field("http_ok", &ProbeAnswer::http_ok),
                           jsonx::Field("http_status", &ProbeAnswer::http_status),
                           jsonx::Field("reachable", &ProbeAnswer::reachable));
  }
};

void WriteProbeStatus(web::ResponseWriter& w, int code, std::string status) {
  writeJSON(w, code, std::map<std::string, std::string>{{"status", std::move(status)}});
}

std::optional<httpx::Client> NewProbeClient() {
  auto client = httpx::Client::New(
      {.timeout = kProbeTimeout, .target = platform::metrics::Target::kKAVELHealth});
  if (!client) return std::nullopt;
  return std::move(client).value();
}

// Thread count of this process from the kernel's own bookkeeping; 1 when it cannot be read,
// since the thread reading it exists.
std::int64_t CountThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Threads:")) continue;
    std::string_view rest = std::string_view(line).substr(8);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    return ec == std::errc() && n > 0 ? n : 1;
  }
  return 1;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
#ifdef KAVEL_SANITIZER_ALLOCATOR
  // Live bytes handed out, and everything the sanitizer's allocator has mapped.
  figures.heap_bytes = __sanitizer_get_current_allocated_bytes();
  figures.sys_bytes = __sanitizer_get_heap_size();
#else
  // glibc's allocator, summed over all its arenas. uordblks counts the bytes of allocated
  // chunks in the arenas; allocations above the mmap threshold live outside the arenas in
  // chunks of their own, counted by hblkhd, and are just as live, so both make the heap.
  // arena is what the arenas took from the kernel (brk and the thread arenas' mappings),
  // so arena + hblkhd is all the allocator holds from the operating system.
  const struct mallinfo2 info = mallinfo2();
  figures.heap_bytes = info.uordblks + info.hblkhd;
  figures.sys_bytes = info.arena + info.hblkhd;
#endif
  figures.tasks = CountThreads();
  return figures;
}

SampledFigures::SampledFigures(core::Duration max_age, Reader read, Now now)
    : max_age_(max_age), read_(std::move(read)), now_(std::move(now)) {}

ProcessFigures SampledFigures::Get() {
  std::unique_lock reading(reading_, std::defer_lock);
  {
    std::lock_guard lock(mu_);
    if (last_ && (now_() - last_at_ < max_age_ || !reading.try_lock())) return *last_;
  }
  if (!reading.owns_lock()) {
    reading.lock();
    // Whoever held it may have just taken the reading this caller came for.
    std::lock_guard lock(mu_);
    if (last_ && now_() - last_at_ < max_age_) return *last_;
  }
  const ProcessFigures figures = read_();
  std::lock_guard lock(mu_);
  last_ = figures;
  last_at_ = now_();
  return figures;
}

Dashboard::Dashboard(std::string token, std::string health_url, platform::ModuleList modules)
    : token(std::move(token)),
      healthURL(std::move(health_url)),
      modules(std::move(modules)),
      started(core::Clock::now()),
      client(NewProbeClient()) {}

core::Error Dashboard::Register(web::Router& router) const {
  if (token.empty()) return {};
  core::Error err = router.Handle(
      "GET /dashboard",
      [](web::ResponseWriter& w, web::Request&) {
        web::Header& h = w.Header();
        h.Set("Content-Type", "text/html; charset=utf-8");
        h.Set("Referrer-Policy", "no-referrer");
        h.Set("X-Frame-Options", "DENY");
        w.WriteHeader(200);
        w.Write(DashboardPage());
      },
      web::Router::Waits::kNever);
  if (!err) {
    err = router.Handle(
        "GET /internal/dashboard/status",
        protect(token, [this](web::ResponseWriter& w, web::Request& r) { ServeStatus(w, r); }));
  }
  if (!err) {
    err = router.Handle(
        "POST /internal/dashboard/check-kavel",
        protect(token, [this](web::ResponseWriter& w, web::Request& r) { ServeProbe(w, r); }));
  }
  if (!err) {
    // Scrapers send the dashboard token as a bearer token like the page does.
    err = router.Handle("GET /metrics",
                        protect(token,
                                [](web::ResponseWriter& w, web::Request&) {
                                  const std::string page = platform::metrics::Render();
                                  w.Header().Set("Content-Type", platform::metrics::kContentType);
                                  w.WriteHeader(200);
                                  w.Write(page);
                                }),
                        web::Router::Waits::kNever);
  }
  return err;
}

void Dashboard::ServeStatus(web::ResponseWriter& w, web::Request& r) const {
  StatusDocument doc;
  const ProcessFigures figures = figures_.Get();
  doc.heap_bytes = figures.heap_bytes;
  doc.sys_bytes = figures.sys_bytes;
  doc.tasks = figures.tasks;

  // Every module is asked, even after a failure, so the page can show each one.
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kStatusReadyTimeout);
  for (const platform::ModulePtr& module : modules) {
    const bool ready = !module->Ready(ctx);
    doc.ready = doc.ready && ready;
    doc.modules.push_back({module->Name(), ready});
  }
  cancel();

  doc.active = active.load(std::memory_order_relaxed);
  doc.requests = requests.load(std::memory_order_relaxed);
  doc.http_errors = errors.load(std::memory_order_relaxed);
  const std::uint64_t nanos = totalNanos.load(std::memory_order_relaxed);
  if (doc.requests > 0) {
    doc.average_ms = static_cast<double>(nanos) / static_cast<double>(doc.requests) / 1e6;
  }
  doc.build = buildinfo::Get();
  doc.configuration.business_ready = !modules.empty();
  doc.configuration.kavel_probe_configured = !healthURL.empty();
  doc.uptime_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(core::Clock::now() - started).count();
  writeJSON(w, 200, doc);
}

void Dashboard::ServeProbe(web::ResponseWriter& w, web::Request& r) const {
  if (healthURL.empty()) return WriteProbeStatus(w, 503, "not_configured");
  if (!probe.try_acquire()) return WriteProbeStatus(w, 429, "busy");
  struct Release {
    std::binary_semaphore& slot;
    ~Release() { slot.release(); }
  } release{probe};

  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kProbeTimeout);
  struct Cancel {
    core::CancelFunc& cancel;
    ~Cancel() { cancel(); }
  } cancel_at_end{cancel};

  // Any path the configuration allows is sent, escaped where it holds spaces or non-ASCII text.
  const std::optional<httpx::URL> parsed = httpx::ParseURL(healthURL);
  std::optional<std::string> url = httpx::EscapePath(healthURL);
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Host.empty() ||
      !url) {
    return WriteProbeStatus(w, 503, "invalid_configuration");
  }
  if (!client) return WriteProbeStatus(w, 502, "unreachable");
  // No credentials and no headers of ours: the probe proves only that the URL answers.
  const httpx::Request request{.method = "GET", .url = std::move(*url)};
  const auto start = core::Clock::now();
  core::Result<httpx::Response> sent = client->Send(ctx, request, kProbeReadBytes - 1);
  const auto elapsed = core::Clock::now() - start;
  if (!sent) return WriteProbeStatus(w, 502, "unreachable");

  // Send has read at most kProbeReadBytes and dropped the rest with the connection; stopping
  // at the cap is a complete read, a cut or a timeout before it is not.
  ProbeAnswer answer;
  answer.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  answer.http_status = sent->status;
  answer.http_ok = !sent->body_error && sent->status >= 200 && sent->status <= 299;
  // The probe reads nothing from the body, so a 2xx answer read whole is all there is to judge.
  if (answer.http_ok) sent->lease.Accept();
  writeJSON(w, 200, answer);
}

}  // namespace kavel::httpapi
