/*
 * Records events through the counting calls and reads them back from the text Render returns. The
 * series belong to the process and keep their values from one test to the next, so counters are
 * judged by the difference between a page taken before the calls and one taken after. Absolute
 * values are checked for gauges a test sets itself and for call targets that no other test here
 * uses. A 2xx call to tmall added elsewhere in this file could therefore break the last-success
 * test.
 */
#include "internal/platform/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/testsupport/log_capture.h"

namespace kavel::platform::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MetricSample;

// Pins the edges of the path matching. The eligibility path is matched whole, so a trailing slash
// turns it into an ordinary voice action, and /metrics/ falls to ingress in the same way. The
// voice family needs its slash: /internal/api/v1/voice alone counts as an unknown path.
TEST(MetricsTest, RoutesFallIntoFixedFamilies) {
  struct Case {
    std::string_view path;
    Route want;
  } cases[] = {
      {"/healthz", Route::kProbe},
      {"/readyz", Route::kProbe},
      {"/metrics", Route::kMetrics},
      {"/metrics/", Route::kIngress},
      {"/dashboard", Route::kDashboard},
      {"/internal/dashboard/status", Route::kDashboard},
      {"/internal/modules", Route::kListing},
      {"/internal/migration/controllers", Route::kListing},
      {"/internal/api/v1/voice/actions", Route::kVoiceAction},
      {"/internal/api/v1/voice/eligibility", Route::kVoiceEligibility},
      {"/internal/api/v1/voice/eligibility/", Route::kVoiceAction},
      {"/internal/api/v1/voice-management/devices", Route::kVoiceManagement},
      {"/internal/api/v1/voice", Route::kIngress},
      {"/iot/XiaoDu", Route::kIngress},
      {"/", Route::kIngress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RouteOf(c.path), c.want);
  }
}

TEST(MetricsTest, CountersMoveUnderTheirOwnLabels) {
  const std::string before = Render();
  CountRequest(Route::kVoiceAction, 201, 3ms);
  CountRequest(Route::kVoiceAction, 0, 1ms);
  CountGateRefusal(Gate::kVoiceManagement);
  CountIngress(IngressPlatform::kAliGenie, "ROUTE_ACCESS_DENIED");
  // A code outside the closed list is still counted, as OTHER, so the event is not lost. The
  // unknown delivery provider below is treated alike and becomes other.
  CountIngress(IngressPlatform::kTCL, "made up by a caller");
  CountDelivery("tmall", "not_sent");
  CountDelivery("../etc", "accepted");
  CountCall(Target::kManagement, 503, 20ms);
  // For a call, 0 gives the class error, while the request with status 0 above gives none.
  CountCall(Target::kManagement, 0, 8s);
  CountIdempotency(Store::kVoice, Idempotency::kInProgress);
  const std::string after = Render();

  // Histogram buckets are cumulative and include their upper bound. The requests of 3 ms and 1 ms
  // both lie within le=0.005, but only the second within le=0.001. Of the calls of 20 ms and 8 s,
  // only the first lies within le=4, while the count has both. The rows expecting 0 show that
  // neighbouring series stayed still.
  EXPECT_EQ(
      testsupport::MetricDeltaMismatches(
          before, after,
          {
              {R"(kavel_http_requests_total{route="voice_action",status_class="2xx"})", 1},
              {R"(kavel_http_requests_total{route="voice_action",status_class="none"})", 1},
              {R"(kavel_http_requests_total{route="voice_action",status_class="5xx"})", 0},
              {R"(kavel_http_request_duration_seconds_count{route="voice_action"})", 2},
              {R"(kavel_http_request_duration_seconds_bucket{route="voice_action",le="0.005"})", 2},
              {R"(kavel_http_request_duration_seconds_bucket{route="voice_action",le="0.001"})", 1},
              {R"(kavel_gate_refusals_total{gate="voice_management"})", 1},
              {R"(kavel_gate_refusals_total{gate="front"})", 0},
              {R"(kavel_ingress_outcomes_total{code="ROUTE_ACCESS_DENIED",platform="aligenie"})",
               1},
              {R"(kavel_ingress_outcomes_total{code="OTHER",platform="tcl"})", 1},
              {R"(kavel_outbound_deliveries_total{outcome="not_sent",provider="tmall"})", 1},
              {R"(kavel_outbound_deliveries_total{outcome="accepted",provider="other"})", 1},
              {R"(kavel_upstream_calls_total{status_class="5xx",target="management"})", 1},
              {R"(kavel_upstream_calls_total{status_class="error",target="management"})", 1},
              {R"(kavel_upstream_call_duration_seconds_count{target="management"})", 2},
              {R"(kavel_upstream_call_duration_seconds_bucket{target="management",le="4"})", 1},
              {R"(kavel_idempotency_events_total{event="in_progress",store="voice"})", 1},
              {R"(kavel_idempotency_events_total{event="replay",store="voice"})", 0},
          }),
      "");
  // Outside text never becomes a label value.
  EXPECT_THAT(after, Not(HasSubstr("made up")));
  EXPECT_THAT(after, Not(HasSubstr("../etc")));
}

// Only an answered 2xx counts as a success: a refusal or no answer leaves the time where it was.
TEST(MetricsTest, LastSuccessMovesOnlyOn2xx) {
  const std::string series = R"(kavel_upstream_last_success_timestamp_seconds{target="tcl"})";
  const double before = MetricSample(Render(), series);
  ASSERT_GE(before, 0);
  for (int status : {0, 302, 403, 503}) CountCall(Target::kTCL, status, 1ms);
  // Exact equality works on these doubles because an untouched value renders as the same text both
  // times.
  EXPECT_EQ(MetricSample(Render(), series), before);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  CountCall(Target::kTCL, 204, 1ms);
  // The clock was read before the call, so the new stamp should not be earlier; one second of
  // slack absorbs rounding.
  EXPECT_GE(MetricSample(Render(), series), now - 1);
  // The time is kept per target: the success just counted for tcl leaves tmall at 0, the value of
  // a target with no success yet.
  EXPECT_EQ(
      MetricSample(Render(), R"(kavel_upstream_last_success_timestamp_seconds{target="tmall"})"),
      0);
}

// The edges of each status class: 99 and 600 are no class, 100 and 599 are the first and last.
// A request whose caller hung up (499) is a class of its own; an upstream's 499 is its 4xx.
TEST(MetricsTest, StatusClassBoundaries) {
  struct Case {
    int status;
    std::string_view request_class;  // kavel_http_requests_total
    std::string_view call_result;    // kavel_upstream_calls_total
  } cases[] = {
      {99, "other", "error"}, {100, "1xx", "1xx"}, {199, "1xx", "1xx"},
      {200, "2xx", "2xx"},    {498, "4xx", "4xx"}, {499, "499", "4xx"},
      {500, "5xx", "5xx"},    {599, "5xx", "5xx"}, {600, "other", "error"},
  };
  // Each case takes its own page first, because several share a series: 99 and 600 both count as
  // other, and each must add exactly 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string before = Render();
    CountRequest(Route::kProbe, c.status, 1ms);
    CountCall(Target::kKAVELHealth, c.status, 1ms);
    EXPECT_EQ(testsupport::MetricDeltaMismatches(
                  before, Render(),
                  {
                      {R"(kavel_http_requests_total{route="probe",status_class=")" +
                           std::string(c.request_class) + R"("})",
                       1},
                      {R"(kavel_upstream_calls_total{status_class=")" + std::string(c.call_result) +
                           R"(",target="kavel_health"})",
                       1},
                  }),
              "");
  }
}

// In-flight is moved by deltas, whereas the build and module gauges are overwritten by each call.
// The test leaves in-flight one higher than it found it, so other checks of that gauge must
// compare pages too.
TEST(MetricsTest, GaugesFollowTheirLastValue) {
  AddInFlight(1);
  AddInFlight(1);
  const std::string two = Render();
  AddInFlight(-1);
  SetBuildInfo("1.2.3", "abc");
  SetBuildInfo("1.2.4", "def");
  SetModuleReady("voice", true);
  SetModuleReady("voice-management", true);
  SetModuleReady("voice-management", false);
  const std::string before = Render();
  CountStoreUnavailable();
  const std::string after = Render();

  EXPECT_EQ(
      testsupport::MetricDeltaMismatches(two, before, {{"kavel_http_requests_in_flight", -1}}), "");
  EXPECT_EQ(
      testsupport::MetricDeltaMismatches(before, after, {{"kavel_store_unavailable_total", 1}}),
      "");
  // Labels are written in alphabetical order, revision before version. The closing newline pins
  // the whole value, since without it a 10 would match as well.
  EXPECT_THAT(after, HasSubstr("kavel_build_info{revision=\"def\",version=\"1.2.4\"} 1\n"));
  // One build, one series: the earlier labels are gone.
  EXPECT_THAT(after, Not(HasSubstr("1.2.3")));
  EXPECT_THAT(after, HasSubstr("kavel_module_ready{module=\"voice\"} 1\n"));
  EXPECT_THAT(after, HasSubstr("kavel_module_ready{module=\"voice-management\"} 0\n"));
}

TEST(MetricsTest, ProcessFiguresUseTheUsualNames) {
  const std::string page = Render();
  for (std::string_view family : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                                  "process_virtual_memory_bytes", "process_start_time_seconds",
                                  "process_open_fds", "process_max_fds"}) {
    SCOPED_TRACE(family);
    // The newline in front and the space behind select the sample line itself: HELP and TYPE lines
    // have text before the name, and a longer name would not have the space there.
    EXPECT_THAT(page, HasSubstr("\n" + std::string(family) + " "));
  }
  // The start time is this process's, not the machine's boot or the epoch.
  const std::size_t at = page.find("\nprocess_start_time_seconds ");
  // Must stop the test here: npos + 28 would wrap round to 27 and parse unrelated text.
  ASSERT_NE(at, std::string::npos);
  // 28 is the length of the text searched for: the newline, 26 characters of name and the space.
  // stod then stops at the end of the line.
  const double start = std::stod(page.substr(at + 28));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(start, now + 1);
  // Assumes the test process has run for less than an hour.
  EXPECT_GT(start, now - 3600);
}

TEST(MetricsTest, PromtoolAcceptsThePage) {
  // One request and one call are counted first, so the page has filled histograms and labelled
  // counters whichever tests ran before.
  CountRequest(Route::kIngress, 404, 2ms);
  CountCall(Target::kKAVEL, 200, 40ms);
  const std::string page = Render();
  EXPECT_EQ(testsupport::PromtoolComplaint(page), "");
  // The check itself can fail: a page with a broken line is refused.
  EXPECT_NE(testsupport::PromtoolComplaint(page + "kavel_broken{ 1\n"), "");
}

}  // namespace
}  // namespace kavel::platform::metrics
