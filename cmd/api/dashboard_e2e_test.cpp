// End-to-end: the operations dashboard of the real kavel-api binary, with its health URL
// pointing at a loopback fake of the backend.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/httpx/httpx.h"
#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/fake_server.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/loopback.h"

#ifndef KAVEL_API_BINARY
#error "KAVEL_API_BINARY must name the binary under test"
#endif

namespace {

namespace core = kavel::core;
namespace httpx = kavel::platform::httpx;
namespace jsonx = kavel::platform::jsonx;
using kavel::testsupport::Answer;
using kavel::testsupport::FakeServer;
using kavel::testsupport::FreePort;
using kavel::testsupport::WaitAccepting;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

const std::string kToken = "e2e-dashboard-token-0123456789abcdefghij";
const std::string kBearer = "Bearer " + kToken;
// Compared as a whole, so a change in the charset part or its spacing fails the tests too.
const std::string kJSON = "application/json; charset=utf-8";

// One run of the binary with only `env` as its environment, as in the main end-to-end
// suite. Its log goes to the test's own output. Waiting for it to listen sends no HTTP
// request, so the first request of a test is the first one the counters see.
class Service {
 public:
  // Takes the environment by value because it adds the listening address, replacing one the caller
  // may have set. A process that never starts to listen is not reported here; the first Call fails
  // instead.
  explicit Service(Env env) : port_(FreePort()) {
    env["HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    // All strings are stored before the next loop takes pointers to them. Doing both in one loop
    // would leave dangling pointers whenever the vector grew and moved its strings.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = KAVEL_API_BINARY;
    char* argv[] = {binary.data(), nullptr};
    // posix_spawn returns the error number itself, so anything but 0 is a failure. The pid is then
    // put back to -1, which tells the destructor that there is no child.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << binary;
      pid_ = -1;
      return;
    }
    (void)WaitAccepting(port_, 5s);
  }
  ~Service() {
    // Without this guard a failed start would call kill with -1, which signals every process the
    // user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure that it has ended before the next test starts its
    // own.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and wait for the same child a second time.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Sends one request, with the valid dashboard token unless told otherwise. An empty
  // authorization leaves the header out altogether, which is not the same as sending an empty one.
  // A transport failure is recorded and gives a default Response, so the test runs on to its other
  // checks.
  httpx::Response Call(std::string method, const std::string& path,
                       const std::string& authorization = kBearer) const {
    httpx::Request request{.method = std::move(method), .url = BaseURL() + path};
    if (!authorization.empty()) request.headers.push_back({"Authorization", authorization});
    auto response = Client().Send(core::Context::Background(), request, 1 << 20);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a good response.
    EXPECT_TRUE(response.has_value()) << response.error().Message();
    return response ? std::move(response).value() : httpx::Response{};
  }
  httpx::Response Status() const { return Call("GET", "/internal/dashboard/status"); }
  httpx::Response Probe() const { return Call("POST", "/internal/dashboard/check-kavel"); }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Built on first use and shared by all Service objects. Initialisation of a function static is
  // thread-safe, which matters where two threads probe at once. The 10 s timeout is longer than
  // the 4 s a probe case may take, so a slow probe fails on its measured time.
  static const httpx::Client& Client() {
    static const httpx::Client client = httpx::Client::New({.timeout = 10s}).value();
    return client;
  }

  int port_;
  pid_t pid_ = -1;
};

// Unmarshal gives a true value on error, hence EXPECT_FALSE. Both checks are non-fatal and v is
// returned either way.
jsonx::Value ParseObject(const httpx::Response& r) {
  jsonx::Value v;
  EXPECT_FALSE(jsonx::Unmarshal(r.body, v)) << r.body;
  EXPECT_TRUE(v.is_object()) << r.body;
  return v;
}

// Keeps the order of members(), so comparing the result checks the order of the names as well as
// the set.
std::vector<std::string> Names(const jsonx::Value& object) {
  std::vector<std::string> names;
  for (const auto& m : object.members()) names.push_back(m.name);
  return names;
}

// A whole non-negative JSON integer, as the status document's counts are.
std::optional<std::int64_t> Count(const jsonx::Value* v) {
  // A null pointer stands for an absent member, so callers can pass the result of Find unchecked.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Looks at the text as written, so 1.0, 1e3, -1 and 01 are refused even where their numeric
  // value would do.
  if (!std::regex_match(v->literal(), std::regex("0|[1-9][0-9]*"))) return std::nullopt;
  return v->AsInt64();
}

// The calls carry the usual bearer token, so a 404 shows that the routes do not exist, not that
// the caller was refused.
TEST(DashboardOffTest, RoutesFallThroughWithoutAToken) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake.has_value());
  // A health URL alone does not switch the dashboard on.
  Service service({{"KAVEL_HEALTH_URL", fake->BaseURL() + "/health"}});
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/dashboard"},
                                                        {"GET", "/internal/dashboard/status"},
                                                        {"POST", "/internal/dashboard/check-kavel"},
                                                        {"GET", "/metrics"}}) {
    SCOPED_TRACE(path);
    httpx::Response r = service.Call(method, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // The POST to the probe route did not reach the configured health URL either.
  EXPECT_EQ(fake->RequestCount(), 0u);
}

// Needs a process of its own: the exact counts below hold only while no other test has sent it a
// request.
TEST(DashboardStatusTest, MembersAndTypesOfAFreshProcess) {
  Service service({{"DASHBOARD_TOKEN", kToken}});
  httpx::Response first = service.Status();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(httpx::HeaderValue(first.headers, "Content-Type"), kJSON);
  EXPECT_EQ(httpx::HeaderValue(first.headers, "Cache-Control"), "no-store");
  EXPECT_TRUE(std::regex_match(httpx::HeaderValue(first.headers, "X-Request-ID"),
                               std::regex("[0-9a-f]{32}")));
  const jsonx::Value doc = ParseObject(first);
  // The members are expected in alphabetical order; those of "build" further down are not.
  EXPECT_EQ(Names(doc),
            (std::vector<std::string>{"active", "average_ms", "build", "configuration",
                                      "heap_bytes", "http_errors", "modules", "ready", "requests",
                                      "sys_bytes", "tasks", "uptime_seconds"}));

  // Nothing has finished yet; this request is the one in progress.
  EXPECT_EQ(Count(doc.Find("active")), 1);
  // A request is counted when it ends, so the one that reads the document shows up under "active"
  // and not here.
  EXPECT_EQ(Count(doc.Find("requests")), 0);
  EXPECT_EQ(Count(doc.Find("http_errors")), 0);
  ASSERT_TRUE(doc.Find("average_ms")->is_number());
  // With no finished request there is nothing to average, and the document must say plain 0. The
  // literal is compared so that 0.0 would fail.
  EXPECT_EQ(doc.Find("average_ms")->literal(), "0");
  const auto heap = Count(doc.Find("heap_bytes"));
  const auto sys = Count(doc.Find("sys_bytes"));
  // Both must be present before they are dereferenced below.
  ASSERT_TRUE(heap && sys);
  EXPECT_GT(*heap, 0);
  // The heap is part of what the process has taken from the system, so it cannot be the larger
  // figure.
  EXPECT_GE(*sys, *heap);
  // At least the listener and the worker running this request.
  EXPECT_GE(Count(doc.Find("tasks")).value_or(0), 2);
  EXPECT_LE(Count(doc.Find("uptime_seconds")).value_or(-1), 5);

  const jsonx::Value* build = doc.Find("build");
  ASSERT_TRUE(build && build->is_object());
  EXPECT_EQ(Names(*build), (std::vector<std::string>{"version", "revision", "built_at",
                                                     "toolchain_version", "platform"}));
  for (const auto& m : build->members()) {
    EXPECT_TRUE(m.value.is_string() && !m.value.AsString().empty()) << m.name;
  }
  EXPECT_TRUE(build->Find("platform")->AsString().starts_with("linux/"));

  // Voice is off: the ingress module is enabled but cannot serve.
  EXPECT_EQ(
      jsonx::Marshal(*doc.Find("configuration")),
      R"({"business_ready":true,"kavel_probe_configured":false,"metrics":"process_lifetime_aggregates","persistent_history":false})");
  // Compared as marshalled text, which pins the number and order of modules and their members in
  // one step.
  EXPECT_EQ(jsonx::Marshal(*doc.Find("modules")), R"([{"name":"voice-ingress","ready":false}])");
  EXPECT_TRUE(doc.Find("ready")->is_bool());
  // False although "business_ready" is true in the same document: the two answer different
  // questions and must not be derived from each other.
  EXPECT_FALSE(doc.Find("ready")->AsBool());

  // The first request now counts, with its time.
  const jsonx::Value second = ParseObject(service.Status());
  // One, not two: the second status request is itself still running while it writes the document.
  EXPECT_EQ(Count(second.Find("requests")), 1);
  EXPECT_EQ(Count(second.Find("active")), 1);
  EXPECT_GT(second.Find("average_ms")->AsDouble().value_or(0), 0);
}

TEST(DashboardStatusTest, PageNeedsNoToken) {
  Service service({{"DASHBOARD_TOKEN", kToken}});
  // HEAD must give the same status and headers as GET, with an empty body.
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // The empty last argument sends no Authorization header at all.
    httpx::Response r = service.Call(method, "/dashboard", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(httpx::HeaderValue(r.headers, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(httpx::HeaderValue(r.headers, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(httpx::HeaderValue(r.headers, "X-Frame-Options"), "DENY");
    EXPECT_EQ(httpx::HeaderValue(r.headers, "X-Content-Type-Options"), "nosniff");
    if (method == "GET") {
      EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">"));
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

// One service for the probe checks, its health URL on a fake whose answer each case sets.
// The metrics page after a few real requests: promtool accepts it and each request moved
// its own series, the scrape itself included once it has finished.
TEST(MetricsPageTest, CountsRealRequests) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake.has_value());
  fake->On("GET", "/health", Answer{.status = 204});
  Service service({{"DASHBOARD_TOKEN", kToken}, {"KAVEL_HEALTH_URL", fake->BaseURL() + "/health"}});
  // Counted under route="probe", whereas the dashboard's own check of the health URL counts under
  // route="dashboard".
  EXPECT_EQ(service.Call("GET", "/healthz", "").status, 200);
  EXPECT_EQ(service.Call("GET", "/healthz", "").status, 200);
  EXPECT_EQ(service.Call("GET", "/no/such/route/here", "").status, 404);
  // Voice is off: the DuerOS route is refused as not ready.
  EXPECT_EQ(service.Call("POST", "/iot/XiaoDu", "").status, 503);
  EXPECT_EQ(service.Probe().status, 200);
  // A wrong token and a lowercase scheme word are both refused; together they give the two 4xx of
  // the metrics route.
  EXPECT_EQ(service.Call("GET", "/metrics", "Bearer wrong").status, 401);
  EXPECT_EQ(service.Call("GET", "/metrics", "bearer " + kToken).status, 401);

  // All samples in the table come from this one scrape, since another would move the metrics
  // counters.
  const httpx::Response first = service.Call("GET", "/metrics");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(httpx::HeaderValue(first.headers, "Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(kavel::testsupport::PromtoolComplaint(first.body), "");
  // Neither the token nor a caller's path may show up in the page. Unknown paths share the
  // NOT_FOUND outcome, so made-up URLs do not each add a series.
  EXPECT_EQ(first.body.find(kToken), std::string::npos);
  EXPECT_EQ(first.body.find("no/such"), std::string::npos);

  // Each count follows from the calls above. Two /healthz calls give 2 for "probe"; the unknown
  // path and the refused DuerOS call give one ingress 4xx and one 5xx; the single dashboard check
  // gives one dashboard 2xx and, through the fake's 204, one upstream 2xx. The two refused scrapes
  // give 4xx = 2, while the running one leaves 2xx at 0.
  struct Case {
    std::string series;
    double want;
  } cases[] = {
      {R"(kavel_http_requests_total{route="probe",status_class="2xx"})", 2},
      {R"(kavel_http_requests_total{route="ingress",status_class="4xx"})", 1},
      {R"(kavel_http_requests_total{route="ingress",status_class="5xx"})", 1},
      {R"(kavel_http_requests_total{route="dashboard",status_class="2xx"})", 1},
      {R"(kavel_http_requests_total{route="metrics",status_class="4xx"})", 2},
      {R"(kavel_http_requests_total{route="metrics",status_class="2xx"})", 0},
      {R"(kavel_http_request_duration_seconds_count{route="probe"})", 2},
      {R"(kavel_ingress_outcomes_total{code="NOT_FOUND",platform="unknown"})", 1},
      {R"(kavel_ingress_outcomes_total{code="ROUTE_SOURCE_NOT_READY",platform="dueros"})", 1},
      {R"(kavel_upstream_calls_total{status_class="2xx",target="kavel_health"})", 1},
      {R"(kavel_upstream_call_duration_seconds_count{target="kavel_health"})", 1},
      {R"(kavel_gate_refusals_total{gate="front"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(kavel::testsupport::MetricSample(first.body, c.series), c.want);
  }

  const httpx::Response second = service.Call("GET", "/metrics");
  EXPECT_EQ(kavel::testsupport::MetricSample(
                second.body, R"(kavel_http_requests_total{route="metrics",status_class="2xx"})"),
            1);
}

// One fake and one service serve all tests of this fixture, so the service's counters carry over
// from test to test. Tests that check counters must compare two readings and not expect fixed
// values.
class DashboardProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake comes first because its address goes into the environment the service is started
    // with.
    auto fake = FakeServer::Start();
    ASSERT_TRUE(fake.has_value());
    fake_ = new FakeServer(std::move(fake).value());
    service_ = new Service({{"DASHBOARD_TOKEN", kToken},
                            {"KAVEL_HEALTH_URL", fake_->BaseURL() + "/health"},
                            {"INTERNAL_API_TOKEN", "e2e-admin-token-0123456789abcdefghij"}});
  }
  static void TearDownTestSuite() {
    // The service stops before the backend it calls goes away. If the setup failed, the pointers
    // are still null and delete does nothing.
    delete service_;
    delete fake_;
  }
  void SetUp() override { fake_->ClearRequests(); }

  static FakeServer* fake_;
  static Service* service_;
};
FakeServer* DashboardProbeTest::fake_ = nullptr;
Service* DashboardProbeTest::service_ = nullptr;

// Group 1 is the elapsed time, 2 the http_ok flag and 3 the status. The line break inside the raw
// string matches the one that ends the body, and regex_match wants the whole body, so extra
// members fail.
const std::regex kProbeAnswer(
    R"(\{"business_verified":false,"elapsed_ms":(\d+),"http_ok":(true|false),"http_status":(\d+),"reachable":true\}
)");

TEST_F(DashboardProbeTest, Answers) {
  // An empty http_ok selects the comparison with the whole body; otherwise the answer goes through
  // kProbeAnswer. The status is text because it is compared with a captured group.
  struct Case {
    std::string name;
    Answer answer;
    int code;
    std::string http_ok;      // "" for no probe answer
    std::string http_status;  // "" for no probe answer
    std::string body;         // the whole answer when there is no probe answer
  };
  // Once a head arrives the backend is reachable and the probe answers 200. http_ok also needs a
  // 2xx status and a body that does not break off or run out of time: a 204 is true, a 301 false,
  // a 200 cut after 100 of 5000 bytes false. The trickled body needs about 5 s, 100 bytes at 20 a
  // second, so it passes the 2 s limit. With no head in time the answer is 502.
  const std::vector<Case> cases = {
      {"healthy", Answer::Text(200, "ok"), 200, "true", "200", ""},
      {"no content", Answer{.status = 204}, 200, "true", "204", ""},
      {"redirect is reported, not followed",
       Answer{.status = 301, .headers = {{"Location", "/elsewhere"}}}, 200, "false", "301", ""},
      {"server error", Answer::Text(503, "down"), 200, "false", "503", ""},
      {"10 MiB body: read up to the cap only", Answer{.status = 200, .generated_body = 10u << 20},
       200, "true", "200", ""},
      {"body cut short",
       Answer{.status = 200,
              .body = std::string(5000, 'b'),
              .cut = Answer::Cut::kMidBody,
              .cut_after = 100},
       200, "false", "200", ""},
      {"body still arriving after 2 s",
       Answer{
           .status = 200, .body = std::string(100, 'b'), .trickle_every = 1s, .trickle_bytes = 20},
       200, "false", "200", ""},
      {"connection closed before an answer", Answer{.cut = Answer::Cut::kBeforeHead}, 502, "", "",
       "{\"status\":\"unreachable\"}\n"},
      {"head later than 2 s", Answer{.status = 200, .delay = 6s}, 502, "", "",
       "{\"status\":\"unreachable\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case has to clear the record itself for the
    // count of one below to hold.
    fake_->ClearRequests();
    fake_->On("GET", "/health", c.answer);
    // Taken around the whole call, so this time includes the elapsed time the service measures and
    // reports, which therefore must not be larger.
    const auto start = Clock::now();
    httpx::Response r = service_->Probe();
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, c.code) << r.body;
    EXPECT_EQ(httpx::HeaderValue(r.headers, "Content-Type"), kJSON);
    std::smatch m;
    if (c.http_ok.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      const bool matched = std::regex_match(r.body, m, kProbeAnswer);
      EXPECT_TRUE(matched) << r.body;
      // Without a match the groups are empty, and stoll would throw on an empty string.
      if (matched) {
        EXPECT_EQ(m[2].str(), c.http_ok);
        EXPECT_EQ(m[3].str(), c.http_status);
        EXPECT_LE(std::stoll(m[1].str()),
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      }
    }
    // Gave up at the 2 s limit, well before the slow fakes would have finished.
    EXPECT_LT(took, 4s);
    // One plain GET of the configured path: no redirect followed, no retry, nothing of ours.
    const auto requests = fake_->Requests();
    // Fatal, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/health");
    // The token that opened the dashboard must not be passed on to the backend.
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  }
}

TEST_F(DashboardProbeTest, TwoAtOnceOneIsBusy) {
  // The delay keeps the first probe busy while the second comes in, yet stays under the 2 s limit
  // so that the first still succeeds.
  fake_->On("GET", "/health", Answer{.status = 200, .delay = 800ms});
  // Each thread writes only its own response, and both are read after the joins, so no lock is
  // needed.
  httpx::Response a, b;
  std::thread first([&] { a = service_->Probe(); });
  // Once the fake has seen a request, the first probe surely holds the slot. Without this wait
  // either thread could win and the 429 might land in a.
  ASSERT_TRUE(fake_->WaitForRequests(1, 2s));
  std::thread second([&] { b = service_->Probe(); });
  first.join();
  second.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(std::regex_match(a.body, kProbeAnswer)) << a.body;
  EXPECT_EQ(b.status, 429);
  EXPECT_EQ(b.body, "{\"status\":\"busy\"}\n");
  EXPECT_EQ(fake_->RequestCount(), 1u) << "the busy probe must not reach the health URL";

  // The slot is free again once the first probe has ended.
  fake_->On("GET", "/health", Answer::Text(200, "ok"));
  EXPECT_EQ(service_->Probe().status, 200);
}

TEST_F(DashboardProbeTest, WrongTokensAreRefusedAndCounted) {
  // Read first because the shared service has already counted the requests of earlier tests.
  const jsonx::Value before = ParseObject(service_->Status());
  const std::vector<std::string> refused = {
      "",                                             // missing
      "Bearer wrong-token",                           // wrong
      "bearer " + kToken,                             // the scheme word is case-sensitive
      "Bearer  " + kToken,                            // nothing is normalised
      "Bearer e2e-admin-token-0123456789abcdefghij",  // the internal token is another one
  };
  // Five headers on two routes make 10 requests by the end; counting them here keeps the sums
  // below right when a case is added.
  int sent = 0;
  for (const std::string& auth : refused) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/internal/dashboard/status"}, {"POST", "/internal/dashboard/check-kavel"}}) {
      SCOPED_TRACE(method + " " + path + " [" + auth + "]");
      httpx::Response r = service_->Call(method, path, auth);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "{\"error\":\"UNAUTHORIZED\"}\n");
      EXPECT_EQ(httpx::HeaderValue(r.headers, "Content-Type"), kJSON);
      ++sent;
    }
  }
  // Refusal comes before the probe: five of the requests were POSTs to the check route, yet none
  // reached the health URL.
  EXPECT_EQ(fake_->RequestCount(), 0u);
  const jsonx::Value after = ParseObject(service_->Status());
  // The first status read counts too, and as no error.
  EXPECT_EQ(Count(after.Find("requests")), *Count(before.Find("requests")) + sent + 1);
  // If the first reading shows 7 requests and 2 errors, the second must show 7 + 10 + 1 = 18
  // requests and 2 + 10 = 12 errors.
  EXPECT_EQ(Count(after.Find("http_errors")), *Count(before.Find("http_errors")) + sent);
}

// Tells apart a probe that has no URL to call, which is 503, from one that finds nobody there,
// which is 502. The settings are read at start, so each case runs its own process.
TEST(DashboardProbeConfigTest, NotConfiguredAndNothingListening) {
  struct Case {
    std::string name;
    Env env;
    int code;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no health URL", {}, 503, "{\"status\":\"not_configured\"}\n"},
      {"nothing listens",
       {{"KAVEL_HEALTH_URL", "http://127.0.0.1:" + std::to_string(FreePort()) + "/health"}},
       502,
       "{\"status\":\"unreachable\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy so that c.env keeps only the case's own settings; the last check relies on
    // whether it is empty.
    Env env = c.env;
    env["DASHBOARD_TOKEN"] = kToken;
    Service service(env);
    httpx::Response r = service.Probe();
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.body, c.body);
    const jsonx::Value doc = ParseObject(service.Status());
    // The flag reports that a URL is set, not that it answers: it is true in the second case
    // although the probe has just failed.
    EXPECT_EQ(doc.Find("configuration")->Find("kavel_probe_configured")->AsBool(), !c.env.empty());
  }
}

}  // namespace
