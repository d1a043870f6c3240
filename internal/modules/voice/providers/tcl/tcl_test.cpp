/*
 * Runs the client against a fake platform and pins both what goes out on the wire and how each
 * kind of answer is turned into a result or an error. Tests set up devices, tokens or faults on
 * the shared fake_, call client_, then read back the requests the fake recorded. A call first
 * needs a bearer token, so CallRequests is used where only the calls themselves count and
 * RequestCount where even a token fetch must be absent. Requests and faults stay on the fake until
 * cleared, which is why loops clear them before each case. Scene triggers, listings and device
 * information each have their own tables of refusals.
 */
#include "internal/modules/voice/providers/tcl/tcl.h"

#include <gtest/gtest.h>

#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/providerfakes/client_fixture.h"
#include "internal/testsupport/providerfakes/tcl.h"

namespace kavel::modules::voice::providers::tcl {
namespace {

using namespace std::chrono_literals;
namespace jsonx = platform::jsonx;
namespace vm = voicemanagement;
namespace fakes = testsupport::providerfakes;
using fakes::Deliveries;
using fakes::Fault;
using fakes::NowSeconds;
using fakes::WithoutTimestamp;
using testsupport::RecordedRequest;
using Fake = fakes::TCL;
using Endpoint = Fake::Endpoint;
using O = Outcome;

// Changes the "data" object of an answer.
Fault EditData(std::function<void(jsonx::Value&)> edit) {
  // The edit is captured by copy, so the Fault can be kept by the fake and run after this
  // function's argument is gone.
  return Fault{.edit = [edit](jsonx::Value& answer) { edit(testsupport::Member(answer, "data")); }};
}

class TCLTest : public fakes::ClientTest<Fake, Client, Options> {
 protected:
  Report Send(std::vector<std::string> cuids, std::string_view operation, std::string params,
              std::string skill = "skill-1") {
    // The parameters go in as raw text, not parsed here, so a test can hand the client empty text,
    // stray spaces or a bare null exactly as written.
    return client_->Send(core::Context::Background(),
                         Target{.CUIDs = std::move(cuids), .SkillID = std::move(skill)}, operation,
                         {std::move(params)});
  }
};

// The host ends in .invalid, a name reserved never to resolve. Both calls share one 3 s context,
// shorter than the default 8 s call_deadline, so a slow name lookup cannot hold the test for long.
TEST_F(TCLTest, DefaultHostFailsClosed) {
  auto client = Client::New("id", "secret");
  ASSERT_TRUE(client) << client.error().Message();
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 3s);
  EXPECT_EQ((*client)->CheckIOTToken(ctx.ctx, "c1", "skill-1", "token"), ErrNotConfigured);
  const Report report =
      (*client)->Send(ctx.ctx, Target{.CUIDs = {"c1"}, .SkillID = "skill-1"}, "SIP", {"{}"});
  EXPECT_EQ(report.error, ErrNotConfigured);
  // Equal to a default Result: not accepted, and no delivery entry even for the one CUID in the
  // target.
  EXPECT_EQ(report.result, Result{});

  // One origin with the wrong scheme, one with a path and one empty. The empty string must be
  // refused as it stands and not replaced by the default origin.
  for (const char* origin : {"http://example.com", "https://example.com/x", ""}) {
    SCOPED_TRACE(origin);
    auto refused = Client::New("id", "secret", {.origin = origin});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrNotConfigured);
  }
  EXPECT_EQ(Client::New("", "secret").error(), ErrNotConfigured);
  EXPECT_EQ(Client::New("id", "").error(), ErrNotConfigured);
}

TEST_F(TCLTest, CheckIOTTokenRequestAsThePlatformReceivesIt) {
  // Each value holds characters that need escaping: a slash in the CUID, a space in the skill id,
  // and "<", "&" and ">" in the token.
  fake_->AddIotToken("c/1", "skill 1", "t<&>");
  // The client stamps the body with the current time, so clock readings on both sides of the call
  // bound it. The expected text below has TS in place of the number.
  const long long before = NowSeconds();
  EXPECT_TRUE(client_->CheckIOTToken(core::Context::Background(), "c/1", "skill 1", "t<&>").ok());
  const long long after = NowSeconds();
  const auto requests = fake_->Requests();
  // A new client holds no token, so the check costs two requests: the token fetch, then the check
  // that carries the fetched token.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            std::string(Fake::kTokenPath) + "?app_id=tcl-app&app_secret=tcl-secret");
  const RecordedRequest& call = requests[1];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.target, Fake::kRestfulPath);
  EXPECT_EQ(call.HeaderValue("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(call.HeaderValue("Authorization"), "Bearer tcl-access-1");
  EXPECT_EQ(WithoutTimestamp(call.body, before, after),
            "cuid=c%2F1&paramJson=%7B%22botId%22%3A%22skill+1%22%2C%22iotAccessToken%22%3A%22t%"
            "5Cu003c%5Cu0026%5Cu003e%22%2C%22method%22%3A%22checkIotToken%22%7D&source=tcl&"
            "timestamp=TS&v=1.0");
}

TEST_F(TCLTest, SceneTriggersAsThePlatformReceivesThem) {
  struct Case {
    std::string operation;
    std::string params;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"SIP", "{}", R"({"botId":"skill-1","cuid":"c1","params":null,"sceneCode":"SIP"})"},
      {"SLEEP", " {} ", R"({"botId":"skill-1","cuid":"c1","params":null,"sceneCode":"SLEEP"})"},
      {"DOORBELL", R"({"url":"rtsp://cam.local:554/live?a=1&b=2"})",
       R"({"botId":"skill-1","cuid":"c1","params":{"url":"rtsp://cam.local:554/live?a=1\u0026b=2"},)"
       R"("sceneCode":"DOORBELL"})"},
      // What parses as a URL is taken; its path goes out escaped.
      {"DOORBELL", R"({"url":"rtsp://cam.local/\u95e8 1?a=b c"})",
       R"({"botId":"skill-1","cuid":"c1","params":{"url":"rtsp://cam.local/%E9%97%A8%201?a=b c"},)"
       R"("sceneCode":"DOORBELL"})"},
      {"DOORBELL", R"({"url":"HTTPS://Door.example/a%20b/"})",
       R"({"botId":"skill-1","cuid":"c1","params":{"url":"HTTPS://Door.example/a%20b/"},)"
       R"("sceneCode":"DOORBELL"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    fake_->ClearRequests();
    const Report report = Send({"c1"}, c.operation, c.params);
    EXPECT_TRUE(report.error.ok()) << report.error.Message();
    // The 0 is the position of the CUID in the target, not a status from the platform.
    EXPECT_EQ(report.result, (Result{.Accepted = true, .Deliveries = {{0, O::kAccepted}}}));
    const auto requests = CallRequests();
    // The first case also fetches a token, which CallRequests leaves out. The same bearer value is
    // expected in all five cases, so later sends must reuse that token.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, Fake::kScenePath);
    EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].HeaderValue("Authorization"), "Bearer tcl-access-1");
    EXPECT_EQ(requests[0].body, c.body);
  }
}

// An answer the client cannot use may be a stray one with the real answer still on its way,
// so its connection is closed and the next call opens another; answers it used keep theirs.
TEST_F(TCLTest, RefusedAnswerClosesItsConnection) {
  auto connections_of_calls = [&] {
    std::vector<std::size_t> out;
    for (const RecordedRequest& r : CallRequests()) out.push_back(r.connection);
    return out;
  };
  // A first Send gets the token out of the way, so the three measured below differ in nothing but
  // their order.
  ASSERT_TRUE(Send({"c1"}, "SIP", "{}").error.ok());
  fake_->ClearRequests();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send({"c1"}, "SIP", "{}").error.ok());
  const std::vector<std::size_t> reused = connections_of_calls();
  ASSERT_EQ(reused.size(), 3u);
  EXPECT_EQ(reused[1], reused[0]);
  EXPECT_EQ(reused[2], reused[0]);

  // Three unusable answers: text that is not JSON, an object without a status, and a status that
  // is a string instead of a number.
  for (const char* body : {"not json", "{}", R"({"status":"0"})"}) {
    SCOPED_TRACE(body);
    fake_->ClearRequests();
    // With times = 1 only the next trigger gets the bad body. The second Send below is answered
    // normally, which shows the client recovers on a new connection.
    fake_->SetSceneFault("c1", {.body = body, .times = 1});
    EXPECT_FALSE(Send({"c1"}, "SIP", "{}").error.ok());
    EXPECT_TRUE(Send({"c1"}, "SIP", "{}").error.ok());
    const std::vector<std::size_t> calls = connections_of_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1], calls[0]);
  }
}

TEST_F(TCLTest, SendRefusalsBeforeAnythingIsSent) {
  // The skill and CUID defaults are valid, so a row that leaves them out can only be refused for
  // its operation or parameters.
  struct Case {
    std::string name;
    std::string operation;
    std::string params;
    core::Error want;
    std::string skill = "skill-1";
    std::vector<std::string> cuids = {"c1"};
  };
  // SIP and SLEEP take an empty object and nothing else: null and empty text do not count as one.
  // A doorbell URL must be absolute with a host, which "/door/1" and the mailto address lack, and
  // must be the only member. Operation names are case-sensitive, and an unknown name gets its own
  // error, distinct from bad parameters.
  const std::vector<Case> cases = {
      {"SLEEP with a member", "SLEEP", R"({"x":1})", ErrInvalidRequest},
      {"SIP with null", "SIP", "null", ErrInvalidRequest},
      {"SIP without parameters", "SIP", "", ErrInvalidRequest},
      {"doorbell bare path", "DOORBELL", R"({"url":"/door/1"})", ErrInvalidRequest},
      {"doorbell bad escape", "DOORBELL", R"({"url":"https://d.example/%zz"})", ErrInvalidRequest},
      {"doorbell space in host", "DOORBELL", R"({"url":"https://d oor.example/"})",
       ErrInvalidRequest},
      {"doorbell without host", "DOORBELL", R"({"url":"mailto:desk@example.com"})",
       ErrInvalidRequest},
      {"doorbell without url", "DOORBELL", "{}", ErrInvalidRequest},
      {"doorbell with another member", "DOORBELL", R"({"url":"https://d.example","x":1})",
       ErrInvalidRequest},
      {"lower-case operation", "sip", "{}", ErrUnsupportedOperation},
      {"another platform's operation", "welcome", R"({"text":"hi"})", ErrUnsupportedOperation},
      {"SIP without skill", "SIP", "{}", ErrInvalidRequest, ""},
      {"SLEEP without skill", "SLEEP", "{}", ErrInvalidRequest, ""},
      {"DOORBELL without skill", "DOORBELL", R"({"url":"https://d.example"})", ErrInvalidRequest,
       ""},
      {"CUID with comma", "SIP", "{}", ErrInvalidRequest, "skill-1", {"a,b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report report = Send(c.cuids, c.operation, c.params, c.skill);
    EXPECT_EQ(report.error, c.want) << report.error.Message();
    EXPECT_EQ(report.result, Result{});
  }
  // Nothing clears the requests during the loop, so this one check covers every row.
  EXPECT_EQ(fake_->RequestCount(), 0u) << "not even a token request";
}

TEST_F(TCLTest, SceneAnswerVariantsPerDevice) {
  // A numeric status other than 0 is a clear refusal. The faults that follow give no clear
  // verdict, so the scene may have run: null, missing or string status, a 502, two members that
  // differ only in case, and a cut connection.
  fake_->SetSceneStatus("c1", 3);
  fake_->SetSceneFault("c2", {.body = R"({"status":null})"});
  fake_->SetSceneFault("c3", {.body = "{}"});
  fake_->SetSceneFault("c4", {.body = R"({"status":"0"})"});
  fake_->SetSceneFault("c6", {.status = 502});
  fake_->SetSceneFault("c7", {.body = R"({"status":0,"Status":0})"});
  fake_->SetSceneFault("c8", {.cut = true});
  // c5 has no fault and sits between failing devices, so its acceptance shows that one device's
  // failure does not stop the ones after it.
  const Report report = Send({"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"}, "SIP", "{}");
  EXPECT_EQ(Deliveries(report.result),
            (std::vector<std::string>{"0:rejected", "1:unknown", "2:unknown", "3:unknown",
                                      "4:accepted", "5:unknown", "6:unknown", "7:unknown"}));
  // An unknown delivery decides the overall error, although one device accepted and another
  // rejected.
  EXPECT_EQ(report.error, ErrResultUnknown);
  // A trigger without a clear answer must not be sent again, because the device may already have
  // acted on it.
  EXPECT_EQ(CallRequests().size(), 8u) << "each device once, nothing repeated";

  // This drops the faults but not the scene status of 3 set for c1 above. With c2 now at 9 both
  // devices reject, and with nothing unknown or accepted the overall error becomes a plain
  // rejection.
  fake_->ClearFaults();
  fake_->SetSceneStatus("c2", 9);
  const Report rejected = Send({"c1", "c2"}, "SLEEP", "{}");
  EXPECT_EQ(Deliveries(rejected.result), (std::vector<std::string>{"0:rejected", "1:rejected"}));
  EXPECT_EQ(rejected.error, ErrProviderRejected);
}

// Devices with an even index are online and those with an odd index offline, so the first two
// entries of a page cover both values.
std::vector<Fake::Device> Devices(std::size_t n) {
  std::vector<Fake::Device> devices;
  for (std::size_t i = 0; i < n; ++i) {
    devices.push_back({.cuid = "cuid-" + std::to_string(i),
                       .room_no = "room-" + std::to_string(i),
                       .online = i % 2 == 0});
  }
  return devices;
}

TEST_F(TCLTest, DevicesRequestPagingAndMapping) {
  // 250 devices at 100 to a page give 100, 100 and 50. After page 2 there are 250 - 200 = 50 left,
  // so more follows; page 3 ends the project. Page 4 lies past the end and is an empty page, not
  // an error.
  fake_->SetProject("P-1", Devices(250));
  struct Case {
    int page;
    std::size_t count;
    bool has_more;
  };
  for (const Case& c :
       std::vector<Case>{{1, 100, true}, {2, 100, true}, {3, 50, false}, {4, 0, false}}) {
    SCOPED_TRACE(c.page);
    fake_->ClearRequests();
    auto page = client_->Devices(core::Context::Background(), {.Project = "P-1", .Page = c.page});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->Devices.size(), c.count);
    EXPECT_EQ(page->HasMore, c.has_more);
    const auto requests = CallRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, Fake::kListPath);
    EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].HeaderValue("Authorization"), "Bearer tcl-access-1");
    EXPECT_EQ(requests[0].body,
              R"({"page":)" + std::to_string(c.page) + R"(,"pagesize":100,"project_code":"P-1"})");
  }
  auto first = client_->Devices(core::Context::Background(), {.Project = "P-1", .Page = 1});
  ASSERT_TRUE(first);
  // The platform's listing has no separate MAC here: the CUID fills both Identity and MAC.
  EXPECT_EQ(first->Devices[0],
            (vm::Device{.Identity = "cuid-0", .Room = "room-0", .MAC = "cuid-0", .Online = true}));
  EXPECT_EQ(first->Devices[1].Online, false);
}

// A project whose total ends exactly with a page has nothing more after it.
TEST_F(TCLTest, DevicesPageThatEndsTheProjectExactly) {
  // Both pages are full, so the number of entries alone cannot tell them apart. Page 1 covers 100
  // of 200 and has more; page 2 reaches 200 of 200 and has not.
  fake_->SetProject("P-1", Devices(200));
  for (const auto& [page_no, has_more] : std::vector<std::pair<int, bool>>{{1, true}, {2, false}}) {
    SCOPED_TRACE(page_no);
    auto page = client_->Devices(core::Context::Background(), {.Project = "P-1", .Page = page_no});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->Devices.size(), 100u);
    EXPECT_EQ(page->HasMore, has_more);
  }
}

TEST_F(TCLTest, DevicesRefusals) {
  fake_->SetProject("P-1", Devices(3));
  const vm::Query good{.Project = "P-1", .Page = 1};
  struct Case {
    std::string name;
    vm::Query query;
    std::optional<Fault> fault;
    core::Error want;
  };
  // One entry more than the page size of 100. Each entry is well formed, so the refusal cannot
  // come from a bad device.
  auto devices_101 = [] {
    jsonx::Value list = jsonx::Value::MakeArray();
    for (int i = 0; i < 101; ++i) {
      jsonx::Value d = jsonx::Value::MakeObject();
      d.Add("cuid", "c" + std::to_string(i));
      d.Add("room_no", "r");
      d.Add("is_online", 1);
      list.Push(std::move(d));
    }
    return list;
  }();
  // Changes only entry 0 of the list. One bad device must refuse the whole page instead of being
  // dropped from it.
  auto first_device = [](std::function<void(jsonx::Value&)> edit) {
    return EditData(
        [edit](jsonx::Value& data) { edit(testsupport::Member(data, "devices").items()[0]); });
  };
  // The first three rows are bad queries and fail before any request. The others are answers the
  // client must not pass on, including one for a project that was not asked for. The "code absent"
  // body would otherwise be a valid empty page, so a missing code must not be read as 0. A 500 or
  // a cut connection is also a rejection here: unlike a scene trigger, a listing has no unknown
  // outcome.
  const std::vector<Case> cases = {
      {"empty project", {.Project = "", .Page = 1}, {}, ErrInvalidRequest},
      {"page 0", {.Project = "P-1", .Page = 0}, {}, ErrInvalidRequest},
      {"page 10001", {.Project = "P-1", .Page = 10001}, {}, ErrInvalidRequest},
      {"another project", good,
       EditData([](jsonx::Value& d) { testsupport::SetMember(d, "project_code", "P-2"); }),
       ErrProviderRejected},
      {"101 entries", good,
       EditData([&](jsonx::Value& d) { testsupport::SetMember(d, "devices", devices_101); }),
       ErrProviderRejected},
      {"devices null", good,
       EditData([](jsonx::Value& d) { testsupport::SetMember(d, "devices", nullptr); }),
       ErrProviderRejected},
      {"total absent", good,
       EditData([](jsonx::Value& d) { testsupport::RemoveMember(d, "total"); }),
       ErrProviderRejected},
      {"total negative", good,
       EditData([](jsonx::Value& d) { testsupport::SetMember(d, "total", -1); }),
       ErrProviderRejected},
      {"is_online 2", good,
       first_device([](jsonx::Value& d) { testsupport::SetMember(d, "is_online", 2); }),
       ErrProviderRejected},
      {"is_online absent", good,
       first_device([](jsonx::Value& d) { testsupport::RemoveMember(d, "is_online"); }),
       ErrProviderRejected},
      {"empty cuid", good,
       first_device([](jsonx::Value& d) { testsupport::SetMember(d, "cuid", ""); }),
       ErrProviderRejected},
      {"code not 0", good, Fault{.body = R"({"code":1,"data":{}})"}, ErrProviderRejected},
      {"code absent", good,
       Fault{.body = R"({"data":{"project_code":"P-1","total":0,"devices":[]}})"},
       ErrProviderRejected},
      {"status 500", good, Fault{.status = 500}, ErrProviderRejected},
      {"cut", good, Fault{.cut = true}, ErrProviderRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a fault from one row would still be in place for the next and could hide why
    // that row failed.
    fake_->ClearFaults();
    fake_->ClearRequests();
    if (c.fault) fake_->SetFault(Endpoint::kDeviceList, *c.fault);
    auto page = client_->Devices(core::Context::Background(), c.query);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.want);
    if (c.want == ErrInvalidRequest) {
      // The bad queries run first, while the client holds no token yet, so a count of 0 rules out
      // a token fetch as well.
      EXPECT_EQ(fake_->RequestCount(), 0u);
    }
  }
  fake_->ClearFaults();
  // The same client lists the project again once the faults are gone, so the refusals left nothing
  // behind in it.
  auto empty = client_->Devices(core::Context::Background(), {.Project = "P-1", .Page = 1});
  EXPECT_TRUE(empty);
}

class TCLDetailTest : public TCLTest {
 protected:
  void SetUp() override {
    TCLTest::SetUp();
    // Two devices in different rooms of one project, so a test can ask for c1 in a room that
    // exists but is not its own.
    fake_->SetProject("P-1", {{.cuid = "c1",
                               .room_no = "101",
                               .online = false,
                               .last_online_time = "2024-05-01 10:00:00"},
                              {.cuid = "c2", .room_no = "102"}});
  }
  // The defaults describe where c1 really is, so each refusal below changes just the one value it
  // is about.
  core::Result<vm::Detail> Detail(std::string room = "101", std::string identity = "c1",
                                  std::string project = "P-1") {
    return client_->DeviceDetail(core::Context::Background(),
                                 {.Project = project, .Room = room, .Identity = identity});
  }
};

TEST_F(TCLDetailTest, DeviceAsObjectOrListOfOne) {
  const vm::Detail want{.Identity = "c1",
                        .Room = "101",
                        .MAC = "c1",
                        .Online = false,
                        .LastOnlineTime = "2024-05-01 10:00:00"};
  // The platform's answer may hold the device as a plain object or as a list with one entry; both
  // must give the same Detail.
  for (bool as_list : {false, true}) {
    SCOPED_TRACE(as_list ? "list" : "object");
    fake_->SetInfoAsList(as_list);
    fake_->ClearRequests();
    auto detail = Detail();
    ASSERT_TRUE(detail) << detail.error().Message();
    EXPECT_EQ(*detail, want);
    // Pins the JSON that voice management gives out: member names, their order, and online written
    // even when false.
    EXPECT_EQ(jsonx::Marshal(*detail), R"({"identity":"c1","room":"101","mac":"c1","online":false,)"
                                       R"("last_online_time":"2024-05-01 10:00:00"})");
    const auto requests = CallRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, Fake::kInfoPath);
    EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json");
    // Only the CUID is sent. Room and project never reach the platform, so the client has to
    // compare them with the answer itself.
    EXPECT_EQ(requests[0].body, R"({"cuid":"c1"})");
  }
}

TEST_F(TCLDetailTest, Refusals) {
  auto device = [](std::function<void(jsonx::Value&)> edit) {
    return EditData([edit](jsonx::Value& data) { edit(testsupport::Member(data, "device")); });
  };
  // The rows use designated initializers, which must follow the order of these members; a member
  // moved here breaks the rows that name it.
  struct Case {
    std::string name;
    std::string room = "101", identity = "c1", project = "P-1";
    std::optional<Fault> fault;
    core::Error want;
  };
  // The first four rows are bad input. The next three are well-formed queries that do not match
  // the fake's data, such as c1 asked for in room 102 when it is in 101. The rest are altered or
  // failed answers.
  const std::vector<Case> cases = {
      {.name = "empty project", .project = "", .want = ErrInvalidRequest},
      {.name = "empty identity", .identity = "", .want = ErrInvalidRequest},
      {.name = "identity with carriage return", .identity = "c1\r", .want = ErrInvalidRequest},
      {.name = "513-byte identity", .identity = std::string(513, 'c'), .want = ErrInvalidRequest},
      {.name = "another room", .room = "102", .want = ErrProviderRejected},
      {.name = "another project", .project = "P-2", .want = ErrProviderRejected},
      {.name = "unknown device", .identity = "c9", .want = ErrProviderRejected},
      {.name = "answer for another device",
       .fault = device([](jsonx::Value& d) { testsupport::SetMember(d, "cuid", "c2"); }),
       .want = ErrProviderRejected},
      {.name = "list of two",
       .fault = EditData([](jsonx::Value& data) {
         // The device is copied before SetMember replaces the member it came from. Both entries
         // are the device asked for, so the list is refused for its length and not for its
         // content.
         jsonx::Value one = testsupport::Member(data, "device");
         testsupport::SetMember(data, "device", jsonx::Value::Array{one, one});
       }),
       .want = ErrProviderRejected},
      {.name = "empty list",
       .fault = EditData([](jsonx::Value& data) {
         testsupport::SetMember(data, "device", jsonx::Value::MakeArray());
       }),
       .want = ErrProviderRejected},
      {.name = "device null",
       .fault =
           EditData([](jsonx::Value& data) { testsupport::SetMember(data, "device", nullptr); }),
       .want = ErrProviderRejected},
      {.name = "is_online 2",
       .fault = device([](jsonx::Value& d) { testsupport::SetMember(d, "is_online", 2); }),
       .want = ErrProviderRejected},
      {.name = "129-byte last online time",
       .fault = device([](jsonx::Value& d) {
         // One byte over the limit; the check after the loop shows that 128 bytes still pass.
         testsupport::SetMember(d, "last_online_time", std::string(129, '1'));
       }),
       .want = ErrProviderRejected},
      {.name = "code absent",
       .fault = Fault{.body = R"({"data":{"project_code":"P-1"}})"},
       .want = ErrProviderRejected},
      {.name = "status 503", .fault = Fault{.status = 503}, .want = ErrProviderRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearFaults();
    if (c.fault) fake_->SetFault(Endpoint::kDeviceInfo, *c.fault);
    auto detail = Detail(c.room, c.identity, c.project);
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error(), c.want);
  }
  // Takes the place of the 503 fault that the last row left on this endpoint, so no ClearFaults is
  // needed in between.
  fake_->SetFault(Endpoint::kDeviceInfo, device([](jsonx::Value& d) {
                    testsupport::SetMember(d, "last_online_time", std::string(128, '1'));
                  }));
  EXPECT_TRUE(Detail()) << "128 bytes are allowed";
}

TEST_F(TCLDetailTest, ListingAndInformationLeaveTheTokenAloneOn401) {
  // Fetches the one token that the rest of the test must keep using.
  ASSERT_TRUE(Detail());
  // Each endpoint answers 401 once. A client that repeated the call would get a good answer the
  // second time, so the errors expected below also show that it does not retry.
  fake_->SetFault(Endpoint::kDeviceInfo, {.status = 401, .times = 1});
  fake_->SetFault(Endpoint::kDeviceList, {.status = 401, .times = 1});
  EXPECT_EQ(Detail().error(), ErrProviderRejected);
  EXPECT_EQ(client_->Devices(core::Context::Background(), {.Project = "P-1", .Page = 1}).error(),
            ErrProviderRejected);
  EXPECT_TRUE(Detail());
  // The count covers the whole test: neither 401 made the client drop its token and fetch another,
  // and the last Detail succeeded with the first one.
  EXPECT_EQ(fake_->TokensIssued(), 1u);
}

}  // namespace
}  // namespace kavel::modules::voice::providers::tcl
