// The whole voice path (ingress, real resolver and authenticators, real device handler) over
// the fake backend and platforms, fed the request bodies the other tests and the fuzz corpus
// use. Each answer, with the backend and platform calls it cost, is compared with the answers
// recorded in testdata/voice_answers.txt; KAVEL_UPDATE_GOLDEN=1 writes that file instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/bootstrap/test_bodies.h"
#include "internal/bootstrap/test_stack.h"
#include "internal/modules/voice/ingress/ingress.h"
#include "internal/modules/voice/ingress/routes.h"
#include "internal/modules/voice/mqtt/dialogue.h"
#include "internal/modules/voice/mqtt/handler.h"
#include "internal/platform/web/router.h"
#include "internal/platform/web/server.h"
#include "internal/platform/web/test_client.h"
#include "internal/testsupport/kavelfake/kavelfake.h"

namespace kavel::modules::voice::ingress {
namespace {

namespace web = platform::web;
namespace kavelfake = testsupport::kavelfake;
namespace fs = std::filesystem;
using bootstrap::testing::AliBody;
using bootstrap::testing::AliFields;
using bootstrap::testing::DirectiveBody;
using bootstrap::testing::TCLBody;

// Signs the Ali bodies below, except the wrong-signature case, which passes a different key on
// purpose.
constexpr std::string_view kAppKey = bootstrap::testing::kTestAppKey;

// From the build, not __FILE__: a compiler cache may record sources by a relative path.
const fs::path kHere = KAVEL_INGRESS_TEST_DIR;

// The name joins a case to its line in the recorded file and to its entry in Changed(), so it has
// to be unique and free of tabs and line breaks. Two cases of one name would share a map entry and
// fail the size check in the test.
struct Case {
  std::string name;
  std::string path;
  std::string body;
};

// Replaces every occurrence of `from`, which must not be empty: an empty pattern matches at each
// position and the loop would not end. Text without a match comes back unchanged.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement may contain the pattern itself.
  // The unknown-header-member case relies on this: it puts a new member in front of "messageId"
  // and repeats "messageId" in the replacement.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An AliGenie call signed with the test key carrying `command` as its command object.
std::string AliWithCommand(const AliFields& f, std::string_view command) {
  const std::string body = AliBody(f, kAppKey);
  // Everything from this marker on is cut away and the closing brace is added again, so the helper
  // needs the command to be the last member AliBody writes. The new command goes in as raw text,
  // which lets a case send one of the wrong shape.
  const std::size_t at = body.find(",\"command\":");
  return body.substr(0, at) + ",\"command\":" + std::string(command) + "}";
}

// Builds the cases in the order they are sent. One stack serves them all, so state left by one
// case can reach the next; moving or inserting a case may change later answers as well as its own.
std::vector<Case> Corpus() {
  constexpr std::string_view kDiscovery = "DuerOS.ConnectedHome.Discovery";
  constexpr std::string_view kControl = "DuerOS.ConnectedHome.Control";
  constexpr std::string_view kX2Discovery = "X2BOS.ConnectedHome.Discovery";
  constexpr std::string_view kX2Control = "X2BOS.ConnectedHome.Control";
  std::vector<Case> cases = {
      {"duer discovery", "/iot/XiaoDu", DirectiveBody(kDiscovery, "cuid-xd", "iot-xd")},
      {"duer discovery sky capitals", "/SKY/IOT/XIAODU",
       DirectiveBody(kDiscovery, "cuid-xd", "iot-xd")},
      {"duer discovery other name", "/iot/XiaoDu",
       DirectiveBody(kDiscovery, "cuid-xd", "iot-xd", "ReportStateRequest")},
      {"duer control no appliance", "/iot/XiaoDu",
       DirectiveBody(kControl, "cuid-xd", "iot-xd", "TurnOnRequest")},
      {"x2bos discovery", "/iot/XiaoDu", DirectiveBody(kX2Discovery, "cuid-tcl", "iot-tcl")},
      {"x2bos control no appliance", "/iot/XiaoDu",
       DirectiveBody(kX2Control, "cuid-tcl", "iot-tcl", "TurnOnRequest")},
      {"duer token refused", "/iot/XiaoDu", DirectiveBody(kDiscovery, "cuid-xd", "stolen")},
      {"duer unbound token refused", "/iot/XiaoDu", DirectiveBody(kDiscovery, "cuid-new", "t")},
      {"x2bos token refused", "/iot/XiaoDu", DirectiveBody(kX2Control, "cuid-tcl", "stolen")},
      {"x2bos unbound", "/iot/XiaoDu", DirectiveBody(kX2Control, "cuid-new", "t")},
      {"namespace not served", "/iot/XiaoDu",
       DirectiveBody("DuerOS.ConnectedHome.Query", "cuid-xd", "iot-xd")},
      {"body not JSON", "/iot/XiaoDu", "{"},
      {"empty body", "/iot/XiaoDu", ""},
      {"cuid with line feed", "/iot/XiaoDu", DirectiveBody(kDiscovery, "cuid\n", "t")},
      {"duer extra member", "/iot/XiaoDu",
       Replace(DirectiveBody(kDiscovery, "cuid-xd", "iot-xd"), "{\"header\"",
               "{\"extra\":1,\"header\"")},
      {"duer header in capitals", "/iot/XiaoDu",
       Replace(DirectiveBody(kDiscovery, "cuid-xd", "iot-xd"), "\"header\"", "\"Header\"")},
      {"duer payload in capitals", "/iot/XiaoDu",
       Replace(DirectiveBody(kDiscovery, "cuid-xd", "iot-xd"), "\"payload\"", "\"PAYLOAD\"")},
      {"duer header member unknown", "/iot/XiaoDu",
       Replace(DirectiveBody(kDiscovery, "cuid-xd", "iot-xd"), "\"messageId\"",
               "\"x\":\"y\",\"messageId\"")},
      {"duer message id too long", "/iot/XiaoDu",
       Replace(DirectiveBody(kDiscovery, "cuid-xd", "iot-xd"), "\"m-1\"",
               "\"" + std::string(128, 'm') + "\"")},
      {"ali queryall", "/iot/aligenie", AliBody({}, kAppKey)},
      {"ali lower queryall", "/iot/aligenie", AliBody({.command_type = "queryall"}, kAppKey)},
      {"ali control without devices", "/iot/aligenie",
       AliBody({.command_type = "CONTROL"}, kAppKey)},
      {"ali control light", "/iot/aligenie",
       AliWithCommand({.request_id = "req-2"},
                      R"({"commandType":"CONTROL","devices":[{"name":"light","number":"1",)"
                      R"("position":"","switch":"on"}]})")},
      {"ali control unknown device", "/iot/aligenie",
       AliWithCommand({.request_id = "req-3"},
                      R"({"commandType":"CONTROL","devices":[{"name":"robot","switch":"on"}]})")},
      {"ali command unknown", "/iot/aligenie", AliBody({.command_type = "DANCE"}, kAppKey)},
      {"ali command malformed", "/iot/aligenie",
       AliWithCommand({.request_id = "req-4"}, R"({"commandType":5})")},
      {"ali signature wrong", "/iot/aligenie", AliBody({}, "guess")},
      {"ali unbound room", "/iot/aligenie", AliBody({.room_no = "999"}, kAppKey)},
      {"ali md5 lower", "/iot/aligenie", AliBody({.auth_type = "md5"}, kAppKey)},
      {"ali hotel with amp", "/iot/aligenie", AliBody({.hotel_id = "h&1"}, kAppKey)},
      {"tcl bound", "/iot/GetDevicesStatusForTV", TCLBody("h-tv", "101")},
      {"tcl unbound", "/iot/GetDevicesForTCL", TCLBody("h-tv", "102")},
      {"tcl set bound", "/iot/SetDevicesForTCL", TCLBody("h-tv", "101")},
      {"tcl malformed", "/iot/GetDevicesForTV", "{\"info\":{\"hotel\":\"h&x\",\"room\":\"1\"}}"},
      {"legacy login", "/api/login", DirectiveBody(kDiscovery, "cuid-xd", "iot-xd")},
      {"legacy get all device", "/iot/GetAllDevice", "{}"},
  };
  // The fuzz corpus: the first byte picks the route, the rest is the body; each entry again
  // with the seeded speaker's credentials so it gets past the proof.
  constexpr const auto& kActions = deviceHandlerActions;
  // Directory iteration has no defined order. Sorting fixes both the order of the recorded lines
  // and the order in which the cases meet the shared stack. A missing corpus directory throws here
  // instead of yielding a shorter list.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kHere / "../../../bootstrap/fuzz/corpus")) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    // Binary mode keeps the corpus bytes as they are, line endings included.
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty entry has no first byte to pick a route with.
    if (data.empty()) continue;
    // The cast keeps the choice the same where char is signed. If there were 7 actions, byte 200
    // would pick index 200 % 7 = 4; read as -56 it could land elsewhere. Adding or reordering
    // actions sends existing corpus entries to other routes and so changes their answers.
    const std::string path =
        "/iot/" + std::string(kActions[static_cast<unsigned char>(data[0]) % kActions.size()]);
    // A one-byte entry gives an empty body, which is still sent.
    const std::string body = data.substr(1);
    const std::string name = "corpus " + file.filename().string();
    cases.push_back({name, path, body});
    // A plain text search decides whose credentials go in, so it also works on bodies that do not
    // parse. A body holding neither placeholder is sent twice unchanged, as the paired Ali and TCL
    // corpus entries in Changed() show by their equal answers.
    const bool x2bos = body.find("X2BOS") != std::string::npos;
    cases.push_back({name + " seeded", path,
                     Replace(Replace(body, "\"cuid-1\"", x2bos ? "\"cuid-tcl\"" : "\"cuid-xd\""),
                             "\"tok\"", x2bos ? "\"iot-tcl\"" : "\"iot-xd\"")});
  }
  // The seeded DuerOS control again, then switched the other way under the same message id.
  const std::string turn_on =
      R"({"header":{"messageId":"m-7","namespace":"DuerOS.ConnectedHome.Control",)"
      R"("name":"TurnOnRequest","payloadVersion":"1"},"payload":{"cuid":"cuid-xd",)"
      R"("accessToken":"iot-xd","appliance":{"applianceId":"l1"}}})";
  // These two stay behind the corpus because they build on what the earlier control left in the
  // stack.
  cases.push_back({"duer control repeated", "/iot/XiaoDu", turn_on});
  // Only the directive name changes; the id m-7, the speaker and the appliance l1 stay. The
  // controls count in the answer then shows whether a reused id with another directive still
  // reaches the backend.
  cases.push_back({"duer control other directive same message id", "/iot/XiaoDu",
                   Replace(turn_on, "TurnOnRequest", "TurnOffRequest")});
  return cases;
}

class DifferentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bootstrap::testing::VoiceStack::TrustFakes(); }

  void SetUp() override {
    // A fatal failure inside Start() returns only from Start(); the macro makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(stack_.Start());
    auto* backend = stack_.backend_fake.get();
    const std::vector<kavelfake::Device> devices = {
        {.id = "l1", .name = "lamp", .kind = "light", .group = "bedroom"},
        {.id = "c1", .name = "curtain", .kind = "curtain", .capabilities = {"power", "stop"}}};
    // All four units carry the same two devices, so differences between them come from the unit.
    // h2 is the one on udp, and the responder below gives its controls another outcome than the
    // rest.
    backend->AddUnit({.hotel_id = "h1", .device_id = "d1", .devices = devices});
    backend->AddUnit({.hotel_id = "h2", .device_id = "d2", .protocol = "udp", .devices = devices});
    backend->AddUnit({.hotel_id = "h3", .device_id = "d3", .devices = devices});
    backend->AddUnit({.hotel_id = "h4", .device_id = "d4", .devices = devices});
    backend->SetControlResponder([](const kavelfake::ControlCall& call) -> kavelfake::ControlReply {
      return {.outcome = call.hotel_id == "h2" ? "accepted" : "acknowledged"};
    });
    auto handler = std::make_shared<const mqtt::Handler>(
        std::make_shared<const mqtt::RemoteController>(stack_.backend, stack_.Identity()),
        std::make_shared<const mqtt::RemoteCatalog>(stack_.backend, stack_.Identity()));
    module_ = New(stack_.resolver, handler);
    // Register returns an error value, so false means success. It runs before the router is handed
    // to the server, which therefore starts with the catch-all route in place.
    ASSERT_FALSE(module_->Register(router_));
    web::ServerOptions options;
    options.handler = router_;
    server_ = std::make_unique<web::testing::TestServer>(std::move(options));
    ASSERT_FALSE(server_->listen_err);
  }

  void TearDown() override {
    // TearDown also runs after SetUp failed, when there may be no server yet.
    if (server_) {
      EXPECT_FALSE(server_->Stop());
    }
  }

  // status, backend binding lookups, platform token checks, backend controls, body.
  std::string Answer(const Case& c) {
    // The fakes' counters keep growing over the whole run, so a case's cost is the difference
    // between two readings: 5 lookups before and 6 after are reported as lookups=1. This needs the
    // cases to run one at a time.
    auto* backend = stack_.backend_fake.get();
    const std::size_t lookups = backend->Requests(kavelfake::Endpoint::kResolveBinding).size();
    const std::size_t checks = stack_.PlatformChecks();
    const std::size_t controls = backend->Controls().size();
    // A raw connection per case sends the path exactly as spelled. The length is the body's byte
    // count, so bodies with line breaks or other odd bytes are still framed correctly.
    web::testing::RawConn conn(server_->Port());
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(conn.Send("POST " + c.path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                          std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          c.body));
    auto res = conn.Read();
    EXPECT_TRUE(res.has_value());
    // EXPECT_TRUE does not stop the function; this return keeps the missing response from being
    // dereferenced.
    if (!res) return "no answer";
    // The clock's reading is the one part of an answer that may differ between runs.
    static const std::regex kTime("\"responseTime\":[0-9]+");
    std::string body = std::regex_replace(res->body, kTime, "\"responseTime\":0");
    // Refusals end in a line feed, while the recorded file holds one answer per line.
    if (!body.empty() && body.back() == '\n') body.pop_back();
    std::ostringstream line;
    // Subtraction binds tighter than the stream operator, so each difference is computed before it
    // is written.
    line << res->status
         << " lookups=" << backend->Requests(kavelfake::Endpoint::kResolveBinding).size() - lookups
         << " checks=" << stack_.PlatformChecks() - checks
         << " controls=" << backend->Controls().size() - controls << " " << body;
    return line.str();
  }

  bootstrap::testing::VoiceStack stack_;
  std::shared_ptr<platform::Module> module_;
  web::Router router_;
  // Declared last, so it is destroyed first, while the router, module and stack still exist.
  std::unique_ptr<web::testing::TestServer> server_;
};

// Answers that differ on purpose from the recorded ones, by case name. All of them: a
// caller is proven before its speaker is looked up (a refused proof costs no lookup, an
// unbound X2BOS speaker is refused like a refused proof), and the TCL/TV routes, which
// nothing proves, are refused as not ready without a lookup.
const std::map<std::string, std::string>& Changed() {
  // Built once and returned by reference, so find() and end() from separate calls belong to the
  // same map. Keys must match case names exactly. An entry replaces only the expected text; its
  // case still needs a line in the recorded file for the counts to agree.
  static const std::map<std::string, std::string> changed = {
      {"duer token refused",
       "403 lookups=0 checks=1 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"duer unbound token refused",
       "403 lookups=0 checks=1 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"x2bos unbound", "403 lookups=1 checks=0 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"ali signature wrong",
       "403 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"ali md5 lower", "403 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"tcl bound", "503 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_SOURCE_NOT_READY\"}"},
      {"tcl unbound", "503 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_SOURCE_NOT_READY\"}"},
      {"tcl set bound", "503 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_SOURCE_NOT_READY\"}"},
      {"corpus ali_control",
       "403 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"corpus ali_control seeded",
       "403 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"corpus ali_queryall",
       "403 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"corpus ali_queryall seeded",
       "403 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"corpus duer_control",
       "403 lookups=0 checks=1 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"corpus duer_discovery",
       "403 lookups=0 checks=1 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
      {"corpus tcl_query",
       "503 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_SOURCE_NOT_READY\"}"},
      {"corpus tcl_query seeded",
       "503 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_SOURCE_NOT_READY\"}"},
      {"corpus tcl_set",
       "503 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_SOURCE_NOT_READY\"}"},
      {"corpus tcl_set seeded",
       "503 lookups=0 checks=0 controls=0 {\"error\":\"ROUTE_SOURCE_NOT_READY\"}"},
      {"corpus x2bos_control",
       "403 lookups=1 checks=0 controls=0 {\"error\":\"ROUTE_ACCESS_DENIED\"}"},
  };
  return changed;
}

TEST_F(DifferentialTest, AnswersEqualTheRecordedOnes) {
  const fs::path golden = kHere / "testdata/voice_answers.txt";
  std::vector<std::pair<std::string, std::string>> got;
  // Every case is sent before the branch, so recording and comparing see the same sequence.
  for (const Case& c : Corpus()) got.emplace_back(c.name, Answer(c));

  // Only the first character counts: "1" records, while "0" or an empty value compares.
  if (const char* update = std::getenv("KAVEL_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream out(golden, std::ios::binary | std::ios::trunc);
    for (const auto& [name, answer] : got) out << name << "\t" << answer << "\n";
    // Skipping leaves the test here, so a recording run shows as skipped and not as passed.
    GTEST_SKIP() << "recorded " << got.size() << " answers";
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::map<std::string, std::string> recorded;
  for (std::string line; std::getline(in, line);) {
    // The first tab ends the name; later tabs belong to the answer. For the "tcl bound" line the
    // key is "tcl bound" and the value starts at its status.
    const std::size_t tab = line.find('\t');
    recorded[line.substr(0, tab)] = line.substr(tab + 1);
  }
  // Catches cases added or removed without recording again.
  ASSERT_EQ(recorded.size(), got.size());
  for (const auto& [name, answer] : got) {
    SCOPED_TRACE(name);
    const auto changed = Changed().find(name);
    // A renamed case keeps the count equal, but operator[] then yields an empty string, which no
    // answer equals. EXPECT lets the loop go on, so one run reports each differing case.
    EXPECT_EQ(answer, changed != Changed().end() ? changed->second : recorded[name]);
  }
}

}  // namespace
}  // namespace kavel::modules::voice::ingress
