// End-to-end: the voice paths of the real kavel-api binary. The service runs with voice and
// voice management on against loopback fakes of every outside party: the KAVEL backend, the
// Xiaodu, TCL and AliGenie platforms over TLS (trusted through SSL_CERT_FILE and reached through
// the provider-host settings) and the hotel management backend.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/api/e2e_support.h"
#include "cmd/api/voice_env.h"
#include "internal/bootstrap/test_bodies.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/aligeniefake/aligeniefake.h"
#include "internal/testsupport/fake_json.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/mgmtfake/mgmtfake.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"

namespace {

namespace crypto = kavel::platform::crypto;
namespace jsonx = kavel::platform::jsonx;
namespace kavelfake = kavel::testsupport::kavelfake;
namespace mgmtfake = kavel::testsupport::mgmtfake;
namespace aligeniefake = kavel::testsupport::aligeniefake;
using kavel::bootstrap::testing::AliBody;
using kavel::bootstrap::testing::AliFields;
using kavel::bootstrap::testing::AliToken;
using kavel::bootstrap::testing::DirectiveBody;
using kavel::e2e::Env;
using kavel::e2e::Exchange;
using kavel::e2e::FreePort;
using kavel::e2e::Process;
using kavel::e2e::Response;
using kavel::e2e::WaitAccepting;
using kavel::testsupport::providerfakes::TCL;
using kavel::testsupport::providerfakes::Xiaodu;
using namespace std::chrono_literals;

const std::string kAdminToken = "voice-e2e-admin-token-0123456789abcdef";
const std::string kBearer = "Authorization: Bearer " + kAdminToken;
const std::string kBotID = "bot-1";
const std::string kAppName = "hotel-skill";
const std::string kAppKey = "k3y";
const std::string kJSONUTF8 = "application/json; charset=utf-8";

constexpr std::string_view kDuerDiscovery = "DuerOS.ConnectedHome.Discovery";
constexpr std::string_view kDuerControl = "DuerOS.ConnectedHome.Control";
constexpr std::string_view kX2BOSControl = "X2BOS.ConnectedHome.Control";

// A control directive for one appliance.
std::string ControlBody(std::string_view ns, std::string_view cuid, std::string_view token,
                        std::string_view name, std::string_view appliance,
                        std::string_view message_id) {
  jsonx::Value header = jsonx::Value::MakeObject();
  header.Add("messageId", message_id);
  header.Add("namespace", ns);
  header.Add("name", name);
  header.Add("payloadVersion", "1");
  jsonx::Value ref = jsonx::Value::MakeObject();
  ref.Add("applianceId", appliance);
  jsonx::Value payload = jsonx::Value::MakeObject();
  payload.Add("cuid", cuid);
  payload.Add("accessToken", token);
  payload.Add("appliance", std::move(ref));
  jsonx::Value body = jsonx::Value::MakeObject();
  body.Add("header", std::move(header));
  body.Add("payload", std::move(payload));
  return jsonx::Marshal(body);
}

jsonx::Value ParseJSON(std::string_view text) {
  jsonx::Value v;
  EXPECT_FALSE(jsonx::Unmarshal(text, v)) << text;
  return v;
}

std::string StringAt(const jsonx::Value& v, std::initializer_list<std::string_view> path) {
  const jsonx::Value* at = &v;
  for (std::string_view name : path) {
    at = at->is_object() ? at->Find(name) : nullptr;
    if (at == nullptr) return "<absent>";
  }
  return at->is_string() ? at->AsString() : "<not a string>";
}

std::string Quote(std::string_view s) { return jsonx::Marshal(jsonx::Value(s)); }

// The service with voice and voice management on, shared by the tests of this suite, and the
// fakes it talks to. Each test uses its own hotels, so tests do not see each other's records.
class VoiceE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fakes = kavel::e2e::StartVoiceFakes();
    ASSERT_TRUE(fakes) << fakes.error().Message();
    backend_ = fakes->backend.release();
    xiaodu_ = fakes->xiaodu.release();
    tcl_ = fakes->tcl.release();
    aligenie_ = fakes->aligenie.release();
    auto mgmt = mgmtfake::Backend::Start();
    ASSERT_TRUE(mgmt) << mgmt.error().Message();
    mgmt_ = std::move(*mgmt).release();

    Seed();
    port_ = FreePort();
    service_ = new Process({}, VoiceEnv(port_, true, true));
    ASSERT_TRUE(WaitAccepting(port_)) << service_->Stdout();
  }

  static void TearDownTestSuite() {
    if (service_ != nullptr) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(5s), 0) << service_->Stdout();
      // Every line the whole suite made the service write, against every credential it holds
      // or was sent: settings, the speakers' IoT tokens, the users' management credentials.
      Env secrets = VoiceEnv(port_, true, true);
      secrets["XIAODU_IOT_TOKEN"] = "iot-xd";
      secrets["TCL_IOT_TOKEN"] = "iot-tcl";
      secrets["ALICE_USER_TOKEN"] = "Bearer alice-0001";
      secrets["BOB_USER_TOKEN"] = "Bearer bob-0002";
      const std::string log = service_->FinalStdout();
      EXPECT_EQ(kavel::e2e::LeakedSecrets(log, secrets), "");
      const auto access = kavel::e2e::LogRecords(log, "request");
      EXPECT_GT(access.size(), 20u);
      for (const std::string& line : access) {
        EXPECT_NE(line.find("\"trace_id\":\""), std::string::npos) << line;
        EXPECT_EQ(line.find('?'), std::string::npos) << "no query in " << line;
      }
    }
    delete service_;
    delete mgmt_;
    delete aligenie_;
    delete tcl_;
    delete xiaodu_;
    delete backend_;
    service_ = nullptr;
  }

  void TearDown() override {
    backend_->ClearFaults();
    xiaodu_->ClearFaults();
    tcl_->ClearFaults();
    mgmt_->ClearFaults();
  }

  // Every setting a voice-on deployment needs, pointed at the fakes.
  static Env VoiceEnv(int port, bool voice, bool management) {
    Env env = kavel::e2e::VoiceOnEnv(port, kAdminToken, {*backend_, *xiaodu_, *tcl_, *aligenie_},
                                     kBotID, kAppName, kAppKey);
    env["VOICE_ENABLED"] = voice ? "true" : "false";
    env["VOICE_MANAGEMENT_ENABLED"] = management ? "true" : "false";
    env["VOICE_MANAGEMENT_KAVEL_URL"] = mgmt_->BaseURL();
    // The service's own readiness checks only at start, so the backend calls the tests count
    // are their own.
    env["READINESS_INTERVAL"] = "1h";
    return env;
  }

  // One room control unit with one device, and a speaker bound to it.
  static void AddRoom(const std::string& n, kavelfake::Device device) {
    backend_->AddUnit({.hotel_id = "h" + n, .device_id = "d" + n, .devices = {std::move(device)}});
  }
  static void Bind(const std::string& provider, const std::string& cuid, const std::string& n,
                   const std::string& skill = "") {
    backend_->AddBinding({.provider = provider,
                          .cuid = cuid,
                          .hotel_id = "h" + n,
                          .room_id = "r" + n,
                          .device_id = "d" + n,
                          .deployment_id = "dep" + n,
                          .skill_id = skill});
  }

  static void Seed() {
    AddRoom("1", {.id = "l1", .name = "Lamp"});
    Bind("xiaodu", "cuid-xd", "1");
    xiaodu_->AddIotToken("cuid-xd", kBotID, "iot-xd");

    AddRoom("2", {.id = "l2", .name = "Desk lamp"});
    Bind("tcl", "cuid-tcl", "2", "skill-2");
    tcl_->AddIotToken("cuid-tcl", "skill-2", "iot-tcl");

    AddRoom("3", {.id = "c3", .name = "Curtain", .kind = "curtain"});
    Bind("tmall", "h-ali&101", "3");

    // Two speakers in one room for outbound actions, and a room seen by two platforms.
    AddRoom("5", {.id = "l5", .name = "Lamp"});
    Bind("xiaodu", "spk-a", "5");
    Bind("xiaodu", "spk-b", "5");
    AddRoom("6", {.id = "l6", .name = "Lamp"});
    Bind("xiaodu", "spk-e1", "6");
    Bind("tcl", "spk-e2", "6", "skill-6");

    // A speaker of its own for the hang-up of an action, so no other test sees its calls.
    AddRoom("8", {.id = "l8", .name = "Lamp"});
    Bind("xiaodu", "spk-h8", "8");

    backend_->SetControlResponder(
        [](const kavelfake::ControlCall&) { return kavelfake::ControlReply{"acknowledged"}; });

    mgmt_->GrantProject(
        "Bearer alice-0001", "h7", "xiaodu",
        {.can_manage = true,
         .project = mgmtfake::Project{.hotel_id = "h7", .provider = "xiaodu", .project_id = "42"}});
    mgmt_->AddUser("Bearer bob-0002");
    xiaodu_->SetShop("42", {{.cuid = "spk-m1", .room_name = "701", .mac = "aa:bb:cc:dd:ee:01"}});
  }

  static Response Post(const std::string& path, const std::string& body,
                       std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return Exchange(port_, "POST", path, std::move(headers), body);
  }
  static Response Get(const std::string& target, std::vector<std::string> headers = {}) {
    return Exchange(port_, "GET", target, std::move(headers));
  }

  // The last control the backend got for a hotel.
  static std::optional<kavelfake::ControlCall> LastControl(std::string_view hotel_id) {
    std::optional<kavelfake::ControlCall> last;
    for (auto& c : backend_->Controls()) {
      if (c.hotel_id == hotel_id) last = std::move(c);
    }
    return last;
  }

  static int port_;
  static Process* service_;
  static kavelfake::Backend* backend_;
  static Xiaodu* xiaodu_;
  static TCL* tcl_;
  static aligeniefake::Platform* aligenie_;
  static mgmtfake::Backend* mgmt_;
};
int VoiceE2ETest::port_ = 0;
Process* VoiceE2ETest::service_ = nullptr;
kavelfake::Backend* VoiceE2ETest::backend_ = nullptr;
Xiaodu* VoiceE2ETest::xiaodu_ = nullptr;
TCL* VoiceE2ETest::tcl_ = nullptr;
aligeniefake::Platform* VoiceE2ETest::aligenie_ = nullptr;
mgmtfake::Backend* VoiceE2ETest::mgmt_ = nullptr;

TEST_F(VoiceE2ETest, DuerOSDiscoveryAndControl) {
  const std::size_t checks = xiaodu_->Requests(Xiaodu::Endpoint::kCheckIotToken).size();
  const std::size_t catalogs = backend_->Requests(kavelfake::Endpoint::kCatalog).size();

  Response discovery = Post("/iot/XiaoDu", DirectiveBody(kDuerDiscovery, "cuid-xd", "iot-xd"));
  ASSERT_EQ(discovery.status, 200) << discovery.raw;
  EXPECT_EQ(discovery.Header("Content-Type"), kJSONUTF8);
  const jsonx::Value doc = ParseJSON(discovery.body);
  EXPECT_EQ(StringAt(doc, {"header", "name"}), "DiscoverAppliancesResponse");
  EXPECT_EQ(StringAt(doc, {"header", "messageId"}), "m-1");
  const jsonx::Value* appliances = doc.Find("payload");
  appliances = appliances ? appliances->Find("discoveredAppliances") : nullptr;
  ASSERT_TRUE(appliances && appliances->is_array()) << discovery.body;
  ASSERT_EQ(appliances->items().size(), 1u) << discovery.body;
  EXPECT_EQ(StringAt(appliances->items()[0], {"applianceId"}), "l1");
  EXPECT_EQ(StringAt(appliances->items()[0], {"friendlyName"}), "Lamp");

  // The call was proven at the platform with the configured bot, then the catalog read.
  const auto verified = xiaodu_->Requests(Xiaodu::Endpoint::kCheckIotToken);
  ASSERT_EQ(verified.size(), checks + 1);
  bool seen = false;
  for (const auto& call : xiaodu_->Calls()) {
    if (call.method != "checkIotToken" || call.cuid != "cuid-xd") continue;
    seen = true;
    EXPECT_EQ(StringAt(call.param, {"botId"}), kBotID);
    EXPECT_EQ(StringAt(call.param, {"iotAccessToken"}), "iot-xd");
  }
  EXPECT_TRUE(seen);
  const auto read = backend_->Requests(kavelfake::Endpoint::kCatalog);
  ASSERT_EQ(read.size(), catalogs + 1);
  EXPECT_TRUE(read.back().path.starts_with("/api/external/v1/voice/hotels/h1/devices/d1/"))
      << read.back().path;

  Response control = Post("/iot/XiaoDu", ControlBody(kDuerControl, "cuid-xd", "iot-xd",
                                                     "TurnOnRequest", "l1", "m-ctl-1"));
  ASSERT_EQ(control.status, 200) << control.raw;
  EXPECT_EQ(control.body,
            R"({"header":{"messageId":"m-ctl-1","namespace":"DuerOS.ConnectedHome.Control",)"
            R"("name":"TurnOnConfirmation","payloadVersion":"1"},"payload":{}})"
            "\n");
  const std::optional<kavelfake::ControlCall> sent = LastControl("h1");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->device_id, "d1");
  EXPECT_EQ(sent->provider, "xiaodu");
  // A repeated platform message must land on the same backend key, which covers what it asks.
  EXPECT_EQ(sent->idempotency_key, crypto::SHA256Hex(R"(["xiaodu","h1","d1","m-ctl-1",)" +
                                                     jsonx::Marshal(sent->changes) + "]"));
  EXPECT_EQ(jsonx::Marshal(sent->changes),
            R"([{"target":{"id":"l1"},"property":"power","value":1,"relative":false,)"
            R"("power_on":false}])");
}

// The answers the service used keep their connections: once every loop has one, discoveries
// open few new connections to the backend and the platform, not one per call.
TEST_F(VoiceE2ETest, DiscoveriesKeepTheirConnections) {
  auto discover = [] {
    Response got = Post("/iot/XiaoDu", DirectiveBody(kDuerDiscovery, "cuid-xd", "iot-xd"));
    EXPECT_EQ(got.status, 200) << got.raw;
  };
  // The connections `requests` opened beyond the first `before` ones, and how many calls they
  // carried.
  struct Opened {
    std::size_t calls = 0;
    std::size_t connections = 0;
  };
  auto opened = [](const std::vector<kavel::testsupport::RecordedRequest>& requests,
                   std::size_t before) {
    Opened out;
    std::size_t seen = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
      ++out.calls;
      seen = std::max(seen, requests[i].connection);
    }
    std::size_t had = 0;
    for (std::size_t i = 0; i < before; ++i) had = std::max(had, requests[i].connection);
    out.connections = seen > had ? seen - had : 0;
    return out;
  };
  constexpr int kDiscoveries = 24;
  for (int i = 0; i < kDiscoveries; ++i) discover();
  const std::size_t backend_before = backend_->Requests().size();
  const std::size_t platform_before = xiaodu_->Requests().size();
  for (int i = 0; i < kDiscoveries; ++i) discover();

  for (const auto& [name, got] :
       {std::pair{"backend", opened(backend_->Requests(), backend_before)},
        std::pair{"platform", opened(xiaodu_->Requests(), platform_before)}}) {
    SCOPED_TRACE(name);
    ASSERT_GE(got.calls, static_cast<std::size_t>(kDiscoveries));
    EXPECT_LE(got.connections * 2, got.calls);
  }
}

// Now as the platform stamps its calls: milliseconds since 1970.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(VoiceE2ETest, AliGenieDiscoveryIsSigned) {
  const AliFields fields{
      .app_name = kAppName, .hotel_id = "h-ali", .request_time = NowMillis(), .room_no = "101"};
  struct Case {
    std::string name;
    std::string request_id;  // one per call: a request id stands for one body
    std::function<std::string(const AliFields&)> token;
    int status;
    std::string app_name = std::string(kAppName);
  };
  const std::vector<Case> cases = {
      {"signed with the callback key", "req-1",
       [](const AliFields& f) { return AliToken(f, kAppKey); }, 200},
      {"signed with another key", "req-2",
       [](const AliFields& f) { return AliToken(f, "not-the-key"); }, 403},
      {"signed correctly under another application name", "req-3",
       [](const AliFields& f) { return AliToken(f, kAppKey); }, 403, "other-skill"},
      {"upper-case digest", "req-4",
       [](const AliFields& f) {
         std::string t = AliToken(f, kAppKey);
         for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return t;
       },
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t catalogs = backend_->Requests(kavelfake::Endpoint::kCatalog).size();
    AliFields f = fields;
    f.request_id = c.request_id;
    f.app_name = c.app_name;
    Response r = Post("/iot/aligenie", AliBody(f, kAppKey, c.token(f)));
    ASSERT_EQ(r.status, c.status) << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"ROUTE_ACCESS_DENIED\"}\n");
      EXPECT_EQ(backend_->Requests(kavelfake::Endpoint::kCatalog).size(), catalogs);
      continue;
    }
    EXPECT_EQ(r.Header("Content-Type"), kJSONUTF8);
    const jsonx::Value doc = ParseJSON(r.body);
    ASSERT_TRUE(doc.is_object()) << r.body;
    EXPECT_TRUE(doc.Find("success") && doc.Find("success")->AsBool()) << r.body;
    EXPECT_EQ(doc.Find("statusCode") ? doc.Find("statusCode")->literal() : "", "200");
    EXPECT_EQ(StringAt(doc, {"requestId"}), c.request_id);
    EXPECT_NE(doc.Find("result"), nullptr) << r.body;
    EXPECT_NE(r.body.find("Curtain"), std::string::npos) << r.body;
    EXPECT_EQ(backend_->Requests(kavelfake::Endpoint::kCatalog).size(), catalogs + 1);
  }
}

TEST_F(VoiceE2ETest, AliGenieCallsCannotBeReplayed) {
  const std::size_t lookups = backend_->Requests(kavelfake::Endpoint::kResolveBinding).size();
  auto call = [&](AliFields f) { return Post("/iot/aligenie", AliBody(f, kAppKey)); };
  const AliFields fresh{.app_name = kAppName,
                        .hotel_id = "h-ali",
                        .request_id = "req-replay",
                        .request_time = NowMillis(),
                        .room_no = "101"};
  EXPECT_EQ(call(fresh).status, 200);
  EXPECT_EQ(call(fresh).status, 200) << "a platform retry of the same body is served";
  const std::size_t served = backend_->Requests(kavelfake::Endpoint::kResolveBinding).size();
  EXPECT_EQ(served, lookups + 2);

  const struct {
    std::string name;
    AliFields fields;
  } refused[] = {
      {"same request id, another body",
       [&] {
         AliFields f = fresh;
         f.command_type = "queryall";
         return f;
       }()},
      {"request time from 1970",
       [&] {
         AliFields f = fresh;
         f.request_id = "req-old";
         f.request_time = 1;
         return f;
       }()},
      {"request time far ahead",
       [&] {
         AliFields f = fresh;
         f.request_id = "req-ahead";
         f.request_time = std::numeric_limits<std::int64_t>::max();
         return f;
       }()},
      {"request time six minutes old",
       [&] {
         AliFields f = fresh;
         f.request_id = "req-stale";
         f.request_time -= 6 * 60 * 1000;
         return f;
       }()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Response r = call(c.fields);
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(r.body, "{\"error\":\"ROUTE_ACCESS_DENIED\"}\n");
  }
  EXPECT_EQ(backend_->Requests(kavelfake::Endpoint::kResolveBinding).size(), served)
      << "a refused replay costs no backend call";
}

TEST_F(VoiceE2ETest, X2BOSControlIsProvenByTCL) {
  const std::size_t xd_checks = xiaodu_->Requests(Xiaodu::Endpoint::kCheckIotToken).size();
  const std::size_t tcl_checks = tcl_->Requests(TCL::Endpoint::kCheckIotToken).size();

  Response r = Post("/iot/XiaoDu", ControlBody(kX2BOSControl, "cuid-tcl", "iot-tcl",
                                               "TurnOffRequest", "l2", "m-x2-1"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, R"({"header":{"messageId":"m-x2-1","namespace":"X2BOS.ConnectedHome.Control",)"
                    R"("name":"TurnOffConfirmation","payloadVersion":"1"},"payload":{}})"
                    "\n");

  // Looked up as a TCL speaker, proven with the binding's skill at TCL, never at Xiaodu.
  const auto lookups = backend_->Requests(kavelfake::Endpoint::kResolveBinding);
  ASSERT_FALSE(lookups.empty());
  EXPECT_NE(lookups.back().query.find("provider=tcl"), std::string::npos) << lookups.back().query;
  EXPECT_NE(lookups.back().query.find("cuid=cuid-tcl"), std::string::npos) << lookups.back().query;
  EXPECT_EQ(tcl_->Requests(TCL::Endpoint::kCheckIotToken).size(), tcl_checks + 1);
  EXPECT_EQ(xiaodu_->Requests(Xiaodu::Endpoint::kCheckIotToken).size(), xd_checks);
  const std::optional<kavelfake::ControlCall> sent = LastControl("h2");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->provider, "tcl-x2bos");
  EXPECT_EQ(sent->idempotency_key, crypto::SHA256Hex(R"(["tcl-x2bos","h2","d2","m-x2-1",)" +
                                                     jsonx::Marshal(sent->changes) + "]"));

  // The same call with a token TCL does not know is refused before anything is controlled.
  const std::size_t controls = backend_->Controls().size();
  Response refused = Post("/iot/XiaoDu", ControlBody(kX2BOSControl, "cuid-tcl", "iot-forged",
                                                     "TurnOffRequest", "l2", "m-x2-2"));
  EXPECT_EQ(refused.status, 403) << refused.raw;
  EXPECT_EQ(refused.body, "{\"error\":\"ROUTE_ACCESS_DENIED\"}\n");
  EXPECT_EQ(backend_->Controls().size(), controls);
}

// A backend out of step that answers a speaker's lookup with another speaker's binding must
// not route the caller into that room: the call is refused as not ready before any catalog,
// control or proof rests on the binding, and the one WARN line it leaves names the provider
// and hotel, nothing of the other speaker. A backend that stores the speaker's CUID in other
// letter case or with white space around it is still served.
TEST_F(VoiceE2ETest, ABindingMustNameTheSpeakerThatCalled) {
  const std::string kWhy = "binding names another speaker";
  auto binding_edit = [](std::vector<std::pair<std::string, std::string>> members) {
    return kavelfake::Fault{.edit = [members](jsonx::Value& data) {
      for (const auto& [name, value] : members) kavel::testsupport::SetMember(data, name, value);
    }};
  };
  // The WARN lines, and the access lines that give it as their reason.
  auto warnings = [&] { return kavel::e2e::LogRecords(service_->Stdout(), kWhy); };
  auto refusals = [&] {
    std::size_t n = 0;
    for (const std::string& line : kavel::e2e::LogRecords(service_->Stdout(), "request")) {
      n += line.find("\"reason\":\"" + kWhy + "\"") != std::string::npos;
    }
    return n;
  };
  auto wait_for = [](const auto& count, std::size_t n) {
    const auto until = kavel::e2e::Clock::now() + 5s;
    while (count() < n && kavel::e2e::Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  };
  const std::string not_ready = "{\"error\":\"ROUTE_SOURCE_NOT_READY\"}\n";

  const std::size_t catalogs = backend_->Requests(kavelfake::Endpoint::kCatalog).size();
  const std::size_t controls = backend_->Controls().size();
  const std::size_t tcl_checks = tcl_->Requests(TCL::Endpoint::kCheckIotToken).size();
  const std::size_t warned = warnings().size();
  const std::size_t refused = refusals();

  backend_->SetFault(kavelfake::Endpoint::kResolveBinding,
                     binding_edit({{"cuid_value", "cuid-smuggled"},
                                   {"hotel_id", "h-smuggled"},
                                   {"room_id", "r-smuggled"},
                                   {"device_id", "d-smuggled"}}));
  Response duer = Post("/iot/XiaoDu", DirectiveBody(kDuerDiscovery, "cuid-xd", "iot-xd"));
  EXPECT_EQ(duer.status, 503) << duer.raw;
  EXPECT_EQ(duer.body, not_ready);

  // The TCL proof takes the binding's skill, so it must not even be asked.
  backend_->SetFault(kavelfake::Endpoint::kResolveBinding,
                     binding_edit({{"cuid_value", "cuid-tcl-2"}}));
  Response x2bos = Post("/iot/XiaoDu", ControlBody(kX2BOSControl, "cuid-tcl", "iot-tcl",
                                                   "TurnOffRequest", "l2", "m-x2-other"));
  EXPECT_EQ(x2bos.status, 503) << x2bos.raw;
  EXPECT_EQ(x2bos.body, not_ready);

  EXPECT_EQ(backend_->Requests(kavelfake::Endpoint::kCatalog).size(), catalogs);
  EXPECT_EQ(backend_->Controls().size(), controls);
  EXPECT_EQ(tcl_->Requests(TCL::Endpoint::kCheckIotToken).size(), tcl_checks);

  wait_for([&] { return warnings().size(); }, warned + 2);
  wait_for(refusals, refused + 2);
  EXPECT_EQ(refusals(), refused + 2);
  const std::vector<std::string> lines = warnings();
  ASSERT_EQ(lines.size(), warned + 2);
  const std::pair<std::string, std::string> named[] = {{"xiaodu", "h-smuggled"}, {"tcl", "h2"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const jsonx::Value line = ParseJSON(lines[warned + i]);
    EXPECT_EQ(StringAt(line, {"level"}), "WARN") << lines[warned + i];
    EXPECT_EQ(StringAt(line, {"provider"}), named[i].first) << lines[warned + i];
    EXPECT_EQ(StringAt(line, {"hotel"}), named[i].second) << lines[warned + i];
  }

  // Stored in capitals between spaces: still the caller's own binding.
  backend_->SetFault(kavelfake::Endpoint::kResolveBinding,
                     binding_edit({{"cuid_value", "  CUID-XD\t"}}));
  Response served = Post("/iot/XiaoDu", DirectiveBody(kDuerDiscovery, "cuid-xd", "iot-xd"));
  EXPECT_EQ(served.status, 200) << served.raw;
  EXPECT_NE(served.body.find("\"applianceId\":\"l1\""), std::string::npos) << served.body;
  backend_->SetFault(kavelfake::Endpoint::kResolveBinding,
                     binding_edit({{"cuid_value", "Cuid-Tcl "}}));
  Response controlled = Post("/iot/XiaoDu", ControlBody(kX2BOSControl, "cuid-tcl", "iot-tcl",
                                                        "TurnOffRequest", "l2", "m-x2-case"));
  EXPECT_EQ(controlled.status, 200) << controlled.raw;
  EXPECT_EQ(backend_->Controls().size(), controls + 1);

  const std::string log = service_->Stdout();
  EXPECT_EQ(kavel::e2e::LogRecords(log, kWhy).size(), warned + 2);
  for (std::string_view owners : {"cuid-smuggled", "r-smuggled", "d-smuggled", "cuid-tcl-2"}) {
    EXPECT_EQ(log.find(owners), std::string::npos) << owners << " in the log";
  }
}

TEST_F(VoiceE2ETest, RefusalsAtTheEdge) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::function<void()> arrange;
    int status;
    std::string want;
    std::string content_type = "application/json";
    std::string allow;
  };
  const std::string discovery = DirectiveBody(kDuerDiscovery, "cuid-xd", "iot-xd");
  const std::vector<Case> cases = {
      {"unknown route", "GET", "/no/such/route", "", nullptr, 404, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"wrong method", "GET", "/api/login", "", nullptr, 405,
       "{\"error\":\"METHOD_NOT_ALLOWED\"}\n", "application/json", "POST"},
      // Unproven, so nothing says whether the speaker is bound.
      {"speaker the backend does not know", "POST", "/iot/XiaoDu",
       DirectiveBody(kDuerDiscovery, "cuid-unbound", "iot-xd"), nullptr, 403,
       "{\"error\":\"ROUTE_ACCESS_DENIED\"}\n"},
      {"backend down", "POST", "/iot/XiaoDu", discovery,
       [] { backend_->SetFault(kavelfake::Endpoint::kResolveBinding, {.cut = true}); }, 503,
       "{\"error\":\"ROUTE_SOURCE_NOT_READY\"}\n"},
      {"backend refuses the service", "POST", "/iot/XiaoDu", discovery,
       [] { backend_->SetFault(kavelfake::Endpoint::kResolveBinding, {.status = 403}); }, 403,
       "{\"error\":\"ROUTE_ACCESS_DENIED\"}\n"},
      {"platform check unavailable", "POST", "/iot/XiaoDu", discovery,
       [] { xiaodu_->SetFault(Xiaodu::Endpoint::kCheckIotToken, {.status = 500}); }, 503,
       "{\"error\":\"ROUTE_SOURCE_NOT_READY\"}\n"},
      {"forged IoT token", "POST", "/iot/XiaoDu",
       DirectiveBody(kDuerDiscovery, "cuid-xd", "iot-forged"), nullptr, 403,
       "{\"error\":\"ROUTE_ACCESS_DENIED\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearFaults();
    xiaodu_->ClearFaults();
    if (c.arrange) c.arrange();
    const std::size_t catalogs = backend_->Requests(kavelfake::Endpoint::kCatalog).size();
    Response r = c.method == "POST" ? Post(c.path, c.body) : Get(c.path);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_EQ(backend_->Requests(kavelfake::Endpoint::kCatalog).size(), catalogs)
        << "a refused call reads no catalog";
  }
}

TEST_F(VoiceE2ETest, OutboundActionIsDeliveredOnceAndReplayed) {
  const std::string body =
      R"({"provider":"xiaodu","hotel_id":"h5","device_id":"d5","operation":"welcome",)"
      R"("request_id":"act-1","parameters":{"text":"Welcome to room 5"}})";
  auto welcomes = [] {
    std::vector<std::string> cuids;
    for (const auto& call : xiaodu_->Calls()) {
      if (call.method == "welcome") cuids.push_back(call.cuid);
    }
    return cuids;
  };

  Response first = Post("/internal/api/v1/voice/actions", body, {kBearer});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.Header("Content-Type"), kJSONUTF8);
  EXPECT_EQ(first.body,
            R"({"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"},)"
            R"({"index":1,"outcome":"accepted"}]}})");
  EXPECT_EQ(welcomes(), (std::vector<std::string>{"spk-a", "spk-b"}));
  for (const auto& call : xiaodu_->Calls()) {
    if (call.method != "welcome") continue;
    EXPECT_EQ(StringAt(call.param, {"outputSpeechText"}), "Welcome to room 5");
    EXPECT_EQ(StringAt(call.param, {"cuid"}), call.cuid);
  }

  Response again = Post("/internal/api/v1/voice/actions", body, {kBearer});
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("Content-Type"), first.Header("Content-Type"));

  // The same request id for another body is a conflict, not a second action.
  std::string other = body;
  other.replace(other.find("room 5"), 6, "room 6");
  Response conflict = Post("/internal/api/v1/voice/actions", other, {kBearer});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"error":"IDEMPOTENCY_CONFLICT"})");

  Response unauthorised =
      Post("/internal/api/v1/voice/actions", body, {"Authorization: bearer " + kAdminToken});
  EXPECT_EQ(unauthorised.status, 401);
  EXPECT_EQ(unauthorised.body, R"({"error":"UNAUTHORIZED"})");

  EXPECT_EQ(welcomes().size(), 2u) << "two speakers, delivered once each";
}

// The record settings reach the running service: a hotel past its share is refused while
// another hotel is served; and a lookup that failed before anything was sent keeps nothing,
// so its retry delivers.
TEST_F(VoiceE2ETest, RecordSettingsShareTheBoundAndAFailedLookupPinsNothing) {
  const int port = FreePort();
  Env env = VoiceEnv(port, true, false);
  env["VOICE_ACTION_MAX_RECORDS"] = "3";
  env["VOICE_ACTION_HOTEL_SHARE"] = "2";
  Process p({}, env);
  ASSERT_TRUE(WaitAccepting(port)) << p.Stdout();
  auto act = [port](const std::string& hotel, const std::string& request_id) {
    const std::string n = hotel.substr(1);
    return Exchange(port, "POST", "/internal/api/v1/voice/actions",
                    {kBearer, "Content-Type: application/json"},
                    R"({"provider":"xiaodu","hotel_id":")" + hotel + R"(","device_id":"d)" + n +
                        R"(","operation":"welcome","request_id":")" + request_id +
                        R"(","parameters":{"text":"Welcome"}})");
  };
  backend_->SetFault(kavelfake::Endpoint::kOutboundTarget, {.status = 503});
  const Response blip = act("h5", "share-1");
  EXPECT_EQ(blip.status, 503) << blip.raw;
  EXPECT_EQ(blip.body, R"({"data":{"accepted":false},"error":"SOURCE_NOT_READY"})");
  backend_->ClearFaults();
  const Response retried = act("h5", "share-1");
  EXPECT_EQ(retried.status, 200) << retried.raw;

  EXPECT_EQ(act("h5", "share-2").status, 200);
  const Response over = act("h5", "share-3");
  EXPECT_EQ(over.status, 429) << over.raw;
  EXPECT_EQ(over.body, R"({"error":"CAPACITY_EXCEEDED"})");
  EXPECT_EQ(act("h6", "share-4").status, 200);
  // The bound itself, for every hotel; repeats are still answered.
  EXPECT_EQ(act("h6", "share-5").status, 429);
  EXPECT_EQ(act("h5", "share-1").body, retried.body);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
}

// Refusals decided before any platform is asked are answered as ever but not remembered:
// their retries run afresh (the audit says "replayed" false both times) and hold none of
// the hotel's or the user's share.
TEST_F(VoiceE2ETest, RefusalsThatReachNoPlatformAreNotRemembered) {
  const int port = FreePort();
  Env env = VoiceEnv(port, true, true);
  env["VOICE_ACTION_MAX_RECORDS"] = "4";
  env["VOICE_ACTION_HOTEL_SHARE"] = "2";
  env["VOICE_MANAGEMENT_USER_SHARE"] = "1";
  Process p({}, env);
  ASSERT_TRUE(WaitAccepting(port)) << p.Stdout();
  auto act = [port](const std::string& request_id, const std::string& operation,
                    const std::string& parameters) {
    return Exchange(
        port, "POST", "/internal/api/v1/voice/actions", {kBearer, "Content-Type: application/json"},
        R"({"provider":"xiaodu","hotel_id":"h5","device_id":"d5","operation":")" + operation +
            R"(","request_id":")" + request_id + R"(","parameters":)" + parameters + "}");
  };
  const mgmtfake::Device device{.id = "as-h9",
                                .hotel_id = "h9",
                                .provider = "xiaodu",
                                .identity = "spk-m9",
                                .vendor_room = "901",
                                .revision = 1,
                                .host_id = "d9",
                                .skill_id = ""};
  mgmt_->GrantAssociation(
      "Bearer alice-0001",
      {.can_manage = true,
       .project = {.hotel_id = "h9", .provider = "xiaodu", .project_id = "49", .revision = 1},
       .device = device});
  auto manage = [port](const std::string& request_id, const std::string& operation,
                       const std::string& parameters) {
    return Exchange(
        port, "POST", "/internal/api/v1/voice-management/actions",
        {kBearer, "X-User-Authorization: Bearer alice-0001", "Content-Type: application/json"},
        R"({"hotel_id":"h9","provider":"xiaodu","association_id":"as-h9",)"
        R"("revision":1,"operation":")" +
            operation + R"(","request_id":")" + request_id + R"(","parameters":)" + parameters +
            "}");
  };
  const std::size_t sends = xiaodu_->Requests(Xiaodu::Endpoint::kSend).size();

  const struct {
    std::string request_id, operation, parameters, body;
  } refused[] = {
      {"no-text", "welcome", "{}", R"({"data":{"accepted":false},"error":"INVALID_REQUEST"})"},
      {"no-such", "dance", "{}", R"({"data":{"accepted":false},"error":"UNSUPPORTED_OPERATION"})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request_id);
    for (int i = 0; i < 3; ++i) {
      const Response r = act(c.request_id, c.operation, c.parameters);
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The hotel's share of two is all still there, and is all there is.
  EXPECT_EQ(act("share-1", "reset", "{}").status, 200);
  EXPECT_EQ(act("share-2", "reset", "{}").status, 200);
  const Response over = act("share-3", "reset", "{}");
  EXPECT_EQ(over.status, 429) << over.raw;
  EXPECT_EQ(over.body, R"({"error":"CAPACITY_EXCEEDED"})");

  const std::string rejected =
      R"({"data":{"accepted":false},"outcome":"rejected","scope":"device"})"
      "\n";
  for (int i = 0; i < 3; ++i) {
    const Response r = manage("m-no-text", "welcome", "{}");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, rejected) << "carried out (and refused) afresh, not replayed";
  }
  // The user's share of one is untouched by them.
  const Response synced = manage("m-sync", "deviceSync", "{}");
  EXPECT_EQ(synced.status, 200) << synced.raw;
  EXPECT_NE(synced.body.find(R"("outcome":"accepted")"), std::string::npos) << synced.body;
  EXPECT_EQ(manage("m-sync-2", "deviceSync", "{}").status, 429);
  EXPECT_EQ(xiaodu_->Requests(Xiaodu::Endpoint::kSend).size(), sends + 2 * 2 + 1)
      << "two speakers reset twice, one device synced; the refusals sent nothing";

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(5s), 0);
  const std::string log = p.FinalStdout();
  auto audits = [&log](std::string_view msg, std::string_view request_id) {
    std::vector<std::string> replayed;
    for (const std::string& line : kavel::e2e::LogRecords(log, msg)) {
      auto f = kavel::testsupport::LogFields(line);
      if (f["caller_request_id"] == request_id) replayed.push_back(f["replayed"]);
    }
    return replayed;
  };
  const std::vector<std::string> fresh(3, "false");
  EXPECT_EQ(audits("voice action", "no-text"), fresh);
  EXPECT_EQ(audits("voice action", "no-such"), fresh);
  EXPECT_EQ(audits("voice management action", "m-no-text"), fresh);
}

// A caller that hangs up while its request waits on an outside party is a hang-up: 499 with
// its reason in the access line and its own status class in the metrics, not the 5xx that
// was answered to nobody. The action's record keeps the honest outcome: the platform may
// have acted, so the retry is told "unknown" and nothing is sent twice.
TEST_F(VoiceE2ETest, CallerThatHangsUpIsAHangUp) {
  const int port = FreePort();
  Env env = VoiceEnv(port, true, false);
  const std::string dashboard = "voice-e2e-dashboard-token-0123456789";
  env["DASHBOARD_TOKEN"] = dashboard;
  Process p({}, env);
  ASSERT_TRUE(WaitAccepting(port)) << p.Stdout();
  auto metrics = [&] {
    return Exchange(port, "GET", "/metrics", {"Authorization: Bearer " + dashboard}).body;
  };
  // The fakes note when they hold a call back; each hold outlasts every deadline.
  auto held = std::make_shared<std::atomic<int>>(0);
  auto wait_held = [&held](int n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (held->load() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return held->load();
  };
  // Sends `request`, waits until the fake holds its outside call, then goes away.
  auto hang_up = [&](const std::string& request, int n) {
    kavel::e2e::Socket s;
    ASSERT_TRUE(s.Connect(port));
    ASSERT_TRUE(s.Send(request));
    ASSERT_EQ(wait_held(n), n);
    s.Close();
  };
  auto post = [](const std::string& path, const std::vector<std::string>& headers,
                 const std::string& body) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The access line is the request's last word: once it is there, it has been counted.
  auto wait_hung_up = [&p](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < until) {
      seen = 0;
      for (const std::string& line : kavel::e2e::LogRecords(p.Stdout(), "request")) {
        if (line.find(R"("status":499)") != std::string::npos) ++seen;
      }
      if (seen >= n) break;
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  };
  const std::string before = metrics();

  backend_->SetFault(kavelfake::Endpoint::kResolveBinding,
                     {.edit = [held](jsonx::Value&) { ++*held; }, .delay = 30s});
  hang_up(post("/iot/XiaoDu", {}, DirectiveBody(kDuerDiscovery, "cuid-xd", "iot-xd")), 1);
  ASSERT_EQ(wait_hung_up(1), 1u) << p.Stdout();
  backend_->ClearFaults();

  const std::string action =
      R"({"provider":"xiaodu","hotel_id":"h8","device_id":"d8","operation":"reset",)"
      R"("request_id":"hang-1","parameters":{}})";
  xiaodu_->SetSendFault("spk-h8", {.edit = [held](jsonx::Value&) { ++*held; }, .delay = 30s});
  hang_up(post("/internal/api/v1/voice/actions", {kBearer}, action), 2);
  ASSERT_EQ(wait_hung_up(2), 2u) << p.Stdout();
  xiaodu_->ClearFaults();
  const std::size_t sends = xiaodu_->Requests(Xiaodu::Endpoint::kSend).size();
  const Response retry = Exchange(port, "POST", "/internal/api/v1/voice/actions",
                                  {kBearer, "Content-Type: application/json"}, action);
  EXPECT_EQ(retry.status, 502) << retry.raw;
  EXPECT_EQ(retry.body,
            R"({"data":{"accepted":false,"deliveries":[{"index":0,"outcome":"unknown"}]},)"
            R"("error":"RESULT_UNKNOWN"})");
  EXPECT_EQ(xiaodu_->Requests(Xiaodu::Endpoint::kSend).size(), sends) << "never sent twice";

  EXPECT_EQ(kavel::testsupport::MetricDeltaMismatches(
                before, metrics(),
                {{R"(kavel_http_requests_total{route="ingress",status_class="499"})", 1},
                 {R"(kavel_http_requests_total{route="ingress",status_class="5xx"})", 0},
                 {R"(kavel_http_requests_total{route="voice_action",status_class="499"})", 1},
                 // The retry was answered, and its answer is the honest 502.
                 {R"(kavel_http_requests_total{route="voice_action",status_class="5xx"})", 1}}),
            "");

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(5s), 0);
  const std::string log = p.FinalStdout();
  std::vector<std::map<std::string, std::string>> hung_up;
  for (const std::string& line : kavel::e2e::LogRecords(log, "request")) {
    auto f = kavel::testsupport::LogFields(line);
    if (f["status"] == "499") hung_up.push_back(std::move(f));
  }
  ASSERT_EQ(hung_up.size(), 2u) << log;
  EXPECT_EQ(hung_up[0]["route"], "/");
  EXPECT_EQ(hung_up[1]["route"], "/internal/api/v1/voice/actions");
  for (auto& f : hung_up) {
    EXPECT_EQ(f["reason"], "caller hung up");
    EXPECT_EQ(f.count("code"), 0u) << "no answer reached the caller";
  }
  EXPECT_EQ(hung_up[1]["hotel"], "h8");
  const std::vector<std::string> audits = kavel::e2e::LogRecords(log, "voice action");
  ASSERT_EQ(audits.size(), 2u) << log;
  for (std::size_t i = 0; i < audits.size(); ++i) {
    auto f = kavel::testsupport::LogFields(audits[i]);
    EXPECT_EQ(f["status"], "502");
    EXPECT_EQ(f["code"], "RESULT_UNKNOWN");
    EXPECT_EQ(f["deliveries"], "0:unknown");
    EXPECT_EQ(f["replayed"], i == 0 ? "false" : "true");
  }
}

TEST_F(VoiceE2ETest, EligibilityWithFingerprints) {
  // The fingerprint covers the backend's own answer, read here straight from the fake.
  auto expected = [](const std::string& provider) {
    Response target = Exchange(
        static_cast<int>(backend_->server().Port()), "GET",
        "/api/external/v1/voice/hotels/h6/devices/d6/outbound-target?provider=" + provider,
        {"Authorization: Bearer " + backend_->Token(), "X-TESK-Source: " + backend_->Source()});
    EXPECT_EQ(target.status, 200) << target.raw;
    const jsonx::Value doc = ParseJSON(target.body);
    const jsonx::Value* data = doc.Find("data");
    if (data == nullptr || data->Find("cuids") == nullptr) return std::string("<no target>");
    std::string cuids = "[";
    for (const auto& c : data->Find("cuids")->items()) {
      if (cuids.size() > 1) cuids += ",";
      cuids += Quote(c.AsString());
    }
    cuids += "]";
    return crypto::SHA256Hex(
        "{\"BindingFingerprint\":" + Quote(StringAt(*data, {"binding_fingerprint"})) +
        ",\"RoomID\":\"r6\",\"DeploymentID\":\"dep6\",\"HotelID\":\"h6\",\"DeviceID\":\"d6\","
        "\"Protocol\":\"mqtt\",\"ExternalHotelID\":\"\",\"RoomNo\":\"\",\"CUIDs\":" +
        cuids + ",\"SkillID\":" + Quote(StringAt(*data, {"skill_id"})) + "}");
  };
  auto answer = [](const std::string& xiaodu, const std::string& tcl) {
    return R"({"deployment_id":"dep6","device_id":"d6","enabled":{"tcl":true,"tmall":false,)"
           R"("xiaodu":true},"fingerprints":{"tcl":")" +
           tcl + R"(","tmall":"","xiaodu":")" + xiaodu + R"("},"hotel_id":"h6","room_id":"r6"})" +
           "\n";
  };
  const std::string query =
      "/internal/api/v1/voice/eligibility?hotel_id=h6&device_id=d6&room_id=r6&deployment_id=dep6";

  const std::string xiaodu_fp = expected("xiaodu");
  const std::string tcl_fp = expected("tcl");
  EXPECT_NE(xiaodu_fp, tcl_fp);
  Response r = Get(query, {kBearer});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, answer(xiaodu_fp, tcl_fp));

  // A speaker added to the room changes that platform's fingerprint and no other.
  Bind("xiaodu", "spk-e3", "6");
  const std::string grown = expected("xiaodu");
  EXPECT_NE(grown, xiaodu_fp);
  r = Get(query, {kBearer});
  EXPECT_EQ(r.body, answer(grown, tcl_fp));

  struct Refusal {
    std::string target;
    int status;
    std::string body;
  };
  const std::string base = "/internal/api/v1/voice/eligibility?";
  for (const Refusal& c : std::vector<Refusal>{
           {base + "hotel_id=h6&device_id=d6&room_id=r-other&deployment_id=dep6", 409,
            "{\"error\":\"TARGET_CHANGED\"}\n"},
           {base + "hotel_id=h6&device_id=d6&deployment_id=dep6", 400,
            "{\"error\":\"INVALID_REQUEST\"}\n"},
           {base + "hotel_id=h6&device_id=d6&device_id=d6&room_id=r6&deployment_id=dep6", 400,
            "{\"error\":\"INVALID_REQUEST\"}\n"},
       }) {
    SCOPED_TRACE(c.target);
    Response refused = Get(c.target, {kBearer});
    EXPECT_EQ(refused.status, c.status) << refused.raw;
    EXPECT_EQ(refused.body, c.body);
  }
}

TEST_F(VoiceE2ETest, ReadinessFollowsTheBackendIdentity) {
  struct Case {
    std::string name;
    std::optional<kavelfake::Fault> fault;
    int status;
    std::string body;
  };
  const std::string ready = "{\"enabled_modules\":3,\"service\":\"kavel-api\",\"status\":\"ok\"}\n";
  const std::vector<Case> cases = {
      {"backend knows the service", std::nullopt, 200, ready},
      {"backend refuses the service", kavelfake::Fault{.status = 401}, 503,
       "{\"status\":\"not_ready\"}\n"},
      {"backend unreachable", kavelfake::Fault{.cut = true}, 503, "{\"status\":\"not_ready\"}\n"},
      {"backend back", std::nullopt, 200, ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearFaults();
    if (c.fault) backend_->SetFault(kavelfake::Endpoint::kMe, *c.fault);
    const std::size_t checks = backend_->Requests(kavelfake::Endpoint::kMe).size();
    Response r = Get("/readyz");
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.body);
    const auto me = backend_->Requests(kavelfake::Endpoint::kMe);
    // A GET that dies on a reused connection may be sent once more on a fresh one.
    if (c.fault && c.fault->cut) {
      ASSERT_GE(me.size(), checks + 1);
    } else {
      ASSERT_EQ(me.size(), checks + 1) << "every probe asks the backend once";
    }
    EXPECT_EQ(me.back().HeaderValue("Authorization"), "Bearer " + backend_->Token());
  }
}

TEST_F(VoiceE2ETest, ModulesPerFlagCombination) {
  struct Case {
    bool voice;
    bool management;
    std::string modules;
    int ready;
  };
  const std::vector<Case> cases = {
      {false, false, R"({"enabled":["voice-ingress"]})", 503},
      {false, true, R"({"enabled":["voice-management","voice-ingress"]})", 503},
      {true, false, R"({"enabled":["voice-ingress","voice"]})", 200},
      {true, true, R"({"enabled":["voice-management","voice-ingress","voice"]})", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "voice " << c.voice << ", management " << c.management);
    const int port = FreePort();
    Process p({}, VoiceEnv(port, c.voice, c.management));
    ASSERT_TRUE(WaitAccepting(port)) << p.Stdout();
    Response modules = Exchange(port, "GET", "/internal/modules", {kBearer});
    EXPECT_EQ(modules.status, 200) << modules.raw;
    EXPECT_EQ(modules.body, c.modules + "\n");
    Response ready = Exchange(port, "GET", "/readyz");
    EXPECT_EQ(ready.status, c.ready) << ready.raw;
    if (c.ready == 200) {
      const std::size_t n = c.voice && c.management ? 3 : 2;
      EXPECT_EQ(ready.body, "{\"enabled_modules\":" + std::to_string(n) +
                                ",\"service\":\"kavel-api\",\"status\":\"ok\"}\n");
    } else {
      EXPECT_EQ(ready.body, "{\"status\":\"not_ready\"}\n");
    }
    // The management routes exist exactly when the module is on.
    Response listing = Exchange(port, "POST", "/internal/api/v1/voice-management/devices", {},
                                R"({"hotel_id":"h7","provider":"xiaodu","page":1})");
    EXPECT_EQ(listing.status, c.management ? 401 : 404) << listing.raw;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(5s), 0);
  }
}

TEST_F(VoiceE2ETest, ManagementListingNeedsTheUsersAuthority) {
  const std::string body = R"({"hotel_id":"h7","provider":"xiaodu","room":"","page":1})";
  const std::string path = "/internal/api/v1/voice-management/devices";
  const std::size_t lookups = mgmt_->Requests(mgmtfake::Endpoint::kProject).size();
  const std::size_t shops = xiaodu_->Requests(Xiaodu::Endpoint::kShopInfo).size();

  Response listed = Post(path, body, {kBearer, "X-User-Authorization: Bearer alice-0001"});
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.Header("Content-Type"), "application/json");
  EXPECT_EQ(listed.Header("Cache-Control"), "no-store");
  static const std::regex kListing(
      R"(\{"data":\{"devices":\[\{"identity":"spk-m1","room":"701","mac":"aa:bb:cc:dd:ee:01",)"
      R"("online":null\}\],"has_more":false\},"queried_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}
)");
  EXPECT_TRUE(std::regex_match(listed.body, kListing)) << listed.body;
  const auto asked = mgmt_->Requests(mgmtfake::Endpoint::kProject);
  ASSERT_EQ(asked.size(), lookups + 1);
  EXPECT_EQ(asked.back().target, "/api/v1/hotels/h7/voice-management/xiaodu?page=1&per_page=1");
  EXPECT_EQ(asked.back().HeaderValue("Authorization"), "Bearer alice-0001");
  const auto shop = xiaodu_->Requests(Xiaodu::Endpoint::kShopInfo);
  ASSERT_EQ(shop.size(), shops + 1);
  EXPECT_NE(shop.back().body.find("shopId=42"), std::string::npos) << shop.back().body;

  // A user the hotel backend knows but who has no say over this hotel: nothing reaches
  // the platform, not even a token request.
  const std::size_t platform = xiaodu_->RequestCount();
  Response refused = Post(path, body, {kBearer, "X-User-Authorization: Bearer bob-0002"});
  EXPECT_EQ(refused.status, 403) << refused.raw;
  EXPECT_EQ(refused.body, "{\"error\":\"FORBIDDEN\"}\n");
  EXPECT_EQ(mgmt_->Requests(mgmtfake::Endpoint::kProject).back().HeaderValue("Authorization"),
            "Bearer bob-0002");
  EXPECT_EQ(xiaodu_->RequestCount(), platform);
}

}  // namespace
