/*
 * Drives the Tmall client against a fake AliGenie platform over TLS and checks both ends of an
 * exchange: what the client returns and what the fake received. The fixture starts the fake,
 * points the trust store at its CA file and only then builds the client. Many tests are tables
 * whose rows install a fault, make one call and compare error, result and request count. An action
 * with an unclear answer ends in ErrResultUnknown, a listing in ErrProviderRejected. Input refused
 * by the client itself must leave the request count at zero.
 */
#include "internal/modules/voice/providers/tmall/tmall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/testsupport/aligeniefake/aligeniefake.h"
#include "internal/testsupport/matchers.h"
#include "internal/testsupport/providerfakes/origins.h"

namespace kavel::modules::voice::providers::tmall {
namespace {

namespace fake = testsupport::aligeniefake;
namespace vm = voicemanagement;
namespace jsonx = platform::jsonx;
namespace httpx = platform::httpx;
using namespace std::chrono_literals;
using fake::Op;
using Params = std::map<std::string, std::string>;

// The fake and the client are given the same key pair, so signatures made by the client can be
// checked by the fake.
constexpr const char* kKeyID = "tmall-key-id";
// A distinctive text that is not part of the key id, so finding it in a message or a request can
// only mean that the secret itself got there.
constexpr const char* kSecret = "tmall-key-secret-never-shown";

// Wraps the text without parsing it, which lets rows pass input that is not an object, such as "",
// "null" or "[]", straight to Send.
jsonx::RawMessage Raw(std::string text) { return {std::move(text)}; }

// Flattens the deliveries in their stored order, for example "0:accepted,1:unknown,2:not_sent".
// One string comparison then checks the count, the order, each index and each outcome, and a
// failure prints the whole list.
std::string OutcomeList(const Result& result) {
  std::string out;
  for (const Delivery& d : result.Deliveries) {
    if (!out.empty()) out += ",";
    out += std::to_string(d.Index) + ":" + std::string(OutcomeName(d.Outcome));
  }
  return out;
}

// The two parameters that address a room. Rows that expect nothing else use it alone; others add
// to it.
Params Room(std::string hotel, std::string room) {
  return {{"HotelId", std::move(hotel)}, {"RoomNo", std::move(room)}};
}

// Gives each test its own fake, so calls, faults and created rooms do not carry over from one test
// to the next. Within a test they do add up, which is why table loops clear them between rows.
class TmallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TLS is needed because Client::New takes only https endpoints.
    auto started = fake::Platform::Start({.access_key_id = kKeyID,
                                          .access_key_secret = kSecret,
                                          .tls = true,
                                          .refuse_reused_nonce = true});
    ASSERT_TRUE(started) << started.error().Message();
    // The fake must be kept before the next steps, which ask it for its CA file and its base URL.
    platform_ = std::move(*started);
    // The fake's authority; the hook's client reads it when it is built.
    ::setenv("SSL_CERT_FILE", platform_->CAFile().c_str(), 1);
    // Room 8001 holds one device with a serial number and one without. The second has to be
    // identified by its MAC, so both ways of choosing an identity are covered.
    platform_->AddRoom("h1", "8001", {{.sn = "SN1", .mac = "aa:01"}, {.sn = "", .mac = "aa:02"}});
    // A room without devices, for the listing that succeeds and is empty.
    platform_->AddRoom("h1", "8002");
    // A second hotel lets the room-by-room tests show that the hotel comes from each CUID and is
    // not fixed for the whole send.
    platform_->AddRoom("h2", "9001");
    auto client = Client::New(kKeyID, kSecret, {.endpoint = platform_->BaseURL()});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use client_
    // without checking it for null.
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
  }

  // No call, whatever its outcome, lets the secret out in an error or a request.
  void ExpectNoSecret(const core::Error& err) {
    // Called for successes and failures alike. The loop below goes over every call recorded since
    // the last ClearCalls, not just the latest one.
    EXPECT_EQ(err.Message().find(kSecret), std::string::npos);
    for (const fake::Call& call : platform_->Calls()) {
      EXPECT_EQ(call.request.target.find(kSecret), std::string::npos);
      EXPECT_EQ(call.request.body.find(kSecret), std::string::npos);
      for (const auto& h : call.request.headers) {
        EXPECT_EQ(h.value.find(kSecret), std::string::npos) << h.name;
      }
    }
  }

  // A target without CUIDs, which puts Send on its single-operation path. An empty room_no gives
  // the target that operations on a room must refuse. HotelID differs from ExternalHotelID on
  // purpose: the platform must see "h1", not "kavel-hotel".
  Target HotelTarget(std::string room_no = "8001") {
    return {.HotelID = "kavel-hotel",
            .Protocol = "mqtt",
            .ExternalHotelID = "h1",
            .RoomNo = std::move(room_no)};
  }

  // Declared before client_, so it is destroyed after it and the fake outlives the fixture's own
  // reference to the client.
  std::unique_ptr<fake::Platform> platform_;
  std::shared_ptr<const Client> client_;
  // Carries no deadline of its own. A call made with it is limited by the client's settings, and
  // tests that need an earlier end derive a context from it.
  const core::Context ctx_ = core::Context::Background();
};

// Construction makes no call, so this test needs no fake and can name the public endpoint.
TEST(TmallNewTest, NeedsBothKeysAndAUsableEndpoint) {
  struct Case {
    const char* name;
    std::string id, secret, endpoint;
    bool ok;
  };
  // Each failing row spoils one argument of the first, accepted row, so the refusal can be traced
  // to that argument alone. The path row shows that the endpoint must be a bare origin: the right
  // host with "/v1.0" behind it is refused.
  const Case cases[] = {
      {"public default", "id", "secret", std::string(kDefaultEndpoint), true},
      {"no key id", "", "secret", std::string(kDefaultEndpoint), false},
      {"no secret", "id", "", std::string(kDefaultEndpoint), false},
      {"endpoint with a path", "id", "secret", "https://openapi.aligenie.com/v1.0", false},
      {"endpoint without scheme", "id", "secret", "openapi.aligenie.com", false},
      {"plain http endpoint", "id", "secret", "http://openapi.aligenie.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::New(c.id, c.secret, {.endpoint = c.endpoint});
    EXPECT_EQ(static_cast<bool>(client), c.ok);
    // The error exists only when construction failed, so it is read only then.
    if (!client) {
      EXPECT_THAT(client.error(), testsupport::IsError(ErrNotConfigured));
    }
  }
  // Compared with the literal text, not with kDefaultEndpoint, so that a change of the constant is
  // noticed here.
  EXPECT_EQ(Options{}.endpoint, "https://openapi.aligenie.com");
}

// The endpoint setting is checked by configuration with the same table: a configured
// endpoint never fails the constructor.
TEST(TmallNewTest, EndpointFollowsTheSharedOriginTable) {
  for (const auto& c : testsupport::providerfakes::OriginCases()) {
    SCOPED_TRACE("endpoint=" + c.text);
    auto client = Client::New("id", "secret", {.endpoint = c.text});
    // Only agreement on acceptance is checked: a row with an origin must construct, a row without
    // one must not. The value of the origin is not compared.
    EXPECT_EQ(static_cast<bool>(client), c.origin.has_value());
  }
}

// Checks the translation from Send's parameters to the platform's. The target has no CUIDs, so
// each row is one request and has no deliveries.
TEST_F(TmallTest, HotelPathSendsTheOperationsRequestAsThePlatformReceivesIt) {
  struct Case {
    const char* name;
    std::string operation;
    std::string parameters;
    Op op;
    Params want;
  };
  // The expected parameters are complete: one that is sent but not listed fails the row. That is
  // how the rows show that RoomName is dropped and that HotelId and RoomNo in the input lose to
  // the target. A null WelcomeMusicUrl is left out, an empty text is sent as empty, and a null
  // inside TemplateVariable is kept. Nested objects travel as JSON text with their members sorted
  // by name, so {"name":"Ann","extra":null} arrives with "extra" first.
  const Case cases[] = {
      {"PushWelcome: target decides hotel and room, RoomName dropped, empty text sent",
       "PushWelcome",
       R"({"HotelId":"other","RoomNo":"1","RoomName":"Suite","WelcomeText":""})",
       Op::kPushWelcome,
       {{"HotelId", "h1"}, {"RoomNo", "8001"}, {"WelcomeText", ""}}},
      {"PushWelcome with music",
       "PushWelcome",
       R"({"WelcomeText":"Hi <Ann> & co","WelcomeMusicUrl":"https://m/x.mp3"})",
       Op::kPushWelcome,
       {{"HotelId", "h1"},
        {"RoomNo", "8001"},
        {"WelcomeText", "Hi <Ann> & co"},
        {"WelcomeMusicUrl", "https://m/x.mp3"}}},
      {"PushWelcome null music is absent",
       "PushWelcome",
       R"({"WelcomeText":"w","WelcomeMusicUrl":null})",
       Op::kPushWelcome,
       {{"HotelId", "h1"}, {"RoomNo", "8001"}, {"WelcomeText", "w"}}},
      {"CheckoutWithAK becomes exactly hotel and room", "CheckoutWithAK",
       R"({"HotelId":"x","RoomNo":"y"})", Op::kCheckoutWithAK, Room("h1", "8001")},
      {"PushWelcomeTextAndMusic variables as JSON text",
       "PushWelcomeTextAndMusic",
       R"({"RoomName":"r","TemplateVariable":{"name":"Ann","extra":null}})",
       Op::kPushWelcomeTextAndMusic,
       {{"HotelId", "h1"},
        {"RoomNo", "8001"},
        {"TemplateVariable", R"({"extra":null,"name":"Ann"})"}}},
      {"PushWelcomeTextAndMusic without variables", "PushWelcomeTextAndMusic", "{}",
       Op::kPushWelcomeTextAndMusic, Room("h1", "8001")},
      {"PostCustomScene calls ImportHotelConfig",
       "PostCustomScene",
       R"({"HotelId":"x","ImportHotelConfig":{"RcuCustomScenes":[{"SceneId":"s1","Name":"Sleep",)"
       R"("CorpusList":["good night"],"Icon":"moon","Description":"lights off"}]}})",
       Op::kImportHotelConfig,
       {{"HotelId", "h1"},
        {"ImportHotelConfig",
         R"({"RcuCustomScenes":[{"CorpusList":["good night"],"Description":"lights off",)"
         R"("Icon":"moon","Name":"Sleep","SceneId":"s1"}]})"}}},
      {"PostCustomScene with an empty configuration",
       "PostCustomScene",
       R"({"ImportHotelConfig":{}})",
       Op::kImportHotelConfig,
       {{"HotelId", "h1"}, {"ImportHotelConfig", "{}"}}},
      {"AddOrUpdateWelcomeText",
       "AddOrUpdateWelcomeText",
       R"({"HotelId":"x","WelcomeText":"w","MusicUrl":""})",
       Op::kAddOrUpdateWelcomeText,
       {{"HotelId", "h1"}, {"WelcomeText", "w"}, {"MusicUrl", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the calls of earlier rows would still be listed, and calls[0] would belong to
    // the first row.
    platform_->ClearCalls();
    const Report report = client_->Send(ctx_, HotelTarget(), c.operation, Raw(c.parameters));
    EXPECT_FALSE(report.error) << report.error.Message();
    EXPECT_TRUE(report.result.Accepted);
    EXPECT_TRUE(report.result.RequestID.starts_with("fake-request-")) << report.result.RequestID;
    // Deliveries are filled only when the target names CUIDs.
    EXPECT_TRUE(report.result.Deliveries.empty());
    const auto calls = platform_->Calls();
    // Fatal, because the lines below index calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.op);
    // An empty refusal means that the fake accepted the request, so the success above was not
    // produced by the client alone.
    EXPECT_EQ(calls[0].refusal, "");
    EXPECT_EQ(calls[0].params, c.want);
  }
}

// Every row must be refused from the target, the operation name and the parameters alone. Which of
// the two errors comes back also fixes an order: a missing platform hotel is reported before an
// unknown operation.
TEST_F(TmallTest, HotelPathRefusesBeforeSending) {
  struct Case {
    const char* name;
    Target target;
    std::string operation;
    std::string parameters;
    core::Error want;
  };
  const Target t = HotelTarget();
  // A copy that differs from t only in the hotel, so t itself stays valid for the other rows.
  Target no_hotel = t;
  no_hotel.ExternalHotelID = "";
  const Target no_room = HotelTarget("");
  // The JSON around the text takes 18 bytes, so the text is 65536 - 18 + 1 = 65519 bytes and the
  // whole parameter text is 65537, one byte over the limit.
  const std::string big_text(kMaxParametersBytes - std::string(R"({"WelcomeText":""})").size() + 1,
                             'a');
  // Absent and null count the same for a required member, and an unknown member is refused even
  // when the rest is valid. Member names that differ only in case count as duplicates, as
  // ImportHotelConfig and importhotelconfig do. PostCustomScene and AddOrUpdateWelcomeText have no
  // row without a room, since they address the hotel as a whole.
  const Case cases[] = {
      {"unknown operation", t, "Reboot", "{}", ErrUnsupportedOperation},
      {"operation of another platform", t, "welcome", R"({"text":"x"})", ErrUnsupportedOperation},
      {"no platform hotel", no_hotel, "CheckoutWithAK", "{}", ErrInvalidRequest},
      {"no platform hotel beats an unknown operation", no_hotel, "Reboot", "{}", ErrInvalidRequest},
      {"PushWelcome without text", t, "PushWelcome", R"({"WelcomeMusicUrl":"m"})",
       ErrInvalidRequest},
      {"PushWelcome with null text", t, "PushWelcome", R"({"WelcomeText":null})",
       ErrInvalidRequest},
      {"PushWelcome text as a number", t, "PushWelcome", R"({"WelcomeText":5})", ErrInvalidRequest},
      {"PushWelcome unknown member", t, "PushWelcome", R"({"WelcomeText":"w","Volume":3})",
       ErrInvalidRequest},
      {"PushWelcome without room", no_room, "PushWelcome", R"({"WelcomeText":"w"})",
       ErrInvalidRequest},
      {"PushWelcome parameters over 64 KiB", t, "PushWelcome",
       R"({"WelcomeText":")" + big_text + R"("})", ErrInvalidRequest},
      {"CheckoutWithAK without parameters", t, "CheckoutWithAK", "", ErrInvalidRequest},
      {"CheckoutWithAK null parameters", t, "CheckoutWithAK", "null", ErrInvalidRequest},
      {"CheckoutWithAK array parameters", t, "CheckoutWithAK", "[]", ErrInvalidRequest},
      {"CheckoutWithAK extra member", t, "CheckoutWithAK", R"({"RoomName":"x"})",
       ErrInvalidRequest},
      {"CheckoutWithAK without room", no_room, "CheckoutWithAK", "{}", ErrInvalidRequest},
      {"PushWelcomeTextAndMusic variable as a number", t, "PushWelcomeTextAndMusic",
       R"({"TemplateVariable":{"n":1}})", ErrInvalidRequest},
      {"PushWelcomeTextAndMusic without room", no_room, "PushWelcomeTextAndMusic", "{}",
       ErrInvalidRequest},
      {"PostCustomScene without configuration", t, "PostCustomScene", R"({"HotelId":"h"})",
       ErrInvalidRequest},
      {"PostCustomScene null configuration", t, "PostCustomScene", R"({"ImportHotelConfig":null})",
       ErrInvalidRequest},
      {"PostCustomScene unknown scene member", t, "PostCustomScene",
       R"({"ImportHotelConfig":{"RcuCustomScenes":[{"SceneId":"s","Colour":"red"}]}})",
       ErrInvalidRequest},
      {"PostCustomScene duplicate member names", t, "PostCustomScene",
       R"({"ImportHotelConfig":{},"importhotelconfig":{}})", ErrInvalidRequest},
      {"AddOrUpdateWelcomeText without music", t, "AddOrUpdateWelcomeText",
       R"({"WelcomeText":"w"})", ErrInvalidRequest},
      {"AddOrUpdateWelcomeText without text", t, "AddOrUpdateWelcomeText", R"({"MusicUrl":"m"})",
       ErrInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report report = client_->Send(ctx_, c.target, c.operation, Raw(c.parameters));
    EXPECT_THAT(report.error, testsupport::IsError(c.want)) << report.error.Message();
    // A refusal returns the default Result: not accepted, no request id and no deliveries.
    EXPECT_EQ(report.result, Result{});
  }
  // Checked once after the loop. The count is not cleared between rows, so a request from any one
  // of them would show here.
  EXPECT_EQ(platform_->RequestCount(), 0u);
}

// Counterpart of the row that is one byte too long: together they pin the limit as inclusive.
TEST_F(TmallTest, ParametersAtTheSizeLimitAreSent) {
  // 65536 - 18 = 65518 letters, which with the surrounding JSON make exactly 65536 bytes.
  const std::string text(kMaxParametersBytes - std::string(R"({"WelcomeText":""})").size(), 'a');
  const Report report =
      client_->Send(ctx_, HotelTarget(), "PushWelcome", Raw(R"({"WelcomeText":")" + text + "\"}"));
  EXPECT_FALSE(report.error) << report.error.Message();
  ASSERT_EQ(platform_->Calls().size(), 1u);
  // The text must arrive whole, not cut to fit.
  EXPECT_EQ(platform_->Calls()[0].params.at("WelcomeText"), text);
}

// Sorts answers into three groups. A readable true is accepted, a readable false or a refusal by
// the platform is rejected, and everything else is unknown because the action may have been
// carried out. One request per row shows that no failure is retried.
TEST_F(TmallTest, HotelPathAnswersDecideTheOutcomeAndNothingIsRepeated) {
  std::string exactly_cap = R"({"Result":true,"RequestId":"big","Pad":")";
  // The padding leaves room for the two closing characters, a quote and a brace. The opening part
  // is 40 bytes, so 1048576 - 40 - 2 = 1048534 letters bring the body to exactly 1 MiB.
  exactly_cap += std::string(platform::httpx::kMaxResponseBytes - exactly_cap.size() - 2, 'p');
  exactly_cap += "\"}";
  // Guards the arithmetic: one byte more and the row would test the oversized case instead.
  ASSERT_EQ(exactly_cap.size(), platform::httpx::kMaxResponseBytes);

  struct Case {
    const char* name;
    fake::Fault fault;
    // A default Error converts to false, which is how the loop tells accepted rows from failing
    // ones.
    core::Error want;  // success when accepted
    std::string want_request_id = "";
  };
  // A missing, null or textual Result is unknown, not false: only a real JSON false is a no. HTTP
  // errors such as 401 are unknown as well, whatever their status suggests. The two size rows sit
  // on either side of the 1 MiB limit.
  const Case cases[] = {
      {"Result true", {.body = R"({"Result":true,"RequestId":"r-1"})"}, {}, "r-1"},
      {"Result true without a request id", {.body = R"({"Result":true})"}, {}, ""},
      {"answer of exactly 1 MiB", {.body = exactly_cap}, {}, "big"},
      {"platform says no", {.refuse = true}, ErrProviderRejected},
      {"Result false", {.body = R"({"Result":false,"RequestId":"r-2"})"}, ErrProviderRejected},
      {"no Result", {.body = R"({"RequestId":"r-3","Code":200})"}, ErrResultUnknown},
      {"Result null", {.body = R"({"Result":null})"}, ErrResultUnknown},
      {"empty body", {.body = ""}, ErrResultUnknown},
      {"Result as text", {.body = R"({"Result":"true"})"}, ErrResultUnknown},
      {"not JSON", {.body = "<html>busy</html>"}, ErrResultUnknown},
      {"401", {.status = 401}, ErrResultUnknown},
      {"403", {.status = 403}, ErrResultUnknown},
      {"500", {.status = 500}, ErrResultUnknown},
      {"redirect not followed", {.status = 302}, ErrResultUnknown},
      {"connection dropped", {.drop = true}, ErrResultUnknown},
      {"answer of 1 MiB + 1 byte",
       {.body_size = platform::httpx::kMaxResponseBytes + 1},
       ErrResultUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearCalls();
    platform_->SetFault(Op::kCheckoutWithAK, c.fault);
    const Report report = client_->Send(ctx_, HotelTarget(), "CheckoutWithAK", Raw("{}"));
    // Holds for the dropped connection and the HTTP errors too. Repeating an action whose fate is
    // unclear could carry it out twice.
    EXPECT_EQ(platform_->Calls().size(), 1u);
    ExpectNoSecret(report.error);
    if (!c.want) {
      EXPECT_FALSE(report.error) << report.error.Message();
      EXPECT_TRUE(report.result.Accepted);
      EXPECT_EQ(report.result.RequestID, c.want_request_id);
    } else {
      EXPECT_THAT(report.error, testsupport::IsError(c.want)) << report.error.Message();
      // Nothing of a failed answer leaks into the result: the row with RequestId "r-2" must come
      // back without it.
      EXPECT_EQ(report.result, Result{});
    }
  }
}

TEST_F(TmallTest, HotelPathDeadlineEndsAWaitAsUnknown) {
  // The delay is shorter than the client's own 8 s limits, so only the caller's 200 ms can end
  // this wait. Without that context the call would succeed.
  platform_->SetFault(Op::kImportHotelConfig, {.delay = 5s});
  auto [ctx, cancel] = core::Context::WithTimeout(ctx_, 200ms);
  const Report report =
      client_->Send(ctx, HotelTarget(), "PostCustomScene", Raw(R"({"ImportHotelConfig":{}})"));
  cancel();
  EXPECT_THAT(report.error, testsupport::IsError(ErrResultUnknown)) << report.error.Message();
  // The fake has the request although the client gave up waiting, which is exactly why the outcome
  // is unknown and not rejected.
  EXPECT_EQ(platform_->Calls().size(), 1u);
}

TEST_F(TmallTest, RoomPathDeliversRoomByRoom) {
  // No ExternalHotelID is set: with CUIDs, hotel and room are taken from each entry, as "h2&9001"
  // gives hotel h2 and room 9001.
  Target target = {.HotelID = "kavel-hotel",
                   .DeviceID = "rcu-1",
                   .Protocol = "mqtt",
                   .CUIDs = {"h1&8001", "h2&9001", "h1&8002"}};
  const Report report =
      client_->Send(ctx_, target, "PushWelcome", Raw(R"({"WelcomeText":"hi","HotelId":"zz"})"));
  EXPECT_FALSE(report.error) << report.error.Message();
  EXPECT_TRUE(report.result.Accepted);
  // Each room has its own request, so there is no single id to report for the whole send and the
  // field stays empty.
  EXPECT_EQ(report.result.RequestID, "");
  EXPECT_EQ(OutcomeList(report.result), "0:accepted,1:accepted,2:accepted");
  const auto calls = platform_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // Same order as the CUIDs, with the hotel changing from h1 to h2 and back. Sorting or grouping
  // the rooms by hotel would fail the comparison. The HotelId "zz" from the parameters must not
  // appear.
  const Params want[] = {Room("h1", "8001"), Room("h2", "9001"), Room("h1", "8002")};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Params p = want[i];
    p["WelcomeText"] = "hi";
    EXPECT_EQ(calls[i].params, p);
  }
}

// A failure in one room does not stop the rooms after it. The overall error is the most uncertain
// outcome found: unknown outranks rejected, and rejected outranks accepted.
TEST_F(TmallTest, RoomPathReportsEachRoomsOwnOutcome) {
  // Builds the condition that ties a fault to one room. The returned function captures the number
  // by value because it is stored in the fault and runs after room_is has returned.
  auto room_is = [](std::string room) {
    // The count comes first because at() throws for a parameter that is not there.
    return [room](const Params& p) { return p.count("RoomNo") && p.at("RoomNo") == room; };
  };
  struct Case {
    const char* name;
    std::vector<std::string> cuids;
    std::vector<std::pair<std::string, fake::Fault>> faults;  // by room number
    std::string parameters;
    core::Error want;
    std::string want_outcomes;
    std::size_t want_requests;
  };
  // The first row mixes all three outcomes: 8001 is refused, 8002 succeeds and 9001 answers 503,
  // so the error is ErrResultUnknown although one room was plainly rejected. The number of
  // requests equals the number of CUIDs in every row, so the remaining rooms are still tried and
  // none is tried twice.
  const Case cases[] = {
      {"rejected, accepted, unknown",
       {"h1&8001", "h1&8002", "h2&9001"},
       {{"8001", {.refuse = true}}, {"9001", {.status = 503}}},
       R"({"WelcomeText":"w"})",
       ErrResultUnknown,
       "0:rejected,1:accepted,2:unknown",
       3},
      {"two rejected",
       {"h1&8001", "h1&8002"},
       {{"8001", {.refuse = true}}, {"8002", {.refuse = true}}},
       R"({"WelcomeText":"w"})",
       ErrProviderRejected,
       "0:rejected,1:rejected",
       2},
      {"a room the platform does not know is rejected",
       {"h1&7777", "h1&8001"},
       {},
       R"({"WelcomeText":"w"})",
       ErrProviderRejected,
       "0:rejected,1:accepted",
       2},
      {"dropped connection is unknown and not repeated",
       {"h1&8001", "h1&8002"},
       {{"8001", {.drop = true}}},
       R"({"WelcomeText":"w"})",
       ErrResultUnknown,
       "0:unknown,1:accepted",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearCalls();
    // Faults are added below, not replaced. Left in place, the refusal of 8001 would also hit the
    // later rows that expect it to be accepted.
    platform_->ClearFaults();
    for (const auto& [room, fault] : c.faults) {
      // The table is const, so the room condition is set on a copy.
      fake::Fault f = fault;
      f.only = room_is(room);
      platform_->AddFault(Op::kPushWelcome, std::move(f));
    }
    Target target = {.HotelID = "kavel-hotel", .Protocol = "mqtt", .CUIDs = c.cuids};
    const Report report = client_->Send(ctx_, target, "PushWelcome", Raw(c.parameters));
    EXPECT_THAT(report.error, testsupport::IsError(c.want)) << report.error.Message();
    // One room that failed is enough to make the whole send not accepted, even when others were.
    EXPECT_FALSE(report.result.Accepted);
    EXPECT_EQ(OutcomeList(report.result), c.want_outcomes);
    EXPECT_EQ(platform_->Calls().size(), c.want_requests);
  }
}

// CUIDs, operation and parameters are all checked before the first delivery. One bad entry
// therefore refuses its good neighbours too, and no room is left half served.
TEST_F(TmallTest, RoomPathRefusesTheWholeSendBeforeAnyRoom) {
  std::vector<std::string> many;
  // Gives h1&8000 to h1&8032, 33 different entries, so the list contains no repetition.
  for (int i = 0; i < 33; ++i) many.push_back("h1&" + std::to_string(8000 + i));
  struct Case {
    const char* name;
    std::vector<std::string> cuids;
    std::string operation;
    std::string parameters = R"({"WelcomeText":"w"})";
  };
  // An unknown operation is ErrInvalidRequest here, while the same name on the hotel path is
  // ErrUnsupportedOperation. A blank room means blank after trimming, and the wide space U+3000
  // counts as blank like a tab does.
  const Case cases[] = {
      // Parameters are the same for every room: refused once, nothing sent, not unknown.
      {"PushWelcome without WelcomeText",
       {"h1&8001", "h1&8002"},
       "PushWelcome",
       R"({"WelcomeMusicUrl":"m"})"},
      {"PushWelcome with WelcomeText null", {"h1&8001"}, "PushWelcome", R"({"WelcomeText":null})"},
      {"CheckoutWithAK with an unknown member", {"h1&8001"}, "CheckoutWithAK", R"({"Force":1})"},
      {"PushWelcomeTextAndMusic with a number variable",
       {"h1&8001"},
       "PushWelcomeTextAndMusic",
       R"({"TemplateVariable":{"name":1}})"},
      {"parameters not an object", {"h1&8001"}, "CheckoutWithAK", "[]"},
      {"hotel operation on rooms", {"h1&8001"}, "PostCustomScene"},
      {"unknown operation on rooms", {"h1&8001"}, "Reboot"},
      {"two separators", {"h1&8001", "h1&80&02"}, "PushWelcome"},
      {"no separator", {"h1&8001", "h1-8002"}, "PushWelcome"},
      {"blank room", {"h1&8001", "h1&\t"}, "PushWelcome"},
      {"blank room after a wide space", {"h1&\xE3\x80\x80"}, "CheckoutWithAK"},
      {"empty hotel", {"&8001"}, "CheckoutWithAK"},
      {"repeated CUID", {"h1&8001", "h1&8001"}, "CheckoutWithAK"},
      {"CUID with a comma", {"h1&80,01"}, "CheckoutWithAK"},
      {"33 CUIDs", many, "CheckoutWithAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target = {.HotelID = "kavel-hotel", .Protocol = "mqtt", .CUIDs = c.cuids};
    const Report report = client_->Send(ctx_, target, c.operation, Raw(c.parameters));
    EXPECT_THAT(report.error, testsupport::IsError(ErrInvalidRequest)) << report.error.Message();
    // No deliveries are listed either: a refused send has no outcome per room, not a list of rooms
    // marked as not sent.
    EXPECT_EQ(report.result, Result{});
  }
  EXPECT_EQ(platform_->RequestCount(), 0u);
}

TEST_F(TmallTest, RoomPathStopsSendingWhenTheContextEnds) {
  // Only room 8001 is slow, and 20 s lies beyond both the 2 s context and the client's 8 s
  // deadline.
  platform_->SetFault(Op::kCheckoutWithAK, {.delay = 20s, .only = [](const Params& p) {
                                              return p.at("RoomNo") == "8001";
                                            }});
  // Room 8002 answers at once; the deadline is generous so that it does so in time on a
  // loaded machine, and ends long before 8001 would answer.
  auto [ctx, cancel] = core::Context::WithTimeout(ctx_, 2s);
  // The slow room stands in the middle so that one send shows all three states: answered before
  // the end, waiting when it came, and not yet started.
  Target target = {
      .HotelID = "kavel-hotel", .Protocol = "mqtt", .CUIDs = {"h1&8002", "h1&8001", "h2&9001"}};
  const Report report = client_->Send(ctx, target, "CheckoutWithAK", Raw("{}"));
  cancel();
  EXPECT_THAT(report.error, testsupport::IsError(ErrResultUnknown)) << report.error.Message();
  EXPECT_EQ(OutcomeList(report.result), "0:accepted,1:unknown,2:not_sent");
  const auto calls = platform_->Calls();
  ASSERT_EQ(calls.size(), 2u) << "the unknown room is not tried again, the last not at all";
  // Index 1 because 8002 comes first in the CUIDs and was answered before.
  EXPECT_EQ(calls[1].params.at("RoomNo"), "8001");
}

// One deadline covers all the rooms of a send: each room alone would fit it.
TEST_F(TmallTest, RoomPathSharesOneDeadlineAcrossItsRooms) {
  // Builds its own client because the fixture's has the default deadline of 8 s, which three rooms
  // of 500 ms would fit easily.
  auto client =
      Client::New(kKeyID, kSecret, {.endpoint = platform_->BaseURL(), .send_deadline = 800ms});
  ASSERT_TRUE(client) << client.error().Message();
  // The first room ends at about 500 ms. The second would need until 1000 ms but is cut off at 800
  // ms, and the third is not started. With 800 ms for each room, all three would be accepted.
  platform_->SetFault(Op::kCheckoutWithAK, {.delay = 500ms});
  Target target = {
      .HotelID = "kavel-hotel", .Protocol = "mqtt", .CUIDs = {"h1&8001", "h1&8002", "h2&9001"}};
  const Report report = (*client)->Send(ctx_, target, "CheckoutWithAK", Raw("{}"));
  EXPECT_THAT(report.error, testsupport::IsError(ErrResultUnknown)) << report.error.Message();
  EXPECT_EQ(OutcomeList(report.result), "0:accepted,1:unknown,2:not_sent");
  EXPECT_EQ(platform_->Calls().size(), 2u);
}

// Ends the caller's context as soon as an answer has come back, as a deadline falling
// right after the call would.
class CancelAfterAnswer : public aligenie::HTTPHook {
 public:
  // The cancel function is shared with the test, which replaces it before each call. The hook
  // looks it up when it runs, so one hook serves several contexts.
  CancelAfterAnswer(std::shared_ptr<const boundedHTTP> inner,
                    std::shared_ptr<core::CancelFunc> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  // Const as the interface asks. The function behind cancel_ can still be called, since the
  // constness of a shared_ptr does not extend to what it points to.
  core::Result<httpx::Response> Call(const core::Context& ctx,
                                     const httpx::Request& request) const override {
    // The exchange must be complete before the context ends. Cancelling first would make the
    // exchange itself fail, and the test would no longer show what happens to a good answer that
    // comes too late.
    auto answer = inner_->Call(ctx, request);
    (*cancel_)();
    // Returned unchanged, so a failure can only come from the check of the context made after the
    // hook.
    return answer;
  }

 private:
  std::shared_ptr<const boundedHTTP> inner_;
  std::shared_ptr<core::CancelFunc> cancel_;
};

// An answer that arrives when the caller has already given up proves nothing to it.
TEST_F(TmallTest, AnAnswerAfterTheContextEndedIsNotTrusted) {
  // Starts with a default function; fresh() below fills it before the hook can run.
  auto cancel_current = std::make_shared<core::CancelFunc>();
  // Reads the trust store on construction, so it relies on the variable that SetUp has already
  // set.
  auto inner = boundedHTTP::New();
  ASSERT_TRUE(inner);
  auto sdk =
      aligenie::Client::New({.access_key_id = kKeyID,
                             .access_key_secret = kSecret,
                             .endpoint = platform_->BaseURL(),
                             .http = std::make_shared<CancelAfterAnswer>(*inner, cancel_current)});
  ASSERT_TRUE(sdk);
  // Uses the constructor that takes a finished AliGenie client. Client::New would put a plain
  // boundedHTTP in place of the cancelling hook.
  const Client client(*sdk);
  // Each call needs a new context because the hook ends the one it was used with. A second call on
  // the old context would be over before it began.
  auto fresh = [&] {
    auto made = core::Context::WithCancel(ctx_);
    *cancel_current = made.cancel;
    return made.ctx;
  };

  // A read and a write differ here: the late listing is ErrProviderRejected, while the late room
  // creation below is ErrResultUnknown because the rooms may exist by now.
  auto page = client.Devices(fresh(), {.Project = "h1", .Room = "8001", .Page = 1});
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error(), testsupport::IsError(ErrProviderRejected)) << page.error().Message();

  auto created = client.CreateRooms(fresh(), "h1", {"8101"});
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error(), testsupport::IsError(ErrResultUnknown)) << created.error().Message();
  EXPECT_EQ(platform_->Calls().size(), 2u) << "both calls were answered";
}

TEST_F(TmallTest, DevicesListsOneRoom) {
  auto page = client_->Devices(ctx_, {.Project = "h1", .Room = "8001", .Page = 1});
  ASSERT_TRUE(page) << page.error().Message();
  // The second device has an empty serial number, so its MAC "aa:02" serves as identity and also
  // stays in the MAC field.
  const vm::Page want{.Devices = {{.Identity = "SN1", .Room = "8001", .MAC = "aa:01"},
                                  {.Identity = "aa:02", .Room = "8001", .MAC = "aa:02"}},
                      .HasMore = false};
  EXPECT_EQ(*page, want);
  const auto calls = platform_->Calls(Op::kGetHotelRoomDevice);
  ASSERT_EQ(calls.size(), 1u);
  // The room is asked for in the query string and the body is empty. The page number is not sent:
  // only page 1 exists, and HasMore is always false here.
  EXPECT_EQ(calls[0].request.query, "HotelId=h1&RoomNo=8001");
  EXPECT_EQ(calls[0].request.body, "");

  // An empty room is a success with no devices, not an error.
  auto empty = client_->Devices(ctx_, {.Project = "h1", .Room = "8002", .Page = 1});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Devices.empty());
  EXPECT_FALSE(empty->HasMore);
}

// The first four rows are refused locally, the others after one request. An answer that does not
// fit the question discards the whole page, so the valid first entry in the row with room 8002 is
// not returned.
TEST_F(TmallTest, DevicesRefusesQueriesAndDistrustsAnswers) {
  struct Case {
    const char* name;
    vm::Query query;
    fake::Fault fault;
    core::Error want;
    std::size_t want_requests = 1;
  };
  const vm::Query q{.Project = "h1", .Room = "8001", .Page = 1};
  // Hotel ids are compared exactly, so "H1" does not match "h1". Entries need a serial number or a
  // MAC, and both Code and Result must be there with the right type. Since a listing changes
  // nothing on the platform, even a dropped connection is ErrProviderRejected and not
  // ErrResultUnknown.
  const Case cases[] = {
      {"page 2", {.Project = "h1", .Room = "8001", .Page = 2}, {}, ErrInvalidRequest, 0},
      {"page 0", {.Project = "h1", .Room = "8001", .Page = 0}, {}, ErrInvalidRequest, 0},
      {"no room", {.Project = "h1", .Room = "", .Page = 1}, {}, ErrInvalidRequest, 0},
      {"no hotel", {.Project = "", .Room = "8001", .Page = 1}, {}, ErrInvalidRequest, 0},
      {"entry of another room",
       q,
       {.body = R"({"Code":200,"Result":[{"HotelId":"h1","RoomNo":"8001","Sn":"a"},)"
                R"({"HotelId":"h1","RoomNo":"8002","Sn":"b"}]})"},
       ErrProviderRejected},
      {"entry of another hotel",
       q,
       {.body = R"({"Code":200,"Result":[{"HotelId":"H1","RoomNo":"8001","Sn":"a"}]})"},
       ErrProviderRejected},
      {"entry without identity",
       q,
       {.body = R"({"Code":200,"Result":[{"HotelId":"h1","RoomNo":"8001","Sn":"","Mac":""}]})"},
       ErrProviderRejected},
      {"null entry", q, {.body = R"({"Code":200,"Result":[null]})"}, ErrProviderRejected},
      {"unknown hotel", {.Project = "h9", .Room = "1", .Page = 1}, {}, ErrProviderRejected},
      {"platform says no", q, {.refuse = true}, ErrProviderRejected},
      {"no Code", q, {.body = R"({"Result":[]})"}, ErrProviderRejected},
      {"no Result", q, {.body = R"({"Code":200})"}, ErrProviderRejected},
      {"Code as text", q, {.body = R"({"Code":"200","Result":[]})"}, ErrProviderRejected},
      {"empty body", q, {.body = ""}, ErrProviderRejected},
      {"500", q, {.status = 500}, ErrProviderRejected},
      {"dropped", q, {.drop = true}, ErrProviderRejected},
      {"over 1 MiB", q, {.body_size = platform::httpx::kMaxResponseBytes + 1}, ErrProviderRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearCalls();
    platform_->SetFault(Op::kGetHotelRoomDevice, c.fault);
    auto page = client_->Devices(ctx_, c.query);
    ASSERT_FALSE(page);
    EXPECT_THAT(page.error(), testsupport::IsError(c.want)) << page.error().Message();
    EXPECT_EQ(platform_->Calls().size(), c.want_requests);
    ExpectNoSecret(page.error());
  }
}

// A detail is looked up in the room's listing by the same identity that Devices reports. It must
// match exactly one entry: none and two are both ErrProviderRejected.
TEST_F(TmallTest, DeviceDetailFindsExactlyOneDevice) {
  struct Case {
    const char* name;
    std::string identity;
    std::string body;  // "" for the model's answer
    core::Error want;
    std::string want_mac = "";
  };
  // Room 8001 holds SN1 with MAC aa:01, and a device with only MAC aa:02. So "aa:02" finds the
  // second one, but "aa:01" finds nothing, because the first device is known by its serial number.
  const Case cases[] = {
      {"by serial number", "SN1", "", {}, "aa:01"},
      {"by MAC when the serial number is empty", "aa:02", "", {}, "aa:02"},
      {"serial numbers are compared exactly", "sn1", "", ErrProviderRejected},
      {"a MAC does not find a device that has a serial number", "aa:01", "", ErrProviderRejected},
      {"twice in the listing", "SN1",
       R"({"Code":200,"Result":[{"HotelId":"h1","RoomNo":"8001","Sn":"SN1"},)"
       R"({"HotelId":"h1","RoomNo":"8001","Sn":"SN1","Mac":"m"}]})",
       ErrProviderRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearFaults();
    // Rows without a body get the fake's own answer, built from the devices added in SetUp.
    if (!c.body.empty()) platform_->SetFault(Op::kGetHotelRoomDevice, {.body = c.body});
    auto detail =
        client_->DeviceDetail(ctx_, {.Project = "h1", .Room = "8001", .Identity = c.identity});
    if (c.want) {
      ASSERT_FALSE(detail);
      EXPECT_THAT(detail.error(), testsupport::IsError(c.want)) << detail.error().Message();
      continue;
    }
    ASSERT_TRUE(detail) << detail.error().Message();
    const vm::Detail want{.Identity = c.identity, .Room = "8001", .MAC = c.want_mac};
    EXPECT_EQ(*detail, want);
    // Pins the JSON form as well. The listing says nothing about the online state, so it is
    // written as null and not as false.
    EXPECT_EQ(jsonx::Marshal(*detail), R"({"identity":")" + c.identity +
                                           R"(","room":"8001","mac":")" + c.want_mac +
                                           R"(","online":null})");
  }

  // The loop above did send requests; clearing them lets the last check count only the two refused
  // queries.
  platform_->ClearCalls();
  // Identity and Room are both required, and a missing one is refused before the listing is
  // fetched.
  auto no_identity = client_->DeviceDetail(ctx_, {.Project = "h1", .Room = "8001"});
  ASSERT_FALSE(no_identity);
  EXPECT_THAT(no_identity.error(), testsupport::IsError(ErrInvalidRequest));
  auto no_room = client_->DeviceDetail(ctx_, {.Project = "h1", .Room = "", .Identity = "SN1"});
  ASSERT_FALSE(no_room);
  EXPECT_THAT(no_room.error(), testsupport::IsError(ErrInvalidRequest));
  EXPECT_EQ(platform_->RequestCount(), 0u);
}

// Names are checked one by one and as a list. One bad name refuses the whole batch, so no request
// with part of the rooms goes out.
TEST_F(TmallTest, CreateRoomsChecksEveryNameBeforeSending) {
  std::vector<std::string> hundred, hundred_one;
  for (int i = 0; i < 101; ++i) {
    (i < 100 ? hundred : hundred_one).push_back("r" + std::to_string(i));
  }
  // The loop puts r0 to r99 into the first list and r100 into the second. Prepending the first
  // list gives 101 distinct names, so only the number of rooms is wrong.
  hundred_one.insert(hundred_one.begin(), hundred.begin(), hundred.end());
  struct Case {
    const char* name;
    std::string hotel = "h1";
    std::vector<std::string> rooms;
    bool ok;
  };
  // The limits are inclusive at 100 rooms and 200 bytes. Some literals are split because a hex
  // escape takes in every hex digit that follows: "\x01" directly followed by 01 would be read as
  // one escape. Names with outer white space are refused, not trimmed, and the same goes for the
  // hotel id.
  const Case cases[] = {
      {"100 distinct rooms", "h1", hundred, true},
      {"200-byte name", "h1", {std::string(200, 'x')}, true},
      {"non-ASCII name", "h1", {"\xE6\x88\xBF\xE9\x97\xB4 1"}, true},
      {"101 rooms", "h1", hundred_one, false},
      {"no rooms", "h1", {}, false},
      {"repeated room", "h1", {"8001", "8003", "8001"}, false},
      {"leading space", "h1", {" 8001"}, false},
      {"trailing tab", "h1", {"8001\t"}, false},
      {"leading ideographic space",
       "h1",
       {"\xE3\x80\x80"
        "8001"},
       false},
      {"201-byte name", "h1", {std::string(201, 'x')}, false},
      {"empty name", "h1", {""}, false},
      {"control character",
       "h1",
       {"80\x01"
        "01"},
       false},
      {"DEL",
       "h1",
       {"8001\x7F"
        "a"},
       false},
      {"C1 control U+0085",
       "h1",
       {"80\xC2\x85"
        "01"},
       false},
      {"not UTF-8",
       "h1",
       {"80\xFF"
        "01"},
       false},
      {"hotel with a trailing space", "h1 ", {"8001"}, false},
      {"empty hotel", "", {"8001"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearCalls();
    auto created = client_->CreateRooms(ctx_, c.hotel, c.rooms);
    if (!c.ok) {
      ASSERT_FALSE(created);
      EXPECT_THAT(created.error(), testsupport::IsError(ErrInvalidRequest))
          << created.error().Message();
      // Counted per row, since the calls were cleared above and the accepted rows did send theirs.
      EXPECT_EQ(platform_->RequestCount(), 0u);
      continue;
    }
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_TRUE(created->Accepted);
    EXPECT_TRUE(created->RequestID.starts_with("fake-request-"));
    const auto calls = platform_->Calls(Op::kBatchAddHotelRoom);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params.at("HotelId"), c.hotel);
    // The list travels as JSON text in a single parameter, in the order given.
    EXPECT_EQ(calls[0].params.at("RoomNoList"), jsonx::Marshal(c.rooms));
  }
  const auto rooms = platform_->Rooms("h1");
  // Two rooms of h1 come from SetUp, 100 from the first row, and one each from the 200-byte and
  // the non-ASCII name: 104 in all. Room 9001 belongs to h2 and is not counted.
  EXPECT_EQ(rooms.size(), 2u + 100u + 2u) << "the accepted rows created their rooms";
}

// Success needs both Code 200 and Result true. When both are readable but one of them says no, the
// outcome is rejected; when either is missing or has the wrong type it is unknown, because the
// rooms may have been created.
TEST_F(TmallTest, CreateRoomsAnswerOutcomes) {
  struct Case {
    const char* name;
    fake::Fault fault;
    core::Error want;
    std::string want_request_id = "";
  };
  const Case cases[] = {
      {"Code 200 and Result true",
       {.body = R"({"Code":200,"Result":true,"RequestId":"b1"})"},
       {},
       "b1"},
      {"no request id", {.body = R"({"Code":200,"Result":true})"}, {}, ""},
      {"Code 200 and Result false",
       {.body = R"({"Code":200,"Result":false})"},
       ErrProviderRejected},
      {"Code 500 and Result true", {.body = R"({"Code":500,"Result":true})"}, ErrProviderRejected},
      {"platform says no", {.refuse = true}, ErrProviderRejected},
      {"no Code", {.body = R"({"Result":true})"}, ErrResultUnknown},
      {"no Result", {.body = R"({"Code":200})"}, ErrResultUnknown},
      {"empty body", {.body = ""}, ErrResultUnknown},
      {"Code as text", {.body = R"({"Code":"200","Result":true})"}, ErrResultUnknown},
      {"401", {.status = 401}, ErrResultUnknown},
      {"dropped", {.drop = true}, ErrResultUnknown},
      {"over 1 MiB", {.body_size = platform::httpx::kMaxResponseBytes + 1}, ErrResultUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearCalls();
    platform_->SetFault(Op::kBatchAddHotelRoom, c.fault);
    auto created = client_->CreateRooms(ctx_, "h1", {"8101", "8102"});
    // A batch is sent once, whatever the answer. Both rooms share that one request, so there is no
    // outcome per room.
    EXPECT_EQ(platform_->Calls().size(), 1u);
    if (!c.want) {
      ASSERT_TRUE(created) << created.error().Message();
      // The extra parentheses keep the commas inside the braces from being read as separators
      // between macro arguments.
      EXPECT_EQ(*created, (Result{.Accepted = true, .RequestID = c.want_request_id}));
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error(), testsupport::IsError(c.want)) << created.error().Message();
    ExpectNoSecret(created.error());
  }
}

TEST_F(TmallTest, CreateRoomsDeadlineIsUnknown) {
  // Five seconds is under the client's 8 s limit for an exchange, so the wait is ended by the
  // caller's 200 ms.
  platform_->SetFault(Op::kBatchAddHotelRoom, {.delay = 5s});
  auto [ctx, cancel] = core::Context::WithTimeout(ctx_, 200ms);
  auto created = client_->CreateRooms(ctx, "h1", {"8101"});
  cancel();
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error(), testsupport::IsError(ErrResultUnknown)) << created.error().Message();
  // The request had reached the fake before the wait ended, so the rooms may exist: unknown, not
  // rejected.
  EXPECT_EQ(platform_->Calls().size(), 1u);
}

TEST_F(TmallTest, ServesAsEveryManagementInterface) {
  // This conversion is checked by the compiler. The two casts below go sideways from Reader to its
  // sibling interfaces and succeed at run time only because the object behind the pointer derives
  // publicly from all of them.
  const std::shared_ptr<const vm::Reader> reader = client_;
  EXPECT_NE(dynamic_cast<const vm::DetailReader*>(reader.get()), nullptr);
  EXPECT_NE(dynamic_cast<const vm::RoomCreator*>(reader.get()), nullptr);
  // The same object also serves as the Sender, so one client can be shared by actions and
  // management calls.
  const std::shared_ptr<const Sender> sender = client_;
  EXPECT_NE(sender, nullptr);
}

}  // namespace
}  // namespace kavel::modules::voice::providers::tmall
