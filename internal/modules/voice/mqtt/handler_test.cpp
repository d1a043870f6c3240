/*
 * Sends raw HTTP requests over a loopback socket to the voice handler, which reaches a fake
 * backend through the real client, and compares the platform answers byte for byte. The fixture's
 * server is started once per test and looks up the current handler and route on each request, so a
 * test can change either between calls. Tables of cases drive most tests: each case sets up the
 * backend or the route, makes one or more calls, then checks both the answer and what the backend
 * recorded. Two stub adapters stand in where a test needs a catalog or control result the backend
 * path would not deliver. The recorded controls accumulate within one fake backend, so checks look
 * at the last one, and loops that reuse a request id start a new backend for each case.
 */
#include "internal/modules/voice/mqtt/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/modules/voice/mqtt/fixture_test.h"
#include "internal/modules/voice/mqtt/render.h"
#include "internal/modules/voice/protocol/inbound.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/jsonx/jsonx.h"
#include "internal/platform/web/test_client.h"
#include "internal/testsupport/kavelfake/kavelfake.h"

namespace kavel::modules::voice::mqtt {
namespace {

namespace jsonx = platform::jsonx;
namespace web = platform::web;
namespace kavelfake = testsupport::kavelfake;
using kavelfake::ControlReply;
using kavelfake::Endpoint;

// Turns a catalog snapshot into the unit the fake backend serves, field by field and with the
// devices in the same order. One testing::Room() can therefore feed the backend and also produce
// the expected discovery payload.
kavelfake::ControlUnit FakeUnit(const CatalogSnapshot& room) {
  kavelfake::ControlUnit unit{.hotel_id = room.HotelID,
                              .device_id = room.DeviceID,
                              .protocol = room.Protocol,
                              .allowed = room.Allowed};
  for (const CatalogDevice& d : room.Devices) {
    kavelfake::Device device{.id = d.ID,
                             .name = d.Name,
                             .description = d.Description,
                             .model = d.Model,
                             .kind = d.Kind,
                             .group = d.Group,
                             .aliases = d.Aliases,
                             .capabilities = d.Capabilities,
                             .reachable = d.Reachable};
    // Power stays unset when the snapshot has none. Copying a default here instead would hide the
    // difference between "off" and "not known", which the status test in DiscoveryFailures depends
    // on.
    if (d.Power) device.power = kavelfake::Power{d.Power->Status, d.Power->Value};
    unit.devices.push_back(std::move(device));
  }
  return unit;
}

// The handler over the real adapters and backend client, against the fake backend, served on
// a loopback port; each call is a platform request as it reaches the handler.
class HandlerTest : public ::testing::Test {
 public:
  // Runs before each test through gtest, and is called again inside loops that need a backend with
  // no recorded requests or keys. It replaces fake_ and handler_ but leaves decision_ and a
  // running server_ as they are, so a loop that changes the route has to set it again itself.
  void SetUp() override {
    auto fake = kavelfake::Backend::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    fake_->AddUnit(FakeUnit(testing::Room()));
    auto client = clients::kavel::Client::New(fake_->BaseURL());
    ASSERT_TRUE(client) << client.error().Message();
    auto shared = std::make_shared<const clients::kavel::Client>(std::move(*client));
    // The token and source come from the fake just started, so the adapters have to be rebuilt
    // together with the backend; an identity kept from an earlier fake belongs to that one.
    const clients::kavel::Identity identity{fake_->Token(), fake_->Source()};
    UseHandler(std::make_shared<RemoteController>(shared, identity),
               std::make_shared<RemoteCatalog>(shared, identity));
  }

  // Swaps the handler that later calls reach, without restarting the server, because the server's
  // lambda dereferences handler_ on each request. Call it between requests, not during one. Either
  // argument may be null to stand for an absent adapter.
  void UseHandler(std::shared_ptr<const mqtt::Controller> controller,
                  std::shared_ptr<const CatalogSource> catalog) {
    handler_ = std::make_shared<Handler>(std::move(controller), std::move(catalog));
  }

  // Posts `body` to "/iot/<action>" and returns the answer, with the clock's
  // "responseTime" checked and replaced by 0 so bodies compare byte for byte.
  web::testing::RawResponse Call(std::string_view action, std::string_view body) {
    // Started on the first call and reused for the rest of the test. The lambda captures this
    // rather than a handler or a route, so a later SetUp, UseHandler or edit of decision_ takes
    // effect on the next request.
    if (!server_) {
      server_ = std::make_unique<web::testing::TestServer>(
          web::ServerOptions{.handler = [this](web::ResponseWriter& w, web::Request& r) {
            // Parsed as the ingress parses it before the hand-off.
            auto body = r.ReadBody();
            // The action is what follows the last slash: "/iot/XiaoDu" has its last slash at index
            // 4, so the substring from 5 is "XiaoDu". The view points into the request's own path
            // and is used only while that request is being served.
            const std::string_view path = r.path;
            // A body that cannot be read is parsed as an empty string, so the handler still gets
            // an inbound value and has to answer it.
            const auto inbound = protocol::ParseInbound(path.substr(path.rfind('/') + 1),
                                                        body ? *body : std::string());
            handler_->ServeMQTT(w, r, inbound, decision_);
          }});
    }
    web::testing::RawConn conn(server_->Port());
    EXPECT_TRUE(conn.ok());
    // Taken before the request is sent, and its counterpart after the answer is read, so the two
    // enclose the moment the handler reads its clock.
    const auto before = std::chrono::system_clock::now();
    // Content-Length is the size in bytes and the body is sent untouched, so malformed JSON
    // reaches the parser exactly as the case spells it.
    EXPECT_TRUE(conn.Send("POST /iot/" + std::string(action) +
                          " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body)));
    auto res = conn.Read();
    const auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(res.has_value());
    // The expectation above records the failure but does not stop the function, so this return
    // keeps the code below from dereferencing an empty optional. The caller's own checks then fail
    // on the default response.
    if (!res) return {};
    std::smatch m;
    // Matches unquoted digits only. A time written as a string or with a sign would stay in the
    // body and fail the byte comparison. Answers without the member, such as the DuerOS and TCL
    // ones, pass through unchanged.
    static const std::regex kTime(R"("responseTime":(\d+))");
    if (std::regex_search(res->body, m, kTime)) {
      // Read before the body is rewritten: the match holds iterators into res->body, and the
      // assignment below would invalidate them.
      const long long t = std::stoll(m[1]);
      // Both bounds are cut to whole seconds like the value itself. With a request sent at 100.9
      // and answered at 101.2, the values 100 and 101 are both accepted; comparing against the
      // untruncated 100.9 would reject a correct 100.
      EXPECT_GE(
          t, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
      EXPECT_LE(t,
                std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
      res->body = std::regex_replace(res->body, kTime, R"("responseTime":0)");
    }
    return *res;
  }

  std::unique_ptr<kavelfake::Backend> fake_;
  // The route passed to the handler with each request, in place of one the ingress would resolve.
  // Its hotel, unit and protocol are what catalogs and control results are checked against, and
  // its cuid is what the backend is asked for.
  ingress::Decision decision_{
      .CUID = "cuid-1", .Protocol = "mqtt", .HotelID = "h1", .DeviceID = "u1"};
  std::shared_ptr<const Handler> handler_;
  // Declared last and so destroyed first: the server's lambda uses handler_ and decision_ through
  // this, and both have to outlive it.
  std::unique_ptr<web::testing::TestServer> server_;
};

// Builds a directive whose payload starts with the cuid. The payload argument is a run of further
// members without braces, and an empty one adds no comma. The arguments are spliced in unescaped,
// so a message id with special characters must be passed already escaped for JSON, as
// IdempotencyKeys does.
std::string DuerBody(std::string_view ns, std::string_view name, std::string_view payload,
                     std::string_view message_id = "m1") {
  return R"({"header":{"messageId":")" + std::string(message_id) + R"(","namespace":")" +
         std::string(ns) + R"(","name":")" + std::string(name) +
         R"(","payloadVersion":"1"},"payload":{"cuid":"cuid-1")" +
         (payload.empty() ? "" : "," + std::string(payload)) + "}}";
}

// The start of an expected DuerOS answer, which echoes the request's message id, namespace and
// version under a new name. It ends after the header's comma, so the caller appends the payload
// member and the closing brace.
std::string DuerHeader(std::string_view ns, std::string_view name,
                       std::string_view message_id = "m1") {
  return R"({"header":{"messageId":")" + std::string(message_id) + R"(","namespace":")" +
         std::string(ns) + R"(","name":")" + std::string(name) + R"(","payloadVersion":"1"},)";
}

// The devices argument is a raw JSON array, and the type is passed as written so that cases can
// vary its letter case. The request id appears in the expected answers and takes part in the
// control key.
std::string AliBody(std::string_view type, std::string_view devices,
                    std::string_view request_id = "r1") {
  return R"({"baseInfo":{"appName":"app","authType":"MD5","hotelId":"H","requestId":")" +
         std::string(request_id) +
         R"(","requestTime":1700000000,"roomNo":"101","token":"t"},"command":{"commandType":")" +
         std::string(type) + R"(","devices":)" + std::string(devices) + "}}";
}

// The data argument is raw JSON and may be the word null. The room is a parameter because an empty
// one makes the handler refuse the request; with the default room the info object equals kTCLInfo.
std::string TCLBody(std::string_view data, std::string_view room = "101") {
  return R"({"code":"x","msg":"y","info":{"hotel":"H","room":")" + std::string(room) +
         R"(","mac":"aa:bb"},"data":)" + std::string(data) + "}";
}

constexpr std::string_view kDuerDiscovery = "DuerOS.ConnectedHome.Discovery";
constexpr std::string_view kDuerControl = "DuerOS.ConnectedHome.Control";
// Arrives under the same "XiaoDu" action as the DuerOS namespaces. The namespace alone makes the
// handler name the provider "tcl-x2bos" instead of "xiaodu", both in the catalog query and in the
// control key.
constexpr std::string_view kX2BOSDiscovery = "X2BOS.ConnectedHome.Discovery";
constexpr std::string_view kX2BOSControl = "X2BOS.ConnectedHome.Control";
// The info object a TCL answer echoes from a request built with the default room.
constexpr std::string_view kTCLInfo = R"("info":{"hotel":"H","room":"101","mac":"aa:bb"})";

// Pins the envelope around a successful discovery, the provider name sent to the backend and the
// single catalog read behind each answer.
TEST_F(HandlerTest, DiscoveryEnvelopesByteForByte) {
  const CatalogSnapshot room = testing::Room();
  // The expected payloads come from the module's own render functions, so this test fixes what
  // surrounds them and not how a catalog is rendered. The one row written out in full is the
  // device status, where the type, name and value left empty in the request come back filled from
  // the catalog.
  const std::string duer = jsonx::Marshal(duerCatalog(room));
  const std::string ali = jsonx::Marshal(aliCatalog(room));
  struct Case {
    std::string_view action;
    std::string body;
    std::string want;
    std::string_view provider;  // as the backend was asked
  };
  const std::vector<Case> cases = {
      {"XiaoDu", DuerBody(kDuerDiscovery, "DiscoverAppliancesRequest", ""),
       DuerHeader(kDuerDiscovery, "DiscoverAppliancesResponse") + R"("payload":)" + duer + "}",
       "xiaodu"},
      {"XiaoDu", DuerBody(kX2BOSDiscovery, "DiscoverAppliancesRequest", ""),
       DuerHeader(kX2BOSDiscovery, "DiscoverAppliancesResponse") + R"("payload":)" + duer + "}",
       "tcl-x2bos"},
      {"aligenie", AliBody("queryAll", "[]"),
       R"({"message":"success","requestId":"r1","responseTime":0,"result":)" + ali +
           R"(,"statusCode":200,"success":true})",
       "tmall"},
      {"GetDevicesForTCL", TCLBody("null"),
       R"({"code":"0","msg":"",)" + std::string(kTCLInfo) + R"(,"data":)" +
           jsonx::Marshal(tclCatalog({}, false, room).value()) + "}",
       "tcl"},
      {"GetDevicesStatusForTV",
       TCLBody(R"([{"deviceID":"c1","deviceType":"","deviceName":"","value":""}])"),
       R"({"code":"0","msg":"",)" + std::string(kTCLInfo) +
           R"(,"data":[{"deviceID":"c1","deviceType":"curtain","deviceName":"Curtain","value":"off"}]})",
       "tcl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Forgets the earlier cases' reads, so that the count below belongs to this call alone.
    fake_->ClearRequests();
    auto res = Call(c.action, c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header.Get("Content-Type"), "application/json; charset=utf-8");
    // The handler ends its JSON body with a newline, which is part of the bytes compared.
    EXPECT_EQ(res.body, c.want + "\n");
    auto asked = fake_->Requests(Endpoint::kCatalog);
    // Stops the test rather than going on, because the next line indexes the first request.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "cuid=cuid-1&provider=" + std::string(c.provider));
  }
}

// A failed discovery still gets HTTP 200, with the failure told in the platform's own form. Each
// case also says whether the backend was asked at all, which separates requests refused on their
// own content from those refused after the catalog was read or failed to be read.
TEST_F(HandlerTest, DiscoveryFailures) {
  struct Case {
    const char* name;
    std::string_view action;
    std::string body;
    std::function<void(HandlerTest&)> arrange;
    std::string want;
    bool reads_catalog;
  };
  auto catalog_down = [](HandlerTest& t) {
    t.fake_->SetFault(Endpoint::kCatalog, {.status = 503});
  };
  // The DuerOS failure keeps the request's header and changes only the name; the payload is empty
  // and gives no reason.
  const std::string duer_error =
      DuerHeader(kDuerDiscovery, "TargetHardwareMalfunctionError") + R"("payload":{}})";
  // A control name under the discovery namespace is refused without a read, while the udp route
  // reads the catalog once and then rejects it because the unit is still an mqtt one. A TCL
  // request without a room gets its info blanked as well, hotel and mac included, although the
  // request carried both.
  const std::vector<Case> cases = {
      {"catalog unavailable", "XiaoDu", DuerBody(kDuerDiscovery, "DiscoverAppliancesRequest", ""),
       catalog_down, duer_error, true},
      {"another directive name",
       "XiaoDu",
       DuerBody(kDuerDiscovery, "TurnOnRequest", ""),
       {},
       duer_error,
       false},
      {"catalog over mqtt for a udp route", "XiaoDu",
       DuerBody(kDuerDiscovery, "DiscoverAppliancesRequest", ""),
       [](HandlerTest& t) { t.decision_.Protocol = "udp"; }, duer_error, true},
      {"catalog unavailable", "aligenie", AliBody("QUERYALL", "[]"), catalog_down,
       R"({"message":"设备目录未就绪","requestId":"r1","responseTime":0,"statusCode":500,"success":false})",
       true},
      {"catalog unavailable", "GetDevicesForTV", TCLBody("[]"), catalog_down,
       R"({"code":"100","msg":"设备目录或状态未就绪",)" + std::string(kTCLInfo) + R"(,"data":[]})",
       true},
      {"no room",
       "GetDevicesForTCL",
       TCLBody("null", ""),
       {},
       R"({"code":"100","msg":"设备目录或状态未就绪","info":{"hotel":"","room":"","mac":""},"data":[]})",
       false},
      {"status of a device without known power", "GetDevicesStatusForTCL",
       TCLBody(R"([{"deviceID":"a1","deviceType":"","deviceName":"","value":""},)"
               R"({"deviceID":"sc1","deviceType":"","deviceName":"","value":""},)"
               R"({"deviceID":"s1","deviceType":"","deviceName":"","value":""}])"),
       [](HandlerTest& t) {
         // One device without known power fails the whole status request: the answer has an empty
         // data array, not the rows that could be filled. The changed room is added after the
         // loop's plain one for the same hotel and unit, so the test relies on the unit added last
         // being the one served.
         CatalogSnapshot room = testing::Room();
         room.Devices[2].Power.reset();
         t.fake_->AddUnit(FakeUnit(room));
       },
       R"({"code":"100","msg":"设备目录或状态未就绪",)" + std::string(kTCLInfo) + R"(,"data":[]})",
       true},
      {"status of an unknown device",
       "GetDevicesStatusForTCL",
       TCLBody(R"([{"deviceID":"zz","deviceType":"","deviceName":"","value":""}])"),
       {},
       R"({"code":"100","msg":"设备目录或状态未就绪",)" + std::string(kTCLInfo) + R"(,"data":[]})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.action));
    // The cases share one backend, so faults, recorded requests, the room and the route's protocol
    // are put back first. The case's own arrangement has to come after this, or the reset would
    // undo it.
    fake_->ClearFaults();
    fake_->ClearRequests();
    fake_->AddUnit(FakeUnit(testing::Room()));
    decision_.Protocol = "mqtt";
    // Cases that need no arrangement hold an empty std::function, and calling one would throw.
    if (c.arrange) c.arrange(*this);
    auto res = Call(c.action, c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.want + "\n");
    EXPECT_EQ(fake_->Requests(Endpoint::kCatalog).size(), c.reads_catalog ? 1u : 0u);
  }
}

// A catalog source that answers whatever the test says, to show the handler checks the
// catalog against the route itself.
class FixedCatalog final : public CatalogSource {
 public:
  // Keeps its own copy of the snapshot and returns it whatever route or provider is asked for, so
  // a rejected catalog can only have been rejected by the handler.
  explicit FixedCatalog(CatalogSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  core::Result<CatalogSnapshot> ReadCatalog(const core::Context&, const ingress::Decision&,
                                            std::string_view) const override {
    return snapshot_;
  }

 private:
  CatalogSnapshot snapshot_;
};

// Shows which snapshots count as belonging to the route: allowed, with the same protocol, hotel
// and unit, with an id and a name on its devices, no id twice, and at most 2048 devices. Ids are
// compared with letter case, so "U1" is not unit "u1", while "L1" and "l1" may stand side by side.
TEST_F(HandlerTest, CatalogMustAgreeWithTheRoute) {
  struct Case {
    const char* name;
    std::function<void(CatalogSnapshot&)> edit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as read", [](CatalogSnapshot&) {}, true},
      {"not allowed", [](CatalogSnapshot& c) { c.Allowed = false; }, false},
      {"other protocol", [](CatalogSnapshot& c) { c.Protocol = "udp"; }, false},
      {"http", [](CatalogSnapshot& c) { c.Protocol = "http"; }, false},
      {"other hotel", [](CatalogSnapshot& c) { c.HotelID = "h2"; }, false},
      {"other unit", [](CatalogSnapshot& c) { c.DeviceID = "U1"; }, false},
      {"device without name", [](CatalogSnapshot& c) { c.Devices[3].Name.clear(); }, false},
      {"device without id", [](CatalogSnapshot& c) { c.Devices[0].ID.clear(); }, false},
      {"duplicate id", [](CatalogSnapshot& c) { c.Devices[5].ID = "l1"; }, false},
      {"ids differing in case", [](CatalogSnapshot& c) { c.Devices[5].ID = "L1"; }, true},
      {"2048 devices",
       [](CatalogSnapshot& c) {
         // Exactly the limit. The ids run from "x0" to "x2047", all different and named, so the
         // number of devices is the only thing being tested.
         c.Devices.clear();
         for (int i = 0; i < 2048; ++i)
           c.Devices.push_back(testing::Device("x" + std::to_string(i), "X", "tv", {}));
       },
       true},
      {"2049 devices",
       [](CatalogSnapshot& c) {
         // One device above the limit, built the same way as the case before, so nothing but the
         // count can cause the refusal.
         c.Devices.clear();
         for (int i = 0; i < 2049; ++i)
           c.Devices.push_back(testing::Device("x" + std::to_string(i), "X", "tv", {}));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, and the hotel and unit are set to those of decision_ first, so
    // that the edit is the only disagreement with the route.
    CatalogSnapshot snapshot = testing::Room();
    snapshot.HotelID = "h1";
    snapshot.DeviceID = "u1";
    c.edit(snapshot);
    // Discovery works without a controller, so only the catalog is supplied.
    UseHandler(nullptr, std::make_shared<FixedCatalog>(snapshot));
    auto res = Call("XiaoDu", DuerBody(kDuerDiscovery, "DiscoverAppliancesRequest", ""));
    // Success is told by the response name alone, since a refused catalog yields the error name in
    // the same envelope. The body is printed on a mismatch because the condition itself shows only
    // true or false.
    EXPECT_EQ(res.body.find("DiscoverAppliancesResponse") != std::string::npos, c.ok) << res.body;
  }
  // With no catalog adapter, the answer is the same as when reading the catalog fails, so the
  // platform cannot tell the two apart.
  UseHandler(nullptr, nullptr);
  auto res = Call("aligenie", AliBody("QUERYALL", "[]"));
  EXPECT_EQ(
      res.body,
      R"({"message":"设备目录未就绪","requestId":"r1","responseTime":0,"statusCode":500,"success":false})"
      "\n");
}

// Follows a control both ways: the platform request into the list of changes the backend receives,
// and the backend's reply into the platform's confirmation.
TEST_F(HandlerTest, ControlEnvelopesByteForByte) {
  struct Case {
    const char* name;
    std::string_view action;
    std::string body;
    ControlReply reply;
    std::string want;
    std::string sent;  // the changes the backend got
  };
  const std::string on = R"("appliance":{"applianceId":"l1"})";
  const std::string ac = R"("appliance":{"applianceId":"a1"})";
  // A reply value appears under the directive's own property, and previousState only when a
  // previous value came. Power never shows a value, not even 0. A mode is answered by name after
  // dropping the fraction: 2.9 becomes 2, which is "HEAT", where rounding would give 3; 7 has no
  // name and yields an empty string. In the changes, power_on is true only for the DuerOS
  // adjustments, not for power itself nor for AliGenie and TCL entries. A scene has no value to
  // send and becomes power 1.
  const std::vector<Case> cases = {
      {"switch on",
       "XiaoDu",
       DuerBody(kDuerControl, "TurnOnRequest", on),
       {.outcome = "acknowledged"},
       DuerHeader(kDuerControl, "TurnOnConfirmation") + R"("payload":{}})",
       R"([{"target":{"id":"l1"},"property":"power","value":1,"relative":false,"power_on":false}])"},
      {"temperature with values",
       "XiaoDu",
       DuerBody(kDuerControl, "SetTemperatureRequest",
                ac + R"(,"targetTemperature":{"value":26,"scale":"CELSIUS"})"),
       {.outcome = "acknowledged", .value = 26, .previous = 24},
       DuerHeader(kDuerControl, "SetTemperatureConfirmation") +
           R"("payload":{"previousState":{"temperature":{"value":24}},"temperature":{"value":26}}})",
       R"([{"target":{"id":"a1"},"property":"temperature","value":26,"relative":false,"power_on":true}])"},
      {"brightness step with value only",
       "XiaoDu",
       DuerBody(kX2BOSControl, "IncrementBrightnessPercentageRequest",
                on + R"(,"deltaPercentage":{"value":12.5})"),
       {.outcome = "acknowledged", .value = 62.5},
       DuerHeader(kX2BOSControl, "IncrementBrightnessPercentageConfirmation") +
           R"("payload":{"brightness":{"value":62.5}}})",
       R"([{"target":{"id":"l1"},"property":"brightness","value":12.5,"relative":true,"power_on":true}])"},
      {"fan speed",
       "XiaoDu",
       DuerBody(kDuerControl, "SetFanSpeedRequest", ac + R"(,"fanSpeed":{"level":"HIGH"})"),
       {.outcome = "acknowledged", .value = 3, .previous = 1},
       DuerHeader(kDuerControl, "SetFanSpeedConfirmation") +
           R"("payload":{"fanSpeed":{"value":3},"previousState":{"fanSpeed":{"value":1}}}})",
       R"([{"target":{"id":"a1"},"property":"fan","value":3,"relative":false,"power_on":true}])"},
      {"mode names the value, never a previous one",
       "XiaoDu",
       DuerBody(kDuerControl, "SetModeRequest", ac + R"(,"mode":{"value":"heat"})"),
       {.outcome = "acknowledged", .value = 2.9, .previous = 1},
       DuerHeader(kDuerControl, "SetModeConfirmation") + R"("payload":{"mode":{"value":"HEAT"}}})",
       R"([{"target":{"id":"a1"},"property":"mode","value":2,"relative":false,"power_on":true}])"},
      {"mode number without a name",
       "XiaoDu",
       DuerBody(kDuerControl, "SetModeRequest", ac + R"(,"mode":{"value":"cool"})"),
       {.outcome = "acknowledged", .value = 7},
       DuerHeader(kDuerControl, "SetModeConfirmation") + R"("payload":{"mode":{"value":""}}})",
       R"([{"target":{"id":"a1"},"property":"mode","value":1,"relative":false,"power_on":true}])"},
      {"power reports no value",
       "XiaoDu",
       DuerBody(kDuerControl, "TurnOffRequest", on),
       {.outcome = "acknowledged", .value = 0},
       DuerHeader(kDuerControl, "TurnOffConfirmation") + R"("payload":{}})",
       R"([{"target":{"id":"l1"},"property":"power","value":0,"relative":false,"power_on":false}])"},
      {"aligenie",
       "aligenie",
       AliBody("control", R"([{"name":"Light","number":"l1","switch":"1","value":80}])"),
       {.outcome = "acknowledged"},
       R"({"message":"控制请求已受理","requestId":"r1","responseTime":0,"result":{"status":[]},"statusCode":200,"success":true})",
       R"([{"target":{"id":"l1","kind":"Light"},"property":"power","value":1,"relative":false,"power_on":false},)"
       R"({"target":{"id":"l1","kind":"Light"},"property":"brightness","value":80,"relative":false,"power_on":false}])"},
      {"aligenie scene",
       "aligenie",
       AliBody("CONTROL", R"([{"name":"Mode","mode":"sleep"}])"),
       {.outcome = "acknowledged"},
       R"({"message":"控制请求已受理","requestId":"r1","responseTime":0,"result":{"status":[]},"statusCode":200,"success":true})",
       R"([{"target":{"kind":"Mode","mode":"sleep"},"property":"power","value":1,"relative":false,"power_on":false}])"},
      {"tcl",
       "SetDevicesForTCL",
       TCLBody(R"([{"deviceID":"a1","deviceType":"air#temp","deviceName":"AC","value":"25"},)"
               R"({"deviceID":"sc1","deviceType":"scene","deviceName":"","value":""}])"),
       {.outcome = "acknowledged"},
       R"({"code":"0","msg":"控制请求已受理",)" + std::string(kTCLInfo) +
           R"(,"data":[{"deviceID":"a1","deviceType":"air#temp","deviceName":"AC","value":"25"},)"
           R"({"deviceID":"sc1","deviceType":"scene","deviceName":"","value":""}]})",
       R"([{"target":{"id":"a1","kind":"air#temp"},"property":"temperature","value":25,"relative":false,"power_on":false},)"
       R"({"target":{"id":"sc1","kind":"scene"},"property":"power","value":1,"relative":false,"power_on":false}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a backend of its own: a repeated key would replay the first answer
    fake_->SetControlResponder([&](const kavelfake::ControlCall&) { return c.reply; });
    const std::size_t before = fake_->Controls().size();
    auto res = Call(c.action, c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, c.want + "\n");
    auto controls = fake_->Controls();
    // One platform request makes exactly one backend control, even when it carries two changes, as
    // the AliGenie light and the TCL list do. The assertion also guards the back() calls below.
    ASSERT_EQ(controls.size(), before + 1);
    EXPECT_EQ(jsonx::Marshal(controls.back().changes), c.sent);
    // The AliGenie and TCL bodies contain no cuid, so this value can only have come from the
    // route.
    EXPECT_EQ(controls.back().cuid, "cuid-1");
  }
}

// How each backend answer is reported, per protocol: only the confirmed outcome is success.
TEST_F(HandlerTest, OutcomesAndFailureClasses) {
  // The enumerators index the array of wanted answers in Platform below, so their order and the
  // order of the strings there must stay the same.
  enum Class { kOK, kUnsupported, kStale, kOther };
  struct Case {
    const char* name;
    std::string protocol;
    ControlReply reply;
    // When set, the fault shapes the backend's answer and the reply in the same case is left at
    // its default.
    std::optional<kavelfake::Fault> fault;
    Class want;
  };
  // An acknowledgement confirms a control on both protocols, whereas "accepted" is enough only
  // over udp. Two rejection codes get a class of their own; any other code here, an HTTP failure,
  // a cut connection or an unlisted outcome falls into kOther. The udp case with value 5 still
  // expects an empty payload, since a udp control reports no value.
  const std::vector<Case> cases = {
      {"acknowledged over mqtt", "mqtt", {.outcome = "acknowledged"}, {}, kOK},
      {"accepted over mqtt", "mqtt", {.outcome = "accepted"}, {}, kOther},
      {"accepted over udp", "udp", {.outcome = "accepted"}, {}, kOK},
      {"acknowledged over udp", "udp", {.outcome = "acknowledged"}, {}, kOK},
      {"acknowledged over udp with a value",
       "udp",
       {.outcome = "acknowledged", .value = 5},
       {},
       kOK},
      {"sent", "mqtt", {.outcome = "sent"}, {}, kOther},
      {"processing", "mqtt", {.outcome = "processing"}, {}, kOther},
      {"unknown", "mqtt", {.outcome = "unknown"}, {}, kOther},
      {"state unavailable",
       "mqtt",
       {.outcome = "rejected", .error_code = "STATE_UNAVAILABLE"},
       {},
       kStale},
      {"unsupported",
       "udp",
       {.outcome = "rejected", .error_code = "UNSUPPORTED_CONTROL"},
       {},
       kUnsupported},
      {"rejected otherwise", "mqtt", {.outcome = "rejected", .error_code = "BUSY"}, {}, kOther},
      {"backend refuses", "mqtt", {}, kavelfake::Fault{.status = 409}, kOther},
      {"backend fails", "mqtt", {}, kavelfake::Fault{.status = 502}, kOther},
      {"connection cut", "mqtt", {}, kavelfake::Fault{.cut = true}, kOther},
      {"outcome outside the list",
       "mqtt",
       {},
       kavelfake::Fault{.edit =
                            [](jsonx::Value& d) {
                              // Rewrites the outcome in the backend's finished JSON answer,
                              // leaving the other members alone, so the word outside the list is
                              // the only thing wrong with it.
                              for (auto& m : d.members()) {
                                if (m.name == "outcome") m.value = "done";
                              }
                            }},
       kOther},
  };
  const std::string body =
      DuerBody(kDuerControl, "SetTemperatureRequest",
               R"("appliance":{"applianceId":"a1"},"targetTemperature":{"value":26})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a backend of its own: a repeated key would replay the first answer
    if (c.fault) fake_->SetFault(Endpoint::kControls, *c.fault);
    decision_.Protocol = c.protocol;
    // The unit has to be reached over the same protocol as the route. This replaces the mqtt unit
    // that SetUp added, and so must come after it.
    CatalogSnapshot room = testing::Room();
    room.Protocol = c.protocol;
    fake_->AddUnit(FakeUnit(room));
    fake_->SetControlResponder([&](const kavelfake::ControlCall&) { return c.reply; });

    struct Platform {
      std::string_view action;
      std::string body;
      std::array<std::string, 4> want;  // by class
    };
    // Only DuerOS tells a stale state from other failures, by its error name; AliGenie and TCL use
    // one message for both. The TCL strings are just the beginning of the answer, because what
    // follows does not depend on the class.
    const std::vector<Platform> platforms = {
        {"XiaoDu",
         body,
         {DuerHeader(kDuerControl, "SetTemperatureConfirmation") + R"("payload":{}})",
          DuerHeader(kDuerControl, "UnsupportedOperationError") + R"("payload":{}})",
          DuerHeader(kDuerControl, "UnableToGetValueError") + R"("payload":{}})",
          DuerHeader(kDuerControl, "TargetHardwareMalfunctionError") + R"("payload":{}})"}},
        {"aligenie",
         AliBody("CONTROL", R"([{"name":"Aircondition","number":"a1","temperature":26}])"),
         {R"({"message":"控制请求已受理","requestId":"r1","responseTime":0,"result":{"status":[]},"statusCode":200,"success":true})",
          R"({"message":"不支持此操作","requestId":"r1","responseTime":0,"statusCode":500,"success":false})",
          R"({"message":"控制结果未确认","requestId":"r1","responseTime":0,"statusCode":500,"success":false})",
          R"({"message":"控制结果未确认","requestId":"r1","responseTime":0,"statusCode":500,"success":false})"}},
        {"SetDevicesForTV",
         TCLBody(R"([{"deviceID":"a1","deviceType":"air#temp","deviceName":"","value":"26"}])"),
         {R"({"code":"0","msg":"控制请求已受理",)", R"({"code":"100","msg":"不支持此操作",)",
          R"({"code":"100","msg":"控制结果未确认",)", R"({"code":"100","msg":"控制结果未确认",)"}},
    };
    // The three calls share a backend without replaying each other's answer, because the provider
    // is part of the idempotency key and differs for each of them.
    for (const Platform& p : platforms) {
      SCOPED_TRACE(p.action);
      auto res = Call(p.action, p.body);
      EXPECT_EQ(res.status, 200);
      // Only the TCL action starts with "Set". Its answer is checked at both ends: the code and
      // message vary by class, while the data echoes the requested entries on success and failure
      // alike.
      if (p.action.starts_with("Set")) {
        EXPECT_TRUE(res.body.starts_with(p.want[c.want])) << res.body;
        EXPECT_TRUE(res.body.ends_with(
            R"(,"data":[{"deviceID":"a1","deviceType":"air#temp","deviceName":"","value":"26"}]})"
            "\n"))
            << res.body;
      } else {
        EXPECT_EQ(res.body, p.want[c.want] + "\n");
      }
    }
  }
}

// Answers the test's result without a backend, for what the backend client would never let
// through.
class FixedController final : public Controller {
 public:
  // Holds the complete result, so a case can name the wrong hotel or carry a value that JSON has
  // no way to write.
  explicit FixedController(ControlResult result) : result_(std::move(result)) {}
  core::Result<ControlResult> Control(const core::Context&, const ingress::Decision&,
                                      std::string_view, const std::vector<Change>&,
                                      std::string_view) const override {
    return result_;
  }

 private:
  ControlResult result_;
};

// The handler checks a controller's result itself. An acknowledgement for another hotel or unit is
// not a confirmation, and a value or previous value that is not finite turns the whole answer into
// an error instead of being left out.
TEST_F(HandlerTest, ResultMustNameTheRouteAndCarryFiniteValues) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    ControlResult result;
    std::string protocol;
    std::string want_name;
  };
  // The members of a result are given in the order hotel, unit, outcome, value, and those of a
  // value as current, then previous. The udp case succeeds with NaN and infinity because the value
  // is discarded before it is checked; the same numbers over mqtt would fail.
  const std::vector<Case> cases = {
      {"finite",
       {"h1", "u1", "acknowledged", ControlValue{21, 20}},
       "mqtt",
       "SetTemperatureConfirmation"},
      {"another hotel",
       {"h2", "u1", "acknowledged", std::nullopt},
       "mqtt",
       "TargetHardwareMalfunctionError"},
      {"another unit",
       {"h1", "u2", "acknowledged", std::nullopt},
       "mqtt",
       "TargetHardwareMalfunctionError"},
      {"NaN value",
       {"h1", "u1", "acknowledged", ControlValue{kNaN, std::nullopt}},
       "mqtt",
       "TargetHardwareMalfunctionError"},
      {"infinite previous",
       {"h1", "u1", "acknowledged", ControlValue{21, -kInf}},
       "mqtt",
       "TargetHardwareMalfunctionError"},
      {"udp drops the value unread",
       {"h1", "u1", "accepted", ControlValue{kNaN, kInf}},
       "udp",
       "SetTemperatureConfirmation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decision_.Protocol = c.protocol;
    // A control needs no catalog, so none is given.
    UseHandler(std::make_shared<FixedController>(c.result), nullptr);
    auto res = Call(
        "XiaoDu", DuerBody(kDuerControl, "SetTemperatureRequest",
                           R"("appliance":{"applianceId":"a1"},"targetTemperature":{"value":21})"));
    // Comparing as a string_view compares the text; two plain char pointers would compare
    // addresses. The finite case is the only one with a payload: 21 as the new temperature and 20
    // as the previous one.
    const std::string payload =
        c.name == std::string_view("finite")
            ? R"({"previousState":{"temperature":{"value":20}},"temperature":{"value":21}})"
            : "{}";
    EXPECT_EQ(res.body, DuerHeader(kDuerControl, c.want_name) + R"("payload":)" + payload + "}\n");
  }
}

// Recomputes each expected key from the changes the backend received, so the test covers which
// fields go into the hash, their order and their JSON escaping.
TEST_F(HandlerTest, IdempotencyKeys) {
  fake_->SetControlResponder(
      [](const kavelfake::ControlCall&) { return ControlReply{.outcome = "acknowledged"}; });
  // Sends one request and returns the key of the last control recorded. A request that sends no
  // control would yield the key of the one before it, or an empty string if there was none.
  auto key_of = [&](std::string_view action, const std::string& body) {
    Call(action, body);
    auto controls = fake_->Controls();
    return controls.empty() ? std::string() : controls.back().idempotency_key;
  };
  const std::string on = R"("appliance":{"applianceId":"l1"})";
  // The changes as the fake backend received them, for the expected key.
  auto key = [&](std::string_view prefix) {
    // The prefix opens the JSON array and stops after the request id; the changes and the closing
    // bracket are added here, giving ["xiaodu","h1","u1","m1",[...]] to hash. It reads the last
    // recorded control, so it has to be called before another request is made.
    auto controls = fake_->Controls();
    return platform::crypto::SHA256Hex(std::string(prefix) + "," +
                                       jsonx::Marshal(controls.back().changes) + "]");
  };
  const std::string first = key_of("XiaoDu", DuerBody(kDuerControl, "TurnOnRequest", on));
  EXPECT_EQ(first, key(R"(["xiaodu","h1","u1","m1")"));
  EXPECT_EQ(
      jsonx::Marshal(fake_->Controls().back().changes),
      R"([{"target":{"id":"l1"},"property":"power","value":1,"relative":false,"power_on":false}])");
  // The same request again gives the same key, which is what lets the backend recognise a repeat.
  EXPECT_EQ(key_of("XiaoDu", DuerBody(kDuerControl, "TurnOnRequest", on)), first);
  // A reused message id with another directive is another control.
  const std::string off = key_of("XiaoDu", DuerBody(kDuerControl, "TurnOffRequest", on));
  EXPECT_NE(off, first);
  EXPECT_EQ(off, key(R"(["xiaodu","h1","u1","m1")"));
  // Returning to the first directive gives its key again, even with another control in between:
  // the key depends on the content and not on a count or a time.
  EXPECT_EQ(key_of("XiaoDu", DuerBody(kDuerControl, "TurnOnRequest", on)), first);
  // Each key against the changes the call before it sent.
  auto expect_key = [&](std::string_view action, const std::string& body, std::string_view prefix) {
    // Kept as a statement of its own, because the call must finish before key() reads its changes,
    // and the order in which function arguments are evaluated is not fixed.
    const std::string got = key_of(action, body);
    EXPECT_EQ(got, key(prefix)) << body;
  };
  // Same message id and same changes as the first call; the provider is the only difference.
  expect_key("XiaoDu", DuerBody(kX2BOSControl, "TurnOnRequest", on),
             R"(["tcl-x2bos","h1","u1","m1")");
  expect_key("XiaoDu", DuerBody(kDuerControl, "TurnOnRequest", on, R"(m<&>\"1)"),
             R"(["xiaodu","h1","u1","m\u003c\u0026\u003e\"1")");
  expect_key("aligenie", AliBody("CONTROL", R"([{"name":"Light","number":"l1","switch":1}])", "m1"),
             R"(["tmall","h1","u1","m1")");
  decision_.HotelID = "h2";
  // The route now points at hotel h2, so the backend needs a unit there to accept the control. The
  // key changes with the hotel although the unit, message id and changes stay the same.
  fake_->AddUnit(kavelfake::ControlUnit{.hotel_id = "h2", .device_id = "u1"});
  expect_key("XiaoDu", DuerBody(kDuerControl, "TurnOnRequest", on), R"(["xiaodu","h2","u1","m1")");

  // TCL names no request, so every call is its own control.
  const std::string tcl =
      TCLBody(R"([{"deviceID":"l1","deviceType":"light","deviceName":"","value":"on"}])");
  const std::string a = key_of("SetDevicesForTCL", tcl);
  const std::string b = key_of("SetDevicesForTCL", tcl);
  // The two bodies are identical, so the difference has to come from a request id made for each
  // call. That rules out an exact expected key, and only the form is checked: 64 lowercase hex
  // digits, the 32 bytes of a SHA-256.
  EXPECT_NE(a, b);
  for (const std::string& key : {a, b}) {
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
}

// Refusals that depend only on the route, the request or an absent adapter, decided before the
// backend is contacted. An unusable route gives 409 and an unknown action 400, both with a plain
// error code; the other cases get 200 and the platform's own envelope.
TEST_F(HandlerTest, RefusedBeforeAnyBackendCall) {
  struct Case {
    const char* name;
    std::string_view action;
    std::string body;
    std::function<void(HandlerTest&)> arrange;
    int status;
    std::string want;
  };
  const std::string on = R"("appliance":{"applianceId":"l1"})";
  // A directive that fails to parse leaves no header to echo, so the answer carries empty fields
  // beside the error name.
  const std::string empty_header =
      R"({"header":{"messageId":"","namespace":"","name":"TargetHardwareMalfunctionError","payloadVersion":""},"payload":{}})";
  // One unknown device name refuses the whole AliGenie command, including its valid light entry.
  // That answer keeps request id "r1", while an unknown command loses it and answers with an empty
  // one. A TCL set without a room returns null data, but a set with a value outside the vocabulary
  // echoes its entries. The extra member is inserted at index 1, just after the opening brace, so
  // the directive stays valid JSON and is refused for its shape alone.
  const std::vector<Case> cases = {
      {"http route", "XiaoDu", DuerBody(kDuerControl, "TurnOnRequest", on),
       [](HandlerTest& t) { t.decision_.Protocol = "http"; }, 409,
       R"({"error":"MQTT_ROUTE_REQUIRED"})"},
      {"no unit", "XiaoDu", DuerBody(kDuerControl, "TurnOnRequest", on),
       [](HandlerTest& t) { t.decision_.DeviceID.clear(); }, 409,
       R"({"error":"MQTT_ROUTE_REQUIRED"})"},
      {"no hotel", "GetDevicesForTV", TCLBody("[]"),
       [](HandlerTest& t) { t.decision_.HotelID.clear(); }, 409,
       R"({"error":"MQTT_ROUTE_REQUIRED"})"},
      {"unknown action",
       "GetAllDevice",
       "{}",
       {},
       400,
       R"({"error":"UNSUPPORTED_CONTROL_REQUEST"})"},
      {"unreadable directive", "XiaoDu", R"({"header":{}})", {}, 200, empty_header},
      {"directive with an extra member",
       "XiaoDu",
       DuerBody(kDuerControl, "TurnOnRequest", on).insert(1, R"("extra":1,)"),
       {},
       200,
       empty_header},
      {"directive name outside the table",
       "XiaoDu",
       DuerBody(kDuerControl, "OpenRequest", on),
       {},
       200,
       DuerHeader(kDuerControl, "UnsupportedOperationError") + R"("payload":{}})"},
      {"malformed parameter",
       "XiaoDu",
       DuerBody(kDuerControl, "SetBrightnessPercentageRequest",
                on + R"(,"brightness":{"value":null})"),
       {},
       200,
       DuerHeader(kDuerControl, "TargetHardwareMalfunctionError") + R"("payload":{}})"},
      {"no controller", "XiaoDu", DuerBody(kDuerControl, "TurnOnRequest", on),
       [](HandlerTest& t) { t.UseHandler(nullptr, nullptr); }, 200,
       DuerHeader(kDuerControl, "TargetHardwareMalfunctionError") + R"("payload":{}})"},
      {"unknown device name",
       "aligenie",
       AliBody(
           "CONTROL",
           R"([{"name":"Light","number":"l1","switch":1},{"name":"Fridge","number":"2","switch":1}])"),
       {},
       200,
       R"({"message":"不支持此操作","requestId":"r1","responseTime":0,"statusCode":500,"success":false})"},
      {"discovery without a request id",
       "aligenie",
       AliBody("QUERYALL", "[]", ""),
       {},
       200,
       R"({"message":"控制结果未确认","requestId":"","responseTime":0,"statusCode":500,"success":false})"},
      {"unknown command",
       "aligenie",
       AliBody("STATUS", "[]"),
       {},
       200,
       R"({"message":"控制结果未确认","requestId":"","responseTime":0,"statusCode":500,"success":false})"},
      {"tcl set without room",
       "SetDevicesForTV",
       TCLBody(R"([{"deviceID":"l1","deviceType":"light","deviceName":"","value":"on"}])", ""),
       {},
       200,
       R"({"code":"100","msg":"控制结果未确认","info":{"hotel":"","room":"","mac":""},"data":null})"},
      {"tcl entry out of vocabulary",
       "SetDevicesForTCL",
       TCLBody(R"([{"deviceID":"l1","deviceType":"light","deviceName":"","value":"50"}])"),
       {},
       200,
       R"({"code":"100","msg":"不支持此操作",)" + std::string(kTCLInfo) +
           R"(,"data":[{"deviceID":"l1","deviceType":"light","deviceName":"","value":"50"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings back the real handler after a case that removed the adapters and starts the request
    // count from zero. It must precede the arrangement, which may replace the handler again.
    SetUp();
    if (c.arrange) c.arrange(*this);
    auto res = Call(c.action, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, c.want + "\n");
    // Counts requests to any endpoint, so a catalog read made before the refusal would fail the
    // case as well.
    EXPECT_EQ(fake_->RequestCount(), 0u);
    // SetUp leaves the route alone, so a protocol, unit or hotel changed by this case would
    // otherwise carry over into the next one.
    decision_ = {.CUID = "cuid-1", .Protocol = "mqtt", .HotelID = "h1", .DeviceID = "u1"};
  }
}

// Published-protocol shapes: a relative change without a step, the later mode name, and
// AliGenie's own control entry with "customContent".
TEST_F(HandlerTest, PlatformDocumentShapes) {
  fake_->SetControlResponder(
      [](const kavelfake::ControlCall&) { return ControlReply{.outcome = "acknowledged"}; });
  struct Case {
    std::string_view action;
    std::string body;
    std::string sent;
  };
  // Without a step, temperature and fan speed move by 1 and brightness by 10, with a negative sign
  // for a decrement, as in the fan's -1. "DEHUMIDIFICATION" is sent as mode 3. The access token,
  // the appliance details and AliGenie's customContent are accepted and leave no trace in the
  // changes.
  const std::vector<Case> cases = {
      {"XiaoDu",
       R"({"header":{"namespace":"DuerOS.ConnectedHome.Control","name":"IncrementTemperatureRequest","messageId":"m-2","payloadVersion":"1"},)"
       R"("payload":{"accessToken":"tok","cuid":"cuid-1","appliance":{"applianceId":"a1","additionalApplianceDetails":{}}}})",
       R"([{"target":{"id":"a1"},"property":"temperature","value":1,"relative":true,"power_on":true}])"},
      {"XiaoDu",
       R"({"header":{"namespace":"DuerOS.ConnectedHome.Control","name":"DecrementFanSpeedRequest","messageId":"m-3","payloadVersion":"1"},)"
       R"("payload":{"accessToken":"tok","cuid":"cuid-1","appliance":{"applianceId":"a1","additionalApplianceDetails":{}}}})",
       R"([{"target":{"id":"a1"},"property":"fan","value":-1,"relative":true,"power_on":true}])"},
      {"XiaoDu",
       R"({"header":{"namespace":"DuerOS.ConnectedHome.Control","name":"IncrementBrightnessPercentageRequest","messageId":"m-4","payloadVersion":"1"},)"
       R"("payload":{"accessToken":"tok","cuid":"cuid-1","appliance":{"applianceId":"l1","additionalApplianceDetails":{}}}})",
       R"([{"target":{"id":"l1"},"property":"brightness","value":10,"relative":true,"power_on":true}])"},
      {"XiaoDu",
       R"({"header":{"namespace":"DuerOS.ConnectedHome.Control","name":"SetModeRequest","messageId":"m-5","payloadVersion":"1"},)"
       R"("payload":{"accessToken":"tok","cuid":"cuid-1","appliance":{"applianceId":"a1","additionalApplianceDetails":{}},"mode":{"value":"DEHUMIDIFICATION"}}})",
       R"([{"target":{"id":"a1"},"property":"mode","value":3,"relative":false,"power_on":true}])"},
      {"aligenie",
       AliBody(
           "CONTROL",
           R"([{"name":"Light","number":"l1","deviceName":"Lamp","switch":"1","customContent":{"scene":"x"}}])"),
       R"([{"target":{"id":"l1","kind":"Light"},"property":"power","value":1,"relative":false,"power_on":false}])"},
  };
  // No new backend is needed for each case: the message ids differ and the last case has another
  // provider, so no two keys are equal and no answer is replayed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Call(c.action, c.body);
    EXPECT_EQ(res.status, 200);
    // DuerOS signals success through a name ending in Confirmation, AliGenie through its success
    // member; either is enough, since the exact envelopes are compared in another test.
    EXPECT_TRUE(res.body.find("Confirmation") != std::string::npos ||
                res.body.find(R"("success":true)") != std::string::npos)
        << res.body;
    auto controls = fake_->Controls();
    // Guards back() on an empty list. The controls of earlier cases remain recorded, but the
    // expected changes differ from case to case, so a request that sent nothing would still fail
    // the comparison below.
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(jsonx::Marshal(controls.back().changes), c.sent);
  }
}

}  // namespace
}  // namespace kavel::modules::voice::mqtt
