// The ingress with the real route resolver, authenticators and provider clients, against the
// fake backend and platforms: every way a platform call is refused, as the platform sees it
// on the wire.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/bootstrap/test_bodies.h"
#include "internal/bootstrap/test_stack.h"
#include "internal/modules/voice/ingress/ingress.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/web/router.h"
#include "internal/platform/web/server.h"
#include "internal/platform/web/test_client.h"
#include "internal/testsupport/fake_json.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/providerfakes/xiaodu.h"

namespace kavel::modules::voice::ingress {
namespace {

namespace web = platform::web;
namespace fakes = testsupport::providerfakes;
namespace kavelfake = testsupport::kavelfake;
using bootstrap::testing::AliBody;
using bootstrap::testing::AliFields;
using bootstrap::testing::DirectiveBody;
using bootstrap::testing::TCLBody;

// Both namespaces arrive on "/iot/XiaoDu", so the body and not the path decides which platform's
// check applies.
constexpr std::string_view kDuerOS = "DuerOS.ConnectedHome.Discovery";
constexpr std::string_view kX2BOS = "X2BOS.ConnectedHome.Control";
constexpr std::string_view kAppKey = bootstrap::testing::kTestAppKey;

class RecordingMQTT : public MQTTHandler {
 public:
  void ServeMQTT(web::ResponseWriter& w, web::Request&, const protocol::Inbound&,
                 const Decision& d) const override {
    {
      // The lock covers only the list and is released before the answer is written. The handler
      // runs on the server's side of the connection while the test reads through decisions().
      std::lock_guard lock(mu_);
      decisions_.push_back(d);
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    w.Write("{\"handled\":true}");
  }
  // Returns a copy, so the caller can index it without holding the lock.
  std::vector<Decision> decisions() const {
    std::lock_guard lock(mu_);
    return decisions_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Decision> decisions_;
};

class IngressResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bootstrap::testing::VoiceStack::TrustFakes(); }

  void SetUp() override {
    // A fatal assertion inside Start only returns from Start; the wrapper makes it end SetUp as
    // well, before the pointers below are taken.
    ASSERT_NO_FATAL_FAILURE(stack_.Start());
    backend_ = stack_.backend_fake.get();
    xiaodu_fake_ = stack_.xiaodu_fake.get();
    resolver_ = stack_.resolver;
    module_ = New(resolver_, mqtt_);
    // Must come before the router is handed to the server options, so that the server starts with
    // the route in place.
    ASSERT_FALSE(module_->Register(router_));
    web::ServerOptions options;
    options.handler = router_;
    server_ = std::make_unique<web::testing::TestServer>(std::move(options));
    ASSERT_FALSE(server_->listen_err);
  }

  void TearDown() override {
    // TearDown also runs after SetUp has failed, when the server may never have been created.
    if (server_) {
      EXPECT_FALSE(server_->Stop());
    }
  }

  // Opens a new connection for each call. An empty result means that connecting, sending or
  // reading failed, which is different from an error status sent by the server.
  std::optional<web::testing::RawResponse> Post(std::string_view path, const std::string& body) {
    web::testing::RawConn conn(server_->Port());
    if (!conn.ok()) return std::nullopt;
    if (!conn.Send("POST " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)) {
      return std::nullopt;
    }
    return conn.Read();
  }

  bootstrap::testing::VoiceStack stack_;
  // Borrowed from stack_, which owns both fakes; these pointers must not be used after it is gone.
  kavelfake::Backend* backend_ = nullptr;
  fakes::Xiaodu* xiaodu_fake_ = nullptr;
  std::shared_ptr<const bootstrap::RouteResolver> resolver_;
  std::shared_ptr<RecordingMQTT> mqtt_ = std::make_shared<RecordingMQTT>();
  std::shared_ptr<platform::Module> module_;
  web::Router router_;
  // Declared last and so destroyed first, while the router, module and stack its requests use
  // still exist.
  std::unique_ptr<web::testing::TestServer> server_;
};

// Runs each request through the real resolver and checks the status and code a platform receives.
// "/api/login" ends in 503 here because the resolver itself refuses it, so the ingress never gets
// to its own 501 answer.
TEST_F(IngressResolverTest, EveryOutcomeAtTheHTTPEdge) {
  using Setup = std::function<void(kavelfake::Backend&)>;
  auto fault = [](int status) -> Setup {
    // The status is captured by value because the returned function runs after this call has
    // ended.
    return [status](kavelfake::Backend& b) {
      b.SetFault(kavelfake::Endpoint::kResolveBinding, {.status = status});
    };
  };
  // Shared by the fault cases: this body succeeds in the first case, so a different answer can
  // only come from the fault.
  const std::string duer = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd");
  const struct {
    std::string name;
    std::string path;
    std::string body;
    Setup setup;
    int status;
    std::string code;  // empty: handed to the device handler
  } cases[] = {
      {"DuerOS", "/iot/XiaoDu", duer, nullptr, 200, ""},
      {"DuerOS under /sky in capitals", "/SKY/IOT/XIAODU", duer, nullptr, 200, ""},
      {"X2BOS over udp", "/iot/XiaoDu", DirectiveBody(kX2BOS, "cuid-tcl", "iot-tcl"), nullptr, 200,
       ""},
      {"AliGenie", "/iot/aligenie", AliBody({}, kAppKey), nullptr, 200, ""},
      {"token refused", "/iot/XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "stolen"), nullptr, 403,
       "ROUTE_ACCESS_DENIED"},
      {"X2BOS token refused", "/iot/XiaoDu", DirectiveBody(kX2BOS, "cuid-tcl", "stolen"), nullptr,
       403, "ROUTE_ACCESS_DENIED"},
      {"signature wrong", "/iot/aligenie", AliBody({}, "guess"), nullptr, 403,
       "ROUTE_ACCESS_DENIED"},
      {"namespace not served", "/iot/XiaoDu", DirectiveBody("DuerOS.ConnectedHome.Query", "c", "t"),
       nullptr, 403, "ROUTE_ACCESS_DENIED"},
      {"body not JSON", "/iot/XiaoDu", "{", nullptr, 403, "ROUTE_ACCESS_DENIED"},
      {"CUID with a line feed", "/iot/XiaoDu", DirectiveBody(kDuerOS, "cuid\n", "t"), nullptr, 403,
       "ROUTE_ACCESS_DENIED"},
      // Unproven: nothing tells whether the speaker is bound.
      {"speaker not bound, token refused", "/iot/XiaoDu", DirectiveBody(kDuerOS, "cuid-new", "t"),
       nullptr, 403, "ROUTE_ACCESS_DENIED"},
      {"X2BOS speaker not bound", "/iot/XiaoDu", DirectiveBody(kX2BOS, "cuid-new", "t"), nullptr,
       403, "ROUTE_ACCESS_DENIED"},
      {"backend 401", "/iot/XiaoDu", duer, fault(401), 403, "ROUTE_ACCESS_DENIED"},
      {"backend 403", "/iot/XiaoDu", duer, fault(403), 403, "ROUTE_ACCESS_DENIED"},
      {"backend 404", "/iot/XiaoDu", duer, fault(404), 404, "ROUTE_NOT_FOUND"},
      {"backend 500", "/iot/XiaoDu", duer, fault(500), 503, "ROUTE_SOURCE_NOT_READY"},
      {"binding of another provider", "/iot/XiaoDu", duer,
       [](kavelfake::Backend& b) {
         // The speaker sent a DuerOS directive but the binding now names "tcl". The mismatch is
         // treated as a failure of the route source, hence 503 and not 403.
         b.SetFault(kavelfake::Endpoint::kResolveBinding,
                    {.edit = [](platform::jsonx::Value& data) {
                      testsupport::SetMember(data, "provider", "tcl");
                    }});
       },
       503, "ROUTE_SOURCE_NOT_READY"},
      {"platform check unavailable", "/iot/XiaoDu", duer, nullptr, 503, "ROUTE_SOURCE_NOT_READY"},
      {"TCL/TV bound but unproven", "/iot/GetDevicesStatusForTV", TCLBody("h-tv", "101"), nullptr,
       503, "ROUTE_SOURCE_NOT_READY"},
      {"TCL/TV not bound", "/iot/GetDevicesForTCL", TCLBody("h-tv", "102"), nullptr, 503,
       "ROUTE_SOURCE_NOT_READY"},
      {"legacy route never served", "/api/login", duer, nullptr, 503, "ROUTE_SOURCE_NOT_READY"},
  };
  std::size_t handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fakes live for the whole test, so a fault left from one case would change the next.
    backend_->ClearFaults();
    xiaodu_fake_->ClearFaults();
    if (c.setup) c.setup(*backend_);
    // Matched by name because setup receives only the backend, and this fault belongs to the
    // Xiaodu fake. Renaming the case would leave the fault unset.
    if (c.name == "platform check unavailable") {
      xiaodu_fake_->SetFault(fakes::Xiaodu::Endpoint::kCheckIotToken, {.status = 502});
    }
    auto res = Post(c.path, c.body);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
    if (c.code.empty()) {
      EXPECT_EQ(res->body, "{\"handled\":true}");
      ++handled;
    } else {
      // The code and nothing else: no hint of which check refused.
      EXPECT_EQ(res->header.Get("Content-Type"), "application/json");
      EXPECT_EQ(res->body, "{\"error\":\"" + c.code + "\"}\n");
    }
  }
  const auto decisions = mqtt_->decisions();
  // Stops the test before the indexing below if a hand-off is missing. Entries follow the order of
  // the successful cases: 0 and 1 are DuerOS, 2 is X2BOS and 3 is AliGenie.
  ASSERT_EQ(decisions.size(), handled);
  EXPECT_EQ(decisions[0].CUID, "cuid-xd");
  EXPECT_EQ(decisions[0].HotelID, "h1");
  EXPECT_EQ(decisions[2].Protocol, "udp");
  EXPECT_EQ(decisions[2].DeviceID, "d2");
  EXPECT_EQ(decisions[3].CUID, "h-ali&101");
  EXPECT_EQ(decisions[3].HotelID, "h3");
}

TEST_F(IngressResolverTest, X2BOSAndTCLCallsCountAsTCL) {
  // Taken first so that only the change counts, whatever earlier tests in the same process added
  // to the counters.
  const std::string before = platform::metrics::Render();
  // The four calls give, in order, a handled and a refused X2BOS request, a TV request that can't
  // be proven, and a refused DuerOS request. ASSERT_TRUE only checks that an answer came; the
  // outcomes are checked through the counters.
  ASSERT_TRUE(Post("/iot/XiaoDu", DirectiveBody(kX2BOS, "cuid-tcl", "iot-tcl")));
  ASSERT_TRUE(Post("/iot/XiaoDu", DirectiveBody(kX2BOS, "cuid-tcl", "stolen")));
  ASSERT_TRUE(Post("/iot/GetDevicesForTV", TCLBody("h-tv", "101")));
  ASSERT_TRUE(Post("/iot/XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "stolen")));
  EXPECT_EQ(
      testsupport::MetricDeltaMismatches(
          before, platform::metrics::Render(),
          {
              {R"(kavel_ingress_outcomes_total{code="HANDLED",platform="tcl"})", 1},
              {R"(kavel_ingress_outcomes_total{code="ROUTE_ACCESS_DENIED",platform="tcl"})", 1},
              {R"(kavel_ingress_outcomes_total{code="ROUTE_SOURCE_NOT_READY",platform="tcl"})", 1},
              {R"(kavel_ingress_outcomes_total{code="ROUTE_ACCESS_DENIED",platform="dueros"})", 1},
              {R"(kavel_ingress_outcomes_total{code="HANDLED",platform="dueros"})", 0},
          }),
      "");
}

TEST_F(IngressResolverTest, ReadinessFollowsTheBackendIdentityCheck) {
  // The returned error converts to true when it holds a failure, so false means ready. No rebuild
  // follows the fault, so readiness has to be checked anew on each call.
  EXPECT_FALSE(module_->Ready(core::Context::Background()));
  backend_->SetFault(kavelfake::Endpoint::kMe, {.status = 500});
  EXPECT_TRUE(module_->Ready(core::Context::Background()));
}

}  // namespace
}  // namespace kavel::modules::voice::ingress
