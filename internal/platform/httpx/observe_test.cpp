#include "internal/platform/httpx/observe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/fake_server.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/loopback.h"

namespace kavel::platform::httpx {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::FakeServer;
using testsupport::LogCapture;
using testsupport::LogFields;

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";

FakeServer StartServer(bool tls) {
  auto started = FakeServer::Start({.tls = tls});
  if (!started) {
    ADD_FAILURE() << started.error().Message();
    std::abort();
  }
  return std::move(started).value();
}

Client NewClient(metrics::Target target, core::Duration timeout, std::optional<std::string> ca) {
  auto client = Client::New({.timeout = timeout, .ca_file = std::move(ca), .target = target});
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    std::abort();
  }
  return std::move(client).value();
}

struct Traced {
  std::shared_ptr<core::RequestNotes> notes = std::make_shared<core::RequestNotes>();
  core::Context ctx;
  Traced() : ctx(core::Context::WithNotes(core::Context::Background(), notes)) {
    notes->SetTraceParent("00-" + std::string(kTrace) + "-00f067aa0ba902b7-01");
  }
  std::string Reason() const {
    for (const auto& [name, value] : notes->Read().fields) {
      if (name == "reason") return value;
    }
    return {};
  }
};

// Each way a call can fail, against real loopback servers, as the WARN line and the request's
// reason name it. Every row is a kind of its own, so each writes its first line at once.
TEST(ObserveTest, EachFailureIsNamedByTargetAndKind) {
  // Without a bundle of its own the client trusts the system store, which lacks the fake's CA.
  const char* bundle = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved_bundle =
      bundle != nullptr ? std::optional<std::string>(bundle) : std::nullopt;
  unsetenv("SSL_CERT_FILE");
  FakeServer plain = StartServer(false);
  FakeServer tls = StartServer(true);
  Answer cut;
  cut.cut = Answer::Cut::kBeforeHead;
  Answer slow = Answer::Text(200, "late");
  slow.delay = 2s;
  Answer over;
  over.generated_body = 2'000;
  plain.On("GET", "/503", Answer::Text(503, "busy"));
  plain.On("GET", "/403", Answer::Text(403, "no"));
  plain.On("GET", "/404", Answer::Text(404, "none"));
  plain.On("GET", "/cut", cut);
  plain.On("GET", "/slow", slow);
  plain.On("GET", "/big", over);
  tls.On("GET", "/ok", Answer::Text(200, "ok"));
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x";

  struct Row {
    const char* name;
    std::string url;
    bool trusted;      // whether the client trusts the TLS fake's authority
    std::string kind;  // "" when the call did not fail
  };
  const std::vector<Row> rows = {
      {"a 503", plain.BaseURL() + "/503", true, "status 503"},
      {"a refusal", plain.BaseURL() + "/403", true, "status 403"},
      {"not found is an answer", plain.BaseURL() + "/404", true, ""},
      {"cut before the answer", plain.BaseURL() + "/cut", true, "connection dropped"},
      {"no answer in time", plain.BaseURL() + "/slow", true, "timeout"},
      {"over the answer limit", plain.BaseURL() + "/big", true, "undecodable"},
      {"nobody listening", closed, true, "refused connection"},
      {"untrusted authority", tls.BaseURL() + "/ok", false, "TLS"},
      {"trusted authority", tls.BaseURL() + "/ok", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Client client = NewClient(metrics::Target::kXiaodu, 500ms,
                                    row.trusted ? std::optional(tls.CAFile()) : std::nullopt);
    Traced t;
    LogCapture log;
    (void)client.Send(t.ctx, {.method = "GET", .url = row.url, .route = "/route/{id}"}, 1'000);
    const auto warned = log.Records("upstream failing");
    if (row.kind.empty()) {
      EXPECT_TRUE(warned.empty()) << warned.front();
      EXPECT_EQ(t.Reason(), "");
      continue;
    }
    ASSERT_EQ(warned.size(), 1u);
    auto f = LogFields(warned[0]);
    EXPECT_EQ(f["level"], "WARN");
    EXPECT_EQ(f["target"], "xiaodu");
    EXPECT_EQ(f["kind"], row.kind);
    EXPECT_EQ(f["route"], "/route/{id}");
    EXPECT_EQ(f["count"], "1");
    EXPECT_EQ(f["trace_id"], kTrace);
    EXPECT_EQ(t.Reason(), "xiaodu " + row.kind);
  }
  if (saved_bundle) setenv("SSL_CERT_FILE", saved_bundle->c_str(), 1);
}

// A call its own caller gave up on says nothing against the upstream.
TEST(ObserveTest, ACanceledCallIsNoUpstreamFailure) {
  FakeServer plain = StartServer(false);
  Answer slow = Answer::Text(200, "late");
  slow.delay = 2s;
  plain.On("GET", "/slow", slow);
  const Client client = NewClient(metrics::Target::kManagement, 5s, std::nullopt);
  Traced t;
  auto [ctx, cancel] = core::Context::WithCancel(t.ctx);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  LogCapture log;
  (void)client.Send(ctx, {.method = "GET", .url = plain.BaseURL() + "/slow"}, 1'000);
  canceller.join();
  EXPECT_TRUE(log.Records("upstream failing").empty());
  EXPECT_EQ(t.Reason(), "");
  const auto calls = log.Records("upstream call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(LogFields(calls[0])["failure"], "canceled");
}

// An upstream failing every call writes one line, not one per call; the next line after the
// interval carries the count of everything since.
TEST(ObserveTest, AFailingUpstreamWritesALineAnIntervalWithItsCount) {
  FakeServer plain = StartServer(false);
  plain.On("POST", "/op", Answer::Text(502, "down"));
  const Client client = NewClient(metrics::Target::kTmall, 2s, std::nullopt);
  LogCapture log;
  for (int i = 0; i < 20; ++i) {
    Traced t;
    (void)client.Send(t.ctx, {.method = "POST", .url = plain.BaseURL() + "/op?id=7"}, 1'000);
    EXPECT_EQ(t.Reason(), "tmall status 502");
  }
  const auto warned = log.Records("upstream failing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(LogFields(warned[0])["count"], "1");
  // Without a name of its own, the call's route is its path, never its query.
  EXPECT_EQ(LogFields(warned[0])["route"], "/op");

  FailureCounter counter;
  const auto t0 = std::chrono::steady_clock::now();
  const Failure busy{Failure::Kind::kStatus, 503};
  EXPECT_EQ(counter.Count(metrics::Target::kTCL, busy, t0), 1u);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(counter.Count(metrics::Target::kTCL, busy, t0 + i * 1s), 0u);
  }
  // Another kind or another target has its own line.
  EXPECT_EQ(counter.Count(metrics::Target::kTCL, {Failure::Kind::kStatus, 502}, t0 + 1s), 1u);
  EXPECT_EQ(counter.Count(metrics::Target::kKAVEL, busy, t0 + 1s), 1u);
  EXPECT_EQ(counter.Count(metrics::Target::kTCL, busy, t0 + kFailureLogInterval), 6u);
  EXPECT_EQ(counter.Count(metrics::Target::kTCL, busy, t0 + kFailureLogInterval + 1s), 0u);
}

// Every call writes a DEBUG line, and a continued trace's state goes out with it.
TEST(ObserveTest, DebugLinePerCallAndTraceStateSent) {
  FakeServer plain = StartServer(false);
  plain.On("GET", "/me", Answer::JSON(200, "{}"));
  const Client client = NewClient(metrics::Target::kKAVELHealth, 2s, std::nullopt);
  Traced t;
  t.notes->SetTraceState("congo=t61rcWkgMzE");
  LogCapture log;
  ASSERT_TRUE(client.Send(t.ctx, {.method = "GET", .url = plain.BaseURL() + "/me"}, 1'000));
  const auto calls = log.Records("upstream call");
  ASSERT_EQ(calls.size(), 1u);
  auto f = LogFields(calls[0]);
  EXPECT_EQ(f["level"], "DEBUG");
  EXPECT_EQ(f["target"], "kavel_health");
  EXPECT_EQ(f["method"], "GET");
  EXPECT_EQ(f["route"], "/me");
  EXPECT_EQ(f["status"], "200");
  EXPECT_GT(std::stoll(f["duration"]), 0);
  EXPECT_EQ(f["trace_id"], kTrace);
  EXPECT_EQ(f.count("failure"), 0u);

  const auto seen = plain.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].HeaderValue("tracestate"), "congo=t61rcWkgMzE");
  EXPECT_EQ(seen[0].HeaderValue("traceparent").substr(3, 32), kTrace);

  // A request that carries its own keeps it.
  Request own{.method = "GET", .url = plain.BaseURL() + "/me", .headers = {{"tracestate", "a=b"}}};
  ASSERT_TRUE(client.Send(t.ctx, own, 1'000));
  EXPECT_EQ(plain.Requests().back().HeaderValue("tracestate"), "a=b");
}

}  // namespace
}  // namespace kavel::platform::httpx
