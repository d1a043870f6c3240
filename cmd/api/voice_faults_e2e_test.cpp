// End-to-end: the DuerOS discovery path of the real kavel-api binary while the KAVEL backend
// and the Xiaodu platform misbehave, and while clients stall. Every fault must end in the
// answer its step owns (a refusal before the device handler, or the failure envelope after
// it), never in a discovery success; a backend that hangs must not hold the service past its
// deadline, and the concurrency gate must refuse rather than queue.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/e2e_support.h"
#include "internal/bootstrap/test_bodies.h"
#include "internal/platform/jsonx/value.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/providerfakes/xiaodu.h"

namespace {

namespace kavelfake = kavel::testsupport::kavelfake;
using kavel::bootstrap::testing::DirectiveBody;
using kavel::e2e::Clock;
using kavel::e2e::Env;
using kavel::e2e::Exchange;
using kavel::e2e::FreePort;
using kavel::e2e::Process;
using kavel::e2e::Response;
using kavel::e2e::Socket;
using kavel::e2e::WaitAccepting;
using kavel::testsupport::providerfakes::Xiaodu;
using namespace std::chrono_literals;

const std::string kBotID = "bot-faults";
const std::string kCUID = "cuid-faults";
const std::string kIotToken = "iot-faults";
const std::string kInternalToken = "faults-internal-token-0123456789ab";
constexpr std::string_view kDuerDiscovery = "DuerOS.ConnectedHome.Discovery";

const std::string kNotReady = "{\"error\":\"ROUTE_SOURCE_NOT_READY\"}\n";
const std::string kMalfunction =
    R"({"header":{"messageId":"m-1","namespace":"DuerOS.ConnectedHome.Discovery",)"
    R"("name":"TargetHardwareMalfunctionError","payloadVersion":"1"},"payload":{}})"
    "\n";

// The backend's answers as the fake's model would give them, for faults that keep the shape
// and change only the size.
const std::string kBinding =
    R"({"data":{"provider":"xiaodu","hotel_id":"h1","room_id":"r1","device_id":"d1",)"
    R"("deployment_id":"dep1","comm_type":"mqtt","cuid_value":"cuid-faults","skill_id":""}})";
const std::string kCatalog =
    R"({"data":{"hotel_id":"h1","device_id":"d1","protocol":"mqtt","allowed":true,"devices":[)"
    R"({"id":"l1","name":"Lamp","description":"","model":"","kind":"light","group":"",)"
    R"("aliases":[],"capabilities":["power"],"reachable":true}]}})";

// A valid answer grown to exactly `size` bytes with trailing white space.
std::string Padded(const std::string& json, std::size_t size) {
  return json + std::string(size - json.size(), ' ');
}

class VoiceFaultsE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto backend = kavelfake::Backend::Start();
    ASSERT_TRUE(backend) << backend.error().Message();
    backend_ = std::move(*backend).release();
    auto xd = Xiaodu::Start();
    ASSERT_TRUE(xd) << xd.error().Message();
    xiaodu_ = std::move(*xd).release();

    backend_->AddUnit(
        {.hotel_id = "h1", .device_id = "d1", .devices = {{.id = "l1", .name = "Lamp"}}});
    backend_->AddBinding({.provider = "xiaodu",
                          .cuid = kCUID,
                          .hotel_id = "h1",
                          .room_id = "r1",
                          .device_id = "d1",
                          .deployment_id = "dep1"});
    xiaodu_->AddIotToken(kCUID, kBotID, kIotToken);

    port_ = FreePort();
    service_ = new Process({}, ServiceEnv(port_, "warn"));
    ASSERT_TRUE(WaitAccepting(port_)) << service_->Stdout() << service_->Stderr();
  }

  static Env ServiceEnv(int port, const std::string& log_level) {
    return {
        {"HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
        {"LOG_LEVEL", log_level},
        {"SSL_CERT_FILE", xiaodu_->CAFile()},
        {"VOICE_ENABLED", "true"},
        {"INTERNAL_API_TOKEN", kInternalToken},
        {"KAVEL_BASE_URL", backend_->BaseURL()},
        {"KAVEL_SERVICE_TOKEN", backend_->Token()},
        {"KAVEL_APP_SOURCE", backend_->Source()},
        {"XIAODU_APP_ID", xiaodu_->options().app_id},
        {"XIAODU_APP_SECRET", xiaodu_->options().secret},
        {"XIAODU_BOT_ID", kBotID},
        {"XIAODU_API_ORIGIN", xiaodu_->BaseURL()},
        {"TCL_APP_ID", "tcl-app"},
        {"TCL_APP_SECRET", "tcl-secret"},
        {"TCL_API_ORIGIN", xiaodu_->BaseURL()},
        {"TMALL_ACCESS_KEY_ID", "ak"},
        {"TMALL_ACCESS_KEY_SECRET", "sk"},
        {"TMALL_CALLBACK_APP_NAME", "skill"},
        {"TMALL_CALLBACK_APP_KEY", "skill-key"},
    };
  }

  static void TearDownTestSuite() {
    if (service_ != nullptr) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(5s), 0) << service_->Stdout();
    }
    delete service_;
    delete xiaodu_;
    delete backend_;
    service_ = nullptr;
  }

  void TearDown() override {
    backend_->ClearFaults();
    xiaodu_->ClearFaults();
  }

  static Response Discover() {
    return Exchange(port_, "POST", "/iot/XiaoDu", {"Content-Type: application/json"},
                    DirectiveBody(kDuerDiscovery, kCUID, kIotToken));
  }

  // The same call, waiting long enough for one held up by a hung backend.
  static Response DiscoverWaiting() {
    const std::string body = DirectiveBody(kDuerDiscovery, kCUID, kIotToken);
    Socket s;
    if (!s.Connect(port_)) return {};
    s.Send(
        "POST /iot/XiaoDu HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    return kavel::e2e::Parse(s.ReadAll(20s));
  }

  static void ExpectDiscovered(const Response& r) {
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.find("\"name\":\"DiscoverAppliancesResponse\""), std::string::npos) << r.body;
  }

  static int port_;
  static Process* service_;
  static kavelfake::Backend* backend_;
  static Xiaodu* xiaodu_;
};
int VoiceFaultsE2ETest::port_ = 0;
Process* VoiceFaultsE2ETest::service_ = nullptr;
kavelfake::Backend* VoiceFaultsE2ETest::backend_ = nullptr;
Xiaodu* VoiceFaultsE2ETest::xiaodu_ = nullptr;

// A binding lookup that fails is a refusal at the ingress; a catalog read that fails comes
// after the device handler took over and is told to the platform in its own envelope. The
// size cases keep a valid answer and only grow it, so the cap is what refuses them.
TEST_F(VoiceFaultsE2ETest, BackendFaultsOnDiscovery) {
  constexpr std::size_t kCap = 1'048'576;
  struct Case {
    std::string name;
    kavelfake::Endpoint endpoint;
    kavelfake::Fault fault;
    std::string want;  // "" for a discovery success
  };
  using kavelfake::Endpoint;
  const std::vector<Case> cases = {
      {"lookup: connection cut", Endpoint::kResolveBinding, {.cut = true}, kNotReady},
      {"lookup: 500", Endpoint::kResolveBinding, {.status = 500}, kNotReady},
      {"lookup: 503", Endpoint::kResolveBinding, {.status = 503}, kNotReady},
      {"lookup: 408", Endpoint::kResolveBinding, {.status = 408}, kNotReady},
      {"lookup: not JSON", Endpoint::kResolveBinding, {.body = "<html>oops</html>"}, kNotReady},
      {"lookup: truncated", Endpoint::kResolveBinding, {.body = kBinding.substr(0, 40)}, kNotReady},
      {"lookup: no data", Endpoint::kResolveBinding, {.body = R"({"data":null})"}, kNotReady},
      {"lookup: at the cap", Endpoint::kResolveBinding, {.body = Padded(kBinding, kCap)}, ""},
      {"lookup: over the cap",
       Endpoint::kResolveBinding,
       {.body = Padded(kBinding, kCap + 1)},
       kNotReady},
      {"lookup: filler over the cap",
       Endpoint::kResolveBinding,
       {.body_size = 4 * kCap},
       kNotReady},
      {"catalog: connection cut", Endpoint::kCatalog, {.cut = true}, kMalfunction},
      {"catalog: 500", Endpoint::kCatalog, {.status = 500}, kMalfunction},
      {"catalog: 502", Endpoint::kCatalog, {.status = 502}, kMalfunction},
      {"catalog: 408", Endpoint::kCatalog, {.status = 408}, kMalfunction},
      {"catalog: not JSON", Endpoint::kCatalog, {.body = "<html>oops</html>"}, kMalfunction},
      {"catalog: truncated", Endpoint::kCatalog, {.body = kCatalog.substr(0, 60)}, kMalfunction},
      {"catalog: devices not a list",
       Endpoint::kCatalog,
       {.body = R"({"data":{"hotel_id":"h1","device_id":"d1","protocol":"mqtt",)"
                R"("allowed":true,"devices":{}}})"},
       kMalfunction},
      {"catalog: at the cap", Endpoint::kCatalog, {.body = Padded(kCatalog, kCap)}, ""},
      {"catalog: over the cap",
       Endpoint::kCatalog,
       {.body = Padded(kCatalog, kCap + 1)},
       kMalfunction},
      {"catalog: filler over the cap", Endpoint::kCatalog, {.body_size = 4 * kCap}, kMalfunction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearFaults();
    backend_->SetFault(c.endpoint, c.fault);
    const std::size_t catalogs = backend_->Requests(Endpoint::kCatalog).size();
    Response r = Discover();
    if (c.want.empty()) {
      ExpectDiscovered(r);
      continue;
    }
    EXPECT_EQ(r.status, c.want == kNotReady ? 503 : 200) << r.raw;
    EXPECT_EQ(r.body, c.want);
    if (c.endpoint == Endpoint::kResolveBinding) {
      EXPECT_EQ(backend_->Requests(Endpoint::kCatalog).size(), catalogs)
          << "a refused lookup reads no catalog";
    }
  }
  backend_->ClearFaults();
  ExpectDiscovered(Discover());
}

// The platform's IoT token check sits between the lookup and the catalog: when it cannot be
// had, the caller is not proven and nothing is read.
TEST_F(VoiceFaultsE2ETest, PlatformCheckFaultsOnDiscovery) {
  using Fault = kavel::testsupport::providerfakes::Fault;
  struct Case {
    std::string name;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"connection cut", {.cut = true}},
      {"503", {.status = 503}},
      {"not JSON", {.body = "<html>oops</html>"}},
      {"filler over the cap", {.body_size = 2'000'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xiaodu_->ClearFaults();
    xiaodu_->SetFault(Xiaodu::Endpoint::kCheckIotToken, c.fault);
    const std::size_t catalogs = backend_->Requests(kavelfake::Endpoint::kCatalog).size();
    Response r = Discover();
    EXPECT_EQ(r.status, 503) << r.raw;
    EXPECT_EQ(r.body, kNotReady);
    EXPECT_EQ(backend_->Requests(kavelfake::Endpoint::kCatalog).size(), catalogs);
  }
}

// One discovery hangs in the binding lookup and the rest of the platforms' share of the gate
// in the catalog read: together they hold every slot the platforms may take, so the next
// platform call is refused at once, while the liveness probe and an internal action are still
// served from the reserve. Each hung call ends at the service's own deadline in its step's
// answer, and the service serves normally afterwards. A client that trickles its header
// meanwhile never gets a slot nor an answer.
TEST_F(VoiceFaultsE2ETest, HangingBackendFillsThePlatformsShareOfTheGate) {
  constexpr int kSlots = 32 - 8;  // the default reserve is a quarter

  // The slow header runs alongside; it never reaches the gate.
  auto trickled = std::async(std::launch::async, [] {
    Socket s;
    if (!s.Connect(port_)) return std::string("no connection");
    s.Send("POST /iot/XiaoDu HTTP/1.1\r\nHost: x\r\n");
    std::string unread;
    const auto until = Clock::now() + 15s;
    while (Clock::now() < until) {
      if (s.WaitClosed(500ms, &unread)) return unread;
      if (!s.Send("X-Trickle: y\r\n")) return unread;
    }
    return std::string("still open");
  });

  // A fault is taken when the fake builds its answer; the edit tells when that happened, so
  // the hung lookup stays hung when the faults change after it.
  auto held = std::make_shared<std::atomic<int>>(0);
  auto hang = [held] {
    return kavelfake::Fault{.edit = [held](kavel::platform::jsonx::Value&) { ++*held; },
                            .delay = 30s};  // past every deadline; woken when the fake stops
  };
  auto wait_held = [&held](int n) {
    const auto until = Clock::now() + 5s;
    while (held->load() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return held->load();
  };

  backend_->SetFault(kavelfake::Endpoint::kResolveBinding, hang());
  std::vector<std::future<Response>> calls;
  calls.push_back(std::async(std::launch::async, DiscoverWaiting));
  ASSERT_EQ(wait_held(1), 1);
  backend_->ClearFaults();
  backend_->SetFault(kavelfake::Endpoint::kCatalog, hang());
  for (int i = 1; i < kSlots; ++i) {
    calls.push_back(std::async(std::launch::async, DiscoverWaiting));
  }
  ASSERT_EQ(wait_held(kSlots), kSlots);

  Response busy = Discover();
  EXPECT_EQ(busy.status, 503) << busy.raw;
  EXPECT_EQ(busy.body, "{\"error\":\"SERVER_BUSY\"}\n");
  EXPECT_FALSE(busy.Has("X-Request-ID"));

  for (int i = 0; i < 5; ++i) {
    Response alive = Exchange(port_, "GET", "/healthz", {}, "");
    EXPECT_EQ(alive.status, 200) << alive.raw;
  }
  Response action =
      Exchange(port_, "POST", "/internal/api/v1/voice/actions",
               {"Authorization: Bearer " + kInternalToken, "Content-Type: application/json"},
               R"({"provider":"xiaodu","hotel_id":"h1","device_id":"d1","operation":"welcome",)"
               R"("request_id":"while-flooded","parameters":{"text":"Welcome"}})");
  EXPECT_EQ(action.status, 200) << action.raw;
  EXPECT_NE(action.body.find(R"("accepted":true)"), std::string::npos) << action.body;

  Response first = calls.front().get();
  EXPECT_EQ(first.status, 503) << first.raw;
  EXPECT_EQ(first.body, kNotReady);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    Response r = calls[i].get();
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, kMalfunction);
  }

  const std::string slow = trickled.get();
  EXPECT_EQ(slow.find("HTTP/1.1 2"), std::string::npos) << slow;
  EXPECT_NE(slow, "still open");

  backend_->ClearFaults();
  ExpectDiscovered(Discover());
}

// An upstream that fails every call is visible in the log: one WARN line per kind for many
// calls, naming the target and the kind and the trace of a call, and each refused request's
// reason says which upstream failed how.
TEST_F(VoiceFaultsE2ETest, AnOutageShowsInTheLog) {
  using Fault = kavel::testsupport::providerfakes::Fault;
  const int port = FreePort();
  Process service({}, ServiceEnv(port, "info"));
  ASSERT_TRUE(WaitAccepting(port)) << service.Stdout() << service.Stderr();
  struct Case {
    std::string name;
    Fault fault;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"platform 503", {.status = 503}, "status 503"},
      {"platform drops the connection", {.cut = true}, "connection dropped"},
      {"platform answers nonsense", {.body = "<html>oops</html>"}, "undecodable"},
  };
  constexpr int kCalls = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xiaodu_->ClearFaults();
    xiaodu_->SetFault(Xiaodu::Endpoint::kCheckIotToken, c.fault);
    for (int i = 0; i < kCalls; ++i) {
      Response r = Exchange(port, "POST", "/iot/XiaoDu", {"Content-Type: application/json"},
                            DirectiveBody(kDuerDiscovery, kCUID, kIotToken));
      EXPECT_EQ(r.status, 503) << r.raw;
      EXPECT_EQ(r.body, kNotReady);
    }
  }
  xiaodu_->ClearFaults();
  // What the catch-all does not serve is named as such, never as the catch-all.
  EXPECT_EQ(Exchange(port, "GET", "/no/such/legacy/path").status, 404);
  EXPECT_EQ(Exchange(port, "GET", "/api/login").status, 405);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(5s), 0);

  std::map<std::string, int> reasons;
  std::set<std::string> traces;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> warned;
  std::istringstream lines(service.Stdout());
  for (std::string line; std::getline(lines, line);) {
    auto f = kavel::testsupport::LogFields(line);
    if (f["msg"] == "request" && f["route"] == "/") {
      ++reasons[f["reason"]];
      traces.insert(f["trace_id"]);
    }
    if (f["msg"] == "upstream failing") warned[f["kind"]].push_back(f);
    if (f["msg"] == "request" && f["status"] == "404") {
      EXPECT_EQ(f["route"], "(not found)");
      EXPECT_EQ(f.count("code"), 0u) << "a plain-text answer has no code";
    }
    if (f["msg"] == "request" && f["status"] == "405") {
      EXPECT_EQ(f["route"], "(method not allowed)");
      EXPECT_EQ(f["code"], "METHOD_NOT_ALLOWED");
    }
  }
  EXPECT_NE(service.Stdout().find(R"x("route":"(not found)","status":404)x"), std::string::npos);
  EXPECT_NE(service.Stdout().find(R"x("route":"(method not allowed)","status":405)x"),
            std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasons["iot token check unavailable: xiaodu " + c.kind], kCalls);
    ASSERT_EQ(warned[c.kind].size(), 1u) << "one line for the whole outage";
    auto& f = warned[c.kind].front();
    EXPECT_EQ(f["level"], "WARN");
    EXPECT_EQ(f["target"], "xiaodu");
    EXPECT_EQ(f["count"], "1");
    EXPECT_TRUE(traces.count(f["trace_id"])) << f["trace_id"];
  }
}

// A header that grows past the block limit a little at a time is refused as too large, however
// slowly it comes.
TEST_F(VoiceFaultsE2ETest, TrickledHeaderPastTheBlockLimit) {
  Socket s;
  ASSERT_TRUE(s.Connect(port_));
  ASSERT_TRUE(s.Send("POST /iot/XiaoDu HTTP/1.1\r\nHost: x\r\n"));
  // Stop sending once the answer starts, so a reset cannot swallow it.
  std::string answer;
  for (int i = 0; i < 40 && answer.empty(); ++i) {
    if (!s.Send("X-Pad-" + std::to_string(i) + ": " + std::string(500, 'p') + "\r\n")) break;
    s.ReadSome(answer, Clock::now() + 20ms);
  }
  s.WaitClosed(5s, &answer);
  ASSERT_GE(answer.size(), 12u) << answer;
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer;
}

}  // namespace
