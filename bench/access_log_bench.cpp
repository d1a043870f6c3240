// Cost per request of the access log under a flood of refusals: the front answering a request
// its route refuses (403), with the access log off, limited to the default 100 refusal lines a
// second, and writing every line. The log's sink keeps only the byte count, so the figures are
// the cost of deciding and building a line, not of the stream behind it; with the limit almost
// every line of a flood is left out before it is built. A successful answer always gets its
// line, so it is measured beside them with the limit on.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "internal/httpapi/server.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/module.h"
#include "internal/platform/web/request.h"
#include "internal/platform/web/response.h"
#include "internal/platform/web/router.h"

namespace {

namespace httpapi = kavel::httpapi;
namespace logx = kavel::platform::logx;
namespace web = kavel::platform::web;

class FloodModule : public kavel::platform::Module {
 public:
  std::string Name() const override { return "flood"; }
  kavel::core::Error Ready(const kavel::core::Context&) const override { return {}; }
  kavel::core::Error Register(web::Router& router) const override {
    if (auto err = router.Handle("POST /refused", [](web::ResponseWriter& w, web::Request&) {
          w.Header().Set("Content-Type", "application/json; charset=utf-8");
          w.WriteHeader(403);
          w.Write("{\"error\":\"ROUTE_ACCESS_DENIED\"}\n");
        })) {
      return err;
    }
    return router.Handle("POST /served", [](web::ResponseWriter& w, web::Request&) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(200);
      w.Write("{\"ok\":true}\n");
    });
  }
};

std::atomic<std::uint64_t> logged_bytes{0};
// One front for all threads of a run, as one process has, built by the first thread before
// the timed loop (whose start every thread waits for).
std::optional<httpapi::Server> front;

void Serve(benchmark::State& state, httpapi::AccessLog mode, std::uint32_t per_second,
           const char* target) {
  std::uint64_t bytes_before = 0;
  if (state.thread_index() == 0) {
    logx::SetDefault(logx::Logger(logx::kLevelInfo, [](std::string_view line) {
      logged_bytes.fetch_add(line.size(), std::memory_order_relaxed);
    }));
    auto built = httpapi::NewWithDashboard(
        "", {std::make_shared<FloodModule>()}, "", "",
        httpapi::FrontOptions{.access_log = mode, .refusal_lines_per_second = per_second});
    if (!built) std::abort();
    front.emplace(std::move(*built));
    bytes_before = logged_bytes.load();
  }
  for (auto _ : state) {
    auto r = web::NewRequest("POST", target, "{}");
    web::ResponseRecorder rec;
    front->handler(rec, *r);
    benchmark::DoNotOptimize(rec.code());
  }
  if (state.thread_index() == 0) {
    state.counters["log_bytes_per_request"] =
        benchmark::Counter(static_cast<double>(logged_bytes.load() - bytes_before),
                           benchmark::Counter::kAvgIterations);
  }
}

void BM_RefusedAccessLogOff(benchmark::State& state) {
  Serve(state, httpapi::AccessLog::kOff, 100, "/refused");
}
void BM_RefusedLimitedToDefault(benchmark::State& state) {
  Serve(state, httpapi::AccessLog::kOn, 100, "/refused");
}
void BM_RefusedEveryLine(benchmark::State& state) {
  Serve(state, httpapi::AccessLog::kOn, 0, "/refused");
}
void BM_ServedLimitOn(benchmark::State& state) {
  Serve(state, httpapi::AccessLog::kOn, 100, "/served");
}
BENCHMARK(BM_RefusedAccessLogOff)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RefusedLimitedToDefault)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RefusedEveryLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ServedLimitOn)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
