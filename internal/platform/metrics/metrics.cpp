/*
 * Counts requests, calls and other events in a prometheus-cpp registry and renders them as
 * Prometheus text. A single Families object, built on first use, registers the metrics and keeps
 * direct pointers to most series, so counting is mostly an array index and an increment. Durations
 * take a longer path: they gather in atomic counters and reach the registry when Render flushes
 * them, which it must do before collecting. Render then adds figures read at that moment, from
 * /proc and from the logger.
 */
#include "internal/platform/metrics/metrics.h"

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/logx/logx.h"

namespace kavel::platform::metrics {

namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// Label values, in the order of their enums; the last entry of a list that ends in "other"
// takes whatever is not listed.
constexpr std::array<std::string_view, 8> kRoutes = {
    "probe",        "listing",           "dashboard",        "metrics",
    "voice_action", "voice_eligibility", "voice_management", "ingress"};
// StatusClass relies on this order: "1xx" to "5xx" sit at status / 100, and "499" and "other" are
// found by counting back from the end.
constexpr std::array<std::string_view, 8> kStatusClasses = {"none", "1xx", "2xx", "3xx",
                                                            "4xx",  "5xx", "499", "other"};
// Indexed by the Gate value without a range check, so the enum and this list have to change
// together.
constexpr std::array<std::string_view, 3> kGates = {"front", "voice", "voice_management"};
constexpr std::array<std::string_view, 5> kPlatforms = {"dueros", "aligenie", "tcl", "legacy",
                                                        "unknown"};
// "OTHER" must stay last, as IndexOr returns the last entry for a code it does not find.
constexpr std::array<std::string_view, 14> kIngressCodes = {
    "HANDLED",
    "NOT_FOUND",
    "METHOD_NOT_ALLOWED",
    "ROUTE_SOURCE_NOT_READY",
    "REQUEST_TOO_LARGE",
    "MQTT_ONLY",
    "ROUTE_ACCESS_DENIED",
    "ROUTE_NOT_FOUND",
    "ROUTE_TIMEOUT",
    "PROTOCOL_UNRESOLVED",
    "MQTT_ROUTE_NOT_IMPLEMENTED",
    "ROUTE_AMBIGUOUS",
    "MQTT_HANDLER_NOT_READY",
    "OTHER",
};
constexpr std::array<std::string_view, 4> kProviders = {"xiaodu", "tcl", "tmall", "other"};
constexpr std::array<std::string_view, 5> kOutcomes = {"accepted", "rejected", "unknown",
                                                       "not_sent", "other"};
// Here "other" comes first: the list is indexed by Target and is not searched with IndexOr, whose
// fallback is the last entry.
constexpr std::array<std::string_view, 7> kTargets = {
    "other", "kavel", "kavel_health", "management", "xiaodu", "tcl", "tmall"};
// CallResult and CountCall rely on the positions: status / 100 is the index, and 2 means "2xx".
constexpr std::array<std::string_view, 6> kCallResults = {"error", "1xx", "2xx",
                                                          "3xx",   "4xx", "5xx"};
constexpr std::array<std::string_view, 2> kStores = {"voice", "voice_management"};
constexpr std::array<std::string_view, 3> kEvents = {"replay", "conflict", "in_progress"};

// Index of `value` in `list`, or of the list's last entry when it is not there.
template <std::size_t N>
std::size_t IndexOr(const std::array<std::string_view, N>& list, std::string_view value) {
  // The match is exact, case included: "xiaodu" in kProviders gives 0, while "Xiaodu" or an empty
  // string gives 3, "other".
  for (std::size_t i = 0; i < N; ++i) {
    if (list[i] == value) return i;
  }
  return N - 1;
}

// Gives the column in kStatusClasses: 0 is "none", 204 gives 2, 503 gives 5, and 42 or 600 gives
// 7, "other". kClientClosed is tested before the division, so that it gets column 6 of its own and
// is not counted under its hundred.
std::size_t StatusClass(int status) {
  if (status == 0) return 0;
  if (status == kClientClosed) return kStatusClasses.size() - 2;
  if (status < 100 || status > 599) return kStatusClasses.size() - 1;
  return static_cast<std::size_t>(status / 100);
}

// 0 "error" when no answer came, else the answer's class.
std::size_t CallResult(int status) {
  // There is no separate class for odd numbers here: 0, negative values and 600 all count as
  // "error".
  if (status < 100 || status > 599) return 0;
  return static_cast<std::size_t>(status / 100);
}

// A histogram series counted with atomic adds and passed on to its prometheus-cpp series
// when the page is rendered: prometheus-cpp's Observe takes a mutex shared by every thread
// counting into the series.
class PendingHistogram {
 public:
  // The bounds must be in ascending order, as the binary search in Observe needs. There is one
  // count more than bounds, for values above the last. bounds_ is declared before counts_, so it
  // is already filled when counts_ takes its size from it.
  PendingHistogram(Histogram* series, Histogram::BucketBoundaries bounds)
      : series_(series), bounds_(std::move(bounds)), counts_(bounds_.size() + 1) {}

  // Bounds are inclusive. With the request buckets, 3 ms and exactly 5 ms both fall into bucket 1
  // (up to 0.005), and 12 s passes the last bound of 10 and falls into bucket 12, +Inf. May be
  // called from many threads at once.
  void Observe(std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The first bucket whose upper bound is at least the value; the last is +Inf.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    // Kept in whole nanoseconds, so that adding many short times loses nothing to rounding. A
    // Flush may fall between the two adds; the time then follows the count into the series at the
    // next Flush.
    nanos_.fetch_add(elapsed.count(), std::memory_order_relaxed);
  }

  // Moves what was counted since the last call into the series.
  void Flush() {
    std::vector<double> increments(counts_.size());
    bool any = false;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      // Reads and clears in one step, so an Observe running alongside is counted in this flush or
      // the next, and is neither lost nor counted twice.
      const std::uint64_t n = counts_[i].exchange(0, std::memory_order_relaxed);
      increments[i] = static_cast<double>(n);
      any = any || n > 0;
    }
    const std::int64_t nanos = nanos_.exchange(0, std::memory_order_relaxed);
    // The sum is tested as well as the counts, because time can be waiting without a count when
    // the last Flush fell between the two adds of an Observe.
    if (!any && nanos == 0) return;
    // Takes one increment for each bucket and the sum in seconds: 1,500,000,000 nanoseconds are
    // passed as 1.5.
    series_->ObserveMultiple(increments, static_cast<double>(nanos) / 1e9);
  }

 private:
  // Not owned: the series belongs to its family in the registry, which has to outlive this object.
  Histogram* series_;
  const Histogram::BucketBoundaries bounds_;
  std::vector<std::atomic<std::uint64_t>> counts_;
  std::atomic<std::int64_t> nanos_{0};
};

std::string S(std::string_view v) { return std::string(v); }

// A counter for every pair of label values, built up front so that every series is on the
// page from the start and counting never takes the family's lock.
class CounterGrid {
 public:
  template <std::size_t A, std::size_t B>
  CounterGrid(prometheus::Family<Counter>& family, std::string_view a_name,
              const std::array<std::string_view, A>& a, std::string_view b_name,
              const std::array<std::string_view, B>& b)
      : columns_(B) {
    // Filled row by row, which is the layout Increment computes with.
    for (std::string_view av : a) {
      for (std::string_view bv : b)
        cells_.push_back(&family.Add({{S(a_name), S(av)}, {S(b_name), S(bv)}}));
    }
  }
  // Route 2 with status class 5 is cell 2 * 8 + 5 = 21. Neither index is checked: a column that is
  // too large would count in a later row, and a row that is too large would read past the cells.
  void Increment(std::size_t row, std::size_t column) {
    cells_[row * columns_ + column]->Increment();
  }

 private:
  std::size_t columns_;
  std::vector<Counter*> cells_;
};

// Adds one series for each value and returns them in list order, so that an enum value finds its
// series by index. The family keeps ownership.
template <class T, std::size_t N>
std::vector<T*> Series(prometheus::Family<T>& family, std::string_view name,
                       const std::array<std::string_view, N>& values) {
  std::vector<T*> out;
  for (std::string_view v : values) out.push_back(&family.Add({{S(name), S(v)}}));
  return out;
}

// The same buckets go to the prometheus-cpp series and to the pending counts, because
// ObserveMultiple needs exactly one increment for each bucket of the series. The objects sit
// behind pointers since an atomic member keeps them from being moved.
template <std::size_t N>
std::vector<std::unique_ptr<PendingHistogram>> Histograms(
    prometheus::Family<Histogram>& family, std::string_view name,
    const std::array<std::string_view, N>& values, const Histogram::BucketBoundaries& buckets) {
  std::vector<std::unique_ptr<PendingHistogram>> out;
  for (std::string_view v : values) {
    out.push_back(
        std::make_unique<PendingHistogram>(&family.Add({{S(name), S(v)}}, buckets), buckets));
  }
  return out;
}

struct Families {
  Families()
      : registry(std::make_shared<prometheus::Registry>()),
        requests(prometheus::BuildCounter()
                     .Name("kavel_http_requests_total")
                     .Help("Requests finished, by route family and status class.")
                     .Register(*registry),
                 "route", kRoutes, "status_class", kStatusClasses),
        request_seconds(Histograms(
            prometheus::BuildHistogram()
                .Name("kavel_http_request_duration_seconds")
                .Help("Handling time of admitted requests.")
                .Register(*registry),
            "route", kRoutes, {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})),
        gate_refusals(Series(prometheus::BuildCounter()
                                 .Name("kavel_gate_refusals_total")
                                 .Help("Requests refused because every slot or record was taken.")
                                 .Register(*registry),
                             "gate", kGates)),
        ingress(prometheus::BuildCounter()
                    .Name("kavel_ingress_outcomes_total")
                    .Help("Voice platform calls on the legacy routes, by platform and answer code.")
                    .Register(*registry),
                "platform", kPlatforms, "code", kIngressCodes),
        deliveries(prometheus::BuildCounter()
                       .Name("kavel_outbound_deliveries_total")
                       .Help("Speaker deliveries of outbound actions, by provider and outcome.")
                       .Register(*registry),
                   "provider", kProviders, "outcome", kOutcomes),
        calls(prometheus::BuildCounter()
                  .Name("kavel_upstream_calls_total")
                  .Help("Calls to outside parties, by target and answer class (error: no answer).")
                  .Register(*registry),
              "target", kTargets, "status_class", kCallResults),
        call_seconds(Histograms(prometheus::BuildHistogram()
                                    .Name("kavel_upstream_call_duration_seconds")
                                    .Help("Time of calls to outside parties, answered or not.")
                                    .Register(*registry),
                                "target", kTargets,
                                {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8})),
        last_success(Series(prometheus::BuildGauge()
                                .Name("kavel_upstream_last_success_timestamp_seconds")
                                .Help("When a call to the target last got a 2xx answer, in seconds "
                                      "since the epoch; 0 until one has.")
                                .Register(*registry),
                            "target", kTargets)),
        idempotency(prometheus::BuildCounter()
                        .Name("kavel_idempotency_events_total")
                        .Help("Repeated request ids: replays, conflicts and repeats in progress.")
                        .Register(*registry),
                    "store", kStores, "event", kEvents),
        in_flight(&prometheus::BuildGauge()
                       .Name("kavel_http_requests_in_flight")
                       .Help("Requests past the front's gate and not yet finished.")
                       .Register(*registry)
                       .Add({})),
        build_info(prometheus::BuildGauge()
                       .Name("kavel_build_info")
                       .Help("Always 1; the labels name the build that is running.")
                       .Register(*registry)),
        module_ready(prometheus::BuildGauge()
                         .Name("kavel_module_ready")
                         .Help("1 when the module's last readiness check passed, else 0.")
                         .Register(*registry)),
        store_unavailable(
            &prometheus::BuildCounter()
                 .Name("kavel_store_unavailable_total")
                 .Help("Calls to the shared record store that failed or were refused while it "
                       "was unreachable.")
                 .Register(*registry)
                 .Add({})),
        stack_high_water(&prometheus::BuildGauge()
                              .Name("kavel_coroutine_stack_high_water_bytes")
                              .Help("The most stack a handler's coroutine has been seen to use, "
                                    "to whole pages.")
                              .Register(*registry)
                              .Add({})) {}

  // Declared first, so it exists when the members below register with it, and it is destroyed
  // after those that point into it.
  std::shared_ptr<prometheus::Registry> registry;
  CounterGrid requests;
  std::vector<std::unique_ptr<PendingHistogram>> request_seconds;
  std::vector<Counter*> gate_refusals;
  CounterGrid ingress;
  CounterGrid deliveries;
  CounterGrid calls;
  std::vector<std::unique_ptr<PendingHistogram>> call_seconds;
  std::vector<Gauge*> last_success;
  CounterGrid idempotency;
  Gauge* in_flight;
  // This family and the next are kept whole, without ready series, because their label values are
  // known only when SetBuildInfo and SetModuleReady are called.
  prometheus::Family<Gauge>& build_info;
  prometheus::Family<Gauge>& module_ready;
  Counter* store_unavailable;
  Gauge* stack_high_water;
  // Guards build_series and the exchange of the old series for the new one.
  std::mutex build_mu;
  Gauge* build_series = nullptr;
  std::mutex render_mu;  // one flush at a time, so counts reach their series in order
};

// The first call builds everything, and C++ makes other threads calling at that moment wait until
// it is done. Later calls only return the reference.
Families& F() {
  static Families families;
  return families;
}

// Wraps a value worked out at render time as a family with one series and no labels. Any type but
// Counter is stored as a gauge, so only Counter and Gauge make sense here.
prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type,
                             double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {metric}};
}

// Seconds since the epoch at which the machine booted, from /proc/stat.
double BootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double value = 0;
      stat >> value;
      return value;
    }
    // Skips the rest of the line, so that the next key read is the first word of a new line.
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  // With no btime line, a start time worked out from this counts from boot instead of from the
  // epoch.
  return 0;
}

std::size_t OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    // Leaves out "." and "..". With descriptors 0, 1 and 2 open, four entries are counted, the
    // fourth being this listing itself, and the result is 3.
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory being read is one of them
}

// The process_ families as Prometheus' own clients name them, read at each scrape.
std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  std::ifstream file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: fields are counted after it.
  const std::size_t close = stat.rfind(')');
  // When the file could not be read there is no parenthesis, and the CPU, memory and start time
  // families are left out of the page instead of being shown as 0.
  if (close != std::string::npos) {
    // Steps over the parenthesis and the space after it: from "12 (my app) S 1" the first field is
    // "S". The last parenthesis is the one searched for, as the name may hold some too.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                               std::istream_iterator<std::string>()};
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() > 21) {
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
      // Both times are in clock ticks: 250 + 50 ticks at 100 a second are 3 seconds.
      const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      out.push_back(One("process_cpu_seconds_total",
                        "Total user and system CPU time spent in seconds.", MetricType::Counter,
                        cpu));
      out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                        MetricType::Gauge, std::stod(f[21]) * page));
      out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        MetricType::Gauge, std::stod(f[20])));
      // Read once, so the start time reported does not shift between scrapes. The process's own
      // start is given in ticks since boot, hence the sum below.
      static const double boot = BootTime();
      out.push_back(One("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                        boot + std::stod(f[19]) / ticks));
    }
  }
  out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                    static_cast<double>(OpenDescriptors())));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // rlim_cur is the soft limit, the one at which opening another descriptor fails.
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                      MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace

// Sorts a path into a small fixed set, so that arbitrary paths cannot add series. Whatever matches
// nothing is kIngress, and that includes near misses of the exact names, such as "/healthz/".
Route RouteOf(std::string_view path) {
  if (path == "/healthz" || path == "/readyz") return Route::kProbe;
  if (path == "/metrics") return Route::kMetrics;
  if (path == "/dashboard" || path.starts_with("/internal/dashboard/")) return Route::kDashboard;
  if (path == "/internal/modules" || path.starts_with("/internal/migration/")) {
    return Route::kListing;
  }
  // Must come before the prefix test below, which matches this path too and would count it as
  // kVoiceAction. The voice-management paths do not match that prefix, since it ends in a slash
  // right after "voice".
  if (path == "/internal/api/v1/voice/eligibility") return Route::kVoiceEligibility;
  if (path.starts_with("/internal/api/v1/voice/")) return Route::kVoiceAction;
  if (path.starts_with("/internal/api/v1/voice-management/")) return Route::kVoiceManagement;
  return Route::kIngress;
}

// The count is in the registry at once, while the duration waits in its PendingHistogram until the
// next Render. The route serves as an unchecked index into both.
void CountRequest(Route route, int status, std::chrono::nanoseconds elapsed) {
  Families& f = F();
  const auto r = static_cast<std::size_t>(route);
  f.requests.Increment(r, StatusClass(status));
  f.request_seconds[r]->Observe(elapsed);
}

void CountGateRefusal(Gate gate) { F().gate_refusals[static_cast<std::size_t>(gate)]->Increment(); }

// The platform is an index and must be in range; the code is free text, and one that is not listed
// counts as "OTHER".
void CountIngress(IngressPlatform platform, std::string_view code) {
  F().ingress.Increment(static_cast<std::size_t>(platform), IndexOr(kIngressCodes, code));
}

// Both strings may hold anything: "tmall" with an unlisted outcome goes to row 2, column 4, which
// is cell 2 * 5 + 4 = 14.
void CountDelivery(std::string_view provider, std::string_view outcome) {
  F().deliveries.Increment(IndexOr(kProviders, provider), IndexOr(kOutcomes, outcome));
}

std::string_view TargetName(Target target) { return kTargets[static_cast<std::size_t>(target)]; }

void CountCall(Target target, int status, std::chrono::nanoseconds elapsed) {
  Families& f = F();
  const auto t = static_cast<std::size_t>(target);
  const auto result = CallResult(status);
  f.calls.Increment(t, result);
  f.call_seconds[t]->Observe(elapsed);
  // 2 is the place of "2xx" in kCallResults. Any other result leaves the earlier time standing, so
  // the gauge shows how long the target has gone without a success.
  if (result == 2) {
    // Wall clock time, because the value is read as seconds since the epoch; a steady clock has no
    // such fixed origin.
    f.last_success[t]->Set(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
}

void CountIdempotency(Store store, Idempotency event) {
  F().idempotency.Increment(static_cast<std::size_t>(store), static_cast<std::size_t>(event));
}

void AddInFlight(int delta) { F().in_flight->Increment(static_cast<double>(delta)); }

void SetBuildInfo(std::string_view version, std::string_view revision) {
  Families& f = F();
  std::lock_guard lock(f.build_mu);
  // The old series goes first, so one build is shown at a time. With unchanged labels the order
  // matters even more: Add would hand back the existing series, and removing it afterwards would
  // leave build_series pointing at nothing.
  if (f.build_series != nullptr) f.build_info.Remove(f.build_series);
  f.build_series = &f.build_info.Add({{"version", S(version)}, {"revision", S(revision)}});
  f.build_series->Set(1);
}

void SetModuleReady(std::string_view module, bool ready) {
  // Add returns the existing series when the labels are already known, so repeated calls update
  // one gauge. Each new module name adds a series that nothing here removes.
  F().module_ready.Add({{"module", S(module)}}).Set(ready ? 1 : 0);
}

void CountStoreUnavailable() { F().store_unavailable->Increment(); }

// Overwrites the gauge without comparing, so the caller has to keep the maximum and pass it in.
void SetCoroutineStackHighWater(std::size_t bytes) {
  F().stack_high_water->Set(static_cast<double>(bytes));
}

std::string Render() {
  Families& f = F();
  {
    std::lock_guard lock(f.render_mu);
    // Both loops must run before Collect, or the page would lack the durations observed since the
    // last render.
    for (auto& h : f.request_seconds) h->Flush();
    for (auto& h : f.call_seconds) h->Flush();
  }
  std::vector<prometheus::MetricFamily> families = f.registry->Collect();
  for (prometheus::MetricFamily& family : ProcessFamilies()) families.push_back(std::move(family));
  // The logger keeps this count itself, so it is read afresh for each page and not held in the
  // registry.
  families.push_back(One(
      "kavel_log_lines_dropped_total", "Log lines dropped because standard output did not keep up.",
      prometheus::MetricType::Counter, static_cast<double>(logx::DroppedLines())));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

}  // namespace kavel::platform::metrics
