/*
 * Drives the client against a fake Xiaodu platform and checks both sides: the exact requests that
 * arrive and the results that callers get. Most tests prepare the fake with a shop, a status, a
 * token or a scripted Fault, make one call, then compare the outcome with the recorded requests.
 * Tables of named cases share one fake and one client, so cached tokens and old requests carry
 * over between cases unless they are cleared. Counts of requests and issued tokens prove what was
 * not sent, such as retries or calls after a local refusal.
 */
#include "internal/modules/voice/providers/xiaodu/xiaodu.h"

#include <gtest/gtest.h>

#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/providerfakes/client_fixture.h"
#include "internal/testsupport/providerfakes/xiaodu.h"

namespace kavel::modules::voice::providers::xiaodu {
namespace {

using namespace std::chrono_literals;
namespace jsonx = platform::jsonx;
namespace vm = voicemanagement;
using testsupport::RecordedRequest;
using testsupport::providerfakes::Deliveries;
using testsupport::providerfakes::Fault;
using testsupport::providerfakes::NowSeconds;
using testsupport::providerfakes::WithoutTimestamp;
using Fake = testsupport::providerfakes::Xiaodu;
using Endpoint = Fake::Endpoint;
using O = Outcome;

// Shortens sends to a list of CUIDs, an operation and raw JSON text. The parameters stay text so
// that a test can pass malformed or oddly spaced input just as a caller might.
class XiaoduTest : public testsupport::providerfakes::ClientTest<Fake, Client, Options> {
 protected:
  Target TargetOf(std::vector<std::string> cuids) { return Target{.CUIDs = std::move(cuids)}; }

  Report Send(std::vector<std::string> cuids, std::string_view operation, std::string params) {
    return client_->Send(core::Context::Background(), TargetOf(std::move(cuids)), operation,
                         {std::move(params)});
  }
};

// An origin may end in a slash or name a port, but a path, a query or user information is refused,
// as is plain http.
TEST_F(XiaoduTest, NewNeedsCredentialsAndAnHTTPSOrigin) {
  struct Case {
    std::string name;
    // The defaults are valid and each case changes one field, so a refusal can only come from that
    // field. ok starts as false, so the accepted cases are the ones that say so.
    std::string app_id = "id";
    std::string secret = "secret";
    std::string origin = std::string(kDefaultOrigin);
    bool ok = false;
  };
  const std::vector<Case> cases = {
      {.name = "public host", .ok = true},
      {.name = "trailing slash", .origin = "https://example.com/", .ok = true},
      {.name = "with port", .origin = "https://127.0.0.1:8443", .ok = true},
      {.name = "no app id", .app_id = ""},
      {.name = "no secret", .secret = ""},
      {.name = "http", .origin = "http://example.com"},
      {.name = "with path", .origin = "https://example.com/api"},
      {.name = "with query", .origin = "https://example.com?x"},
      {.name = "with user", .origin = "https://u@example.com"},
      {.name = "empty", .origin = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::New(c.app_id, c.secret, {.origin = c.origin});
    if (c.ok) {
      EXPECT_TRUE(client) << client.error().Message();
    } else {
      // An assertion that stops the test, because error() is read next and belongs to a failed
      // result.
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error(), ErrNotConfigured);
    }
  }
  // Counts over all the cases, the accepted ones too: building a client contacts nobody.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(XiaoduTest, CheckIOTTokenRequestAsThePlatformReceivesIt) {
  // The space, ampersand, angle brackets, plus and slash are there to exercise both the JSON and
  // the form escaping.
  fake_->AddIotToken("cu id&1", "bot-1", "t<&>+/");
  // The clock is read before and after the call. Both values go to WithoutTimestamp, and the
  // expected body then holds TS where the varying timestamp was.
  const long long before = NowSeconds();
  EXPECT_TRUE(
      client_->CheckIOTToken(core::Context::Background(), "cu id&1", "bot-1", "t<&>+/").ok());
  const long long after = NowSeconds();

  const auto requests = fake_->Requests();
  // The token request and then the check itself, since this client has no token yet.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            std::string(Fake::kTokenPath) +
                "?app_id=xd-app&app_secret=xd-secret&grant_type=client_credentials");
  const RecordedRequest& call = requests[1];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.target, Fake::kRestfulPath);
  EXPECT_EQ(call.HeaderValue("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(call.HeaderValue("Authorization"), "Bearer xd-access-1");
  EXPECT_EQ(WithoutTimestamp(call.body, before, after),
            "cuid=cu+id%261&paramJson=%7B%22botId%22%3A%22bot-1%22%2C%22iotAccessToken%22%3A%22t%"
            "5Cu003c%5Cu0026%5Cu003e%2B%2F%22%2C%22method%22%3A%22checkIotToken%22%7D&source="
            "baidu&timestamp=TS&v=2.0");

  // The token is kept: a second check makes no token request.
  EXPECT_EQ(client_->CheckIOTToken(core::Context::Background(), "cu id&1", "bot-1", "wrong"),
            ErrAccessDenied);
  // Still one token after the refused check, so a denial of the speaker's token does not cost the
  // client its own.
  EXPECT_EQ(fake_->TokensIssued(), 1u);
}

// Compares whole bodies, so a renamed, added or missing field fails the test, and so does a change
// in escaping.
TEST_F(XiaoduTest, SendRequestsAsThePlatformReceivesThem) {
  struct Case {
    std::string name;
    std::string operation;
    std::string params;
    std::string body;
  };
  // Only welcome carries the CUID inside paramJson; deviceSync and reset have it in the form
  // alone. The spaced " { } " shows that empty parameters are recognised by meaning and not by
  // their exact text.
  const std::vector<Case> cases = {
      {"welcome with music", "welcome",
       R"({"text":"Welcome <VIP>","background_music":"https://m.example/a.mp3?x=1&y=2"})",
       "cuid=c1&paramJson=%7B%22backgroundMusic%22%3A%22https%3A%2F%2Fm.example%2Fa.mp3%3Fx%"
       "3D1%5Cu0026y%3D2%22%2C%22cardContent%22%3A%22Welcome+%5Cu003cVIP%5Cu003e%22%2C%"
       "22cuid%22%3A%22c1%22%2C%22method%22%3A%22welcome%22%2C%22outputSpeechText%22%3A%"
       "22Welcome+%5Cu003cVIP%5Cu003e%22%7D&source=baidu&timestamp=TS&v=2.0"},
      {"device sync", "deviceSync", "{}",
       "cuid=c1&paramJson=%7B%22isNoBlocked%22%3A1%2C%22method%22%3A%22deviceSync%22%7D&source="
       "baidu&timestamp=TS&v=2.0"},
      {"reset", "reset", " { } ",
       "cuid=c1&paramJson=%7B%22method%22%3A%22reset%22%7D&source=baidu&timestamp=TS&v=2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the single call found below belongs to this one.
    fake_->ClearRequests();
    const long long before = NowSeconds();
    const Report report = Send({"c1"}, c.operation, c.params);
    const long long after = NowSeconds();
    EXPECT_TRUE(report.error.ok()) << report.error.Message();
    // The 0 in the delivery is the position in the CUID list, not a code from the platform.
    EXPECT_EQ(report.result, (Result{.Accepted = true, .Deliveries = {{0, O::kAccepted}}}));
    const auto requests = CallRequests();
    // CallRequests leaves out token requests: the first case also fetches a token, yet one request
    // is expected.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, Fake::kRestfulPath);
    EXPECT_EQ(requests[0].HeaderValue("Authorization"), "Bearer xd-access-1");
    EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(WithoutTimestamp(requests[0].body, before, after), c.body);
  }
}

// What parses as a URL is taken as music; its path goes out escaped.
TEST_F(XiaoduTest, MusicWithSpacesOrNonASCIITextInItsPathIsSentEscaped) {
  struct Case {
    std::string music;
    std::string sent;
  };
  // The first path holds a three-byte UTF-8 character and a space, and each byte is escaped on its
  // own. The second is escaped already and must stay so: "%20" may not turn into "%2520". Its
  // capital scheme also goes out unchanged.
  const std::vector<Case> cases = {
      {"https://m.example/\xE6\xAD\x8C 1.mp3", "https://m.example/%E6%AD%8C%201.mp3"},
      {"HTTP://m.example/a%20b.mp3?t=1", "HTTP://m.example/a%20b.mp3?t=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.music);
    fake_->ClearRequests();
    // Marshal does the quoting, so the raw bytes of the path reach the client as valid JSON.
    const std::string params =
        jsonx::Marshal(jsonx::Object{{"text", "Hi"}, {"background_music", c.music}});
    const Report report = Send({"c1"}, "welcome", params);
    ASSERT_TRUE(report.error.ok()) << report.error.Message();
    const auto calls = fake_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    const jsonx::Value* music = calls[0].param.Find("backgroundMusic");
    // Stops here if the member is missing, because the next line reads through the pointer.
    ASSERT_NE(music, nullptr);
    EXPECT_EQ(music->AsString(), c.sent);
  }
}

TEST_F(XiaoduTest, WelcomeNamesEachSpeakerAndLeavesOutAbsentMusic) {
  // Music left out and music given as an empty string must lead to the same request, without a
  // backgroundMusic member.
  for (const std::string params : {R"({"text":"Hi"})", R"({"text":"Hi","background_music":""})"}) {
    SCOPED_TRACE(params);
    fake_->ClearRequests();
    const Report report = Send({"c1", "c2"}, "welcome", params);
    ASSERT_TRUE(report.error.ok()) << report.error.Message();
    const auto calls = fake_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Calls arrive in the order of the CUIDs, and each object names its own speaker. A method
    // object shared without updating would repeat "c1" in the second call.
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(calls[i].cuid, i == 0 ? "c1" : "c2");
      EXPECT_EQ(jsonx::Marshal(calls[i].param),
                R"({"cardContent":"Hi","cuid":")" + calls[i].cuid +
                    R"(","method":"welcome","outputSpeechText":"Hi"})");
    }
  }
}

// Each case is refused on the client's side, with the error that tells a bad request from an
// unsupported operation.
TEST_F(XiaoduTest, SendRefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::string operation;
    std::string params;
    core::Error want;
    // One valid speaker by default, so a case fails for its own reason. The last case passes {} to
    // replace it with an empty list.
    std::vector<std::string> cuids = {"c1"};
  };
  // The music cases cover each condition in turn: scheme, host, user information, escapes and a
  // relative path. "Welcome" shows that operation names are compared with case. The two CUID cases
  // use a valid reset, so only the list can be at fault.
  const std::vector<Case> cases = {
      {"blank text", "welcome", R"({"text":"   "})", ErrInvalidRequest},
      {"no text", "welcome", R"({"background_music":"https://m.example/a"})", ErrInvalidRequest},
      {"ftp music", "welcome", R"({"text":"Hi","background_music":"ftp://m.example/a"})",
       ErrInvalidRequest},
      {"music without host", "welcome", R"({"text":"Hi","background_music":"https:///a"})",
       ErrInvalidRequest},
      {"music with user", "welcome",
       R"({"text":"Hi","background_music":"https://u:p@m.example/a"})", ErrInvalidRequest},
      {"music with a bad escape", "welcome",
       R"({"text":"Hi","background_music":"https://m.example/%zz"})", ErrInvalidRequest},
      {"relative music", "welcome", R"({"text":"Hi","background_music":"/a.mp3"})",
       ErrInvalidRequest},
      {"unknown member", "welcome", R"({"text":"Hi","volume":3})", ErrInvalidRequest},
      {"text not a string", "welcome", R"({"text":1})", ErrInvalidRequest},
      {"parameters absent", "welcome", "", ErrInvalidRequest},
      {"device sync with a member", "deviceSync", R"({"force":true})", ErrInvalidRequest},
      {"reset with null", "reset", "null", ErrInvalidRequest},
      {"reset with a list", "reset", "[]", ErrInvalidRequest},
      {"operation case", "Welcome", R"({"text":"Hi"})", ErrUnsupportedOperation},
      {"unknown operation", "SIP", "{}", ErrUnsupportedOperation},
      {"duplicate CUIDs", "reset", "{}", ErrInvalidRequest, {"c1", "c1"}},
      {"no CUIDs", "reset", "{}", ErrInvalidRequest, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report report = Send(c.cuids, c.operation, c.params);
    EXPECT_EQ(report.error, c.want) << report.error.Message();
    // An empty result: no speaker is listed, not even as rejected, because none was tried.
    EXPECT_EQ(report.result, Result{});
  }
  EXPECT_EQ(fake_->RequestCount(), 0u) << "not even a token request";
}

// One speaker and one scripted answer per case, which fixes where the line between rejected and
// unknown runs.
TEST_F(XiaoduTest, SendAnswerVariants) {
  struct Case {
    std::string name;
    Fault fault;
    O outcome;
  };
  // Only a status of 200 with a numeric errno gives a verdict. Status 400 is unknown although its
  // body says errno 0, because the status is judged first. The text "0" does not count as the
  // number. The oversized body is one byte more than 1,048,576.
  const std::vector<Case> cases = {
      {"errno 0", {.body = R"({"errno":0})"}, O::kAccepted},
      {"errno 3", {.body = R"({"errno":3,"msg":"offline"})"}, O::kRejected},
      {"errno null", {.body = R"({"errno":null})"}, O::kUnknown},
      {"errno absent", {.body = R"({"msg":"ok"})"}, O::kUnknown},
      {"errno as text", {.body = R"({"errno":"0"})"}, O::kUnknown},
      {"not JSON", {.body = "<html>"}, O::kUnknown},
      {"status 500", {.status = 500}, O::kUnknown},
      {"status 400", {.status = 400, .body = R"({"errno":0})"}, O::kUnknown},
      {"redirect", {.status = 302, .body = R"({"errno":0})"}, O::kUnknown},
      {"cut", {.cut = true}, O::kUnknown},
      {"oversized", {.body_size = 1'048'577}, O::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // reset takes no parameters and sends the same body each time, so the scripted answer is the
    // one thing that varies.
    fake_->SetFault(Endpoint::kSend, c.fault);
    const Report report = Send({"c1"}, "reset", "{}");
    ASSERT_EQ(report.result.Deliveries.size(), 1u);
    EXPECT_EQ(report.result.Deliveries[0].Outcome, c.outcome);
    EXPECT_EQ(report.result.Accepted, c.outcome == O::kAccepted);
    // With a single speaker the error of the whole report mirrors that speaker's outcome.
    EXPECT_EQ(report.error, c.outcome == O::kAccepted   ? core::Error()
                            : c.outcome == O::kRejected ? ErrProviderRejected
                                                        : ErrResultUnknown);
  }
}

// Failures in the middle of a list must neither stop the later speakers nor cause a second
// attempt: repeating an action whose result is unknown could perform it twice.
TEST_F(XiaoduTest, SendReportsEachSpeakerOnceAndNeverRetries) {
  fake_->SetSendErrno("c1", 5);
  fake_->SetSendFault("c3", {.status = 503});
  const Report report = Send({"c1", "c2", "c3", "c4"}, "reset", "{}");
  // c1 is answered with errno 5 and c3 with status 503. The others are accepted, and c4 shows that
  // delivery went on after both failures.
  EXPECT_EQ(Deliveries(report.result),
            (std::vector<std::string>{"0:rejected", "1:accepted", "2:unknown", "3:accepted"}));
  // One failure is enough to make the whole send not accepted, though two speakers did accept. Of
  // the two kinds of failure here, unknown is the one reported.
  EXPECT_FALSE(report.result.Accepted);
  EXPECT_EQ(report.error, ErrResultUnknown);
  const auto requests = CallRequests();
  ASSERT_EQ(requests.size(), 4u) << "one request per CUID, the unknown one not repeated";
  EXPECT_EQ(fake_->TokensIssued(), 1u) << "one token for the whole send";
}

// Entries are numbered from 0, so Shop(150) ends with "cuid-149" and a test can tell a page's
// place in the list from its first and last identity.
std::vector<Fake::ShopDevice> Shop(std::size_t n) {
  std::vector<Fake::ShopDevice> devices;
  for (std::size_t i = 0; i < n; ++i) {
    devices.push_back(
        {"cuid-" + std::to_string(i), "room-" + std::to_string(i), "mac-" + std::to_string(i)});
  }
  return devices;
}

// The answer holds the entire shop each time; the pages are cut by the client, and this checks
// where the cuts fall.
TEST_F(XiaoduTest, DevicesRequestAndPaging) {
  fake_->SetShop("42", Shop(150));
  struct Case {
    int page;
    std::size_t first, count;
    bool has_more;
  };
  // Page 1 covers entries 0 to 99 and has more, as 100 < 150. Page 2 covers 100 to 149. Page 3
  // would start at 200, past the end, and is empty without an error.
  for (const Case& c :
       std::vector<Case>{{1, 0, 100, true}, {2, 100, 50, false}, {3, 0, 0, false}}) {
    SCOPED_TRACE(c.page);
    auto page = client_->Devices(core::Context::Background(), {.Project = "42", .Page = c.page});
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_EQ(page->Devices.size(), c.count);
    EXPECT_EQ(page->HasMore, c.has_more);
    // front() and back() need at least one device, so the empty third page skips them.
    if (c.count > 0) {
      EXPECT_EQ(page->Devices.front(), (vm::Device{.Identity = "cuid-" + std::to_string(c.first),
                                                   .Room = "room-" + std::to_string(c.first),
                                                   .MAC = "mac-" + std::to_string(c.first)}));
      // For page 2 this is 100 + 50 - 1 = 149, the last entry of the shop.
      EXPECT_EQ(page->Devices.back().Identity, "cuid-" + std::to_string(c.first + c.count - 1));
    }
  }
  const long long before = NowSeconds();
  fake_->ClearRequests();
  // A leading plus passes the client's number check, so the refusal comes from the platform's side
  // and a request is made.
  EXPECT_EQ(client_->Devices(core::Context::Background(), {.Project = "+42", .Page = 1}).error(),
            ErrProviderRejected)
      << "the fake knows shop \"42\", not \"+42\": the id goes out exactly as given";
  const auto requests = CallRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, Fake::kShopPath);
  EXPECT_EQ(requests[0].HeaderValue("Authorization"), "Bearer xd-access-1");
  // The plus of the shop id arrives as %2B. Here the form has no cuid field, because the listing
  // concerns a shop and not a speaker.
  EXPECT_EQ(WithoutTimestamp(requests[0].body, before, NowSeconds()),
            "paramJson=%7B%22method%22%3A%22deviceRoom%22%7D&shopId=%2B42&source=baidu&timestamp="
            "TS&v=2.0");
}

// A shop that fills its last page exactly has nothing more after it.
TEST_F(XiaoduTest, DevicesPageThatEndsTheShopExactly) {
  fake_->SetShop("42", Shop(200));
  // After page 1 the end of the page is 100, below 200, so more follows. After page 2 it is 200,
  // and 200 < 200 is false.
  for (const auto& [page_no, has_more] : std::vector<std::pair<int, bool>>{{1, true}, {2, false}}) {
    SCOPED_TRACE(page_no);
    auto page = client_->Devices(core::Context::Background(), {.Project = "42", .Page = page_no});
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_EQ(page->Devices.size(), 100u);
    // Page 1 must end at entry 99 and page 2 at entry 199.
    EXPECT_EQ(page->Devices.back().Identity, "cuid-" + std::to_string(page_no * 100 - 1));
    EXPECT_EQ(page->HasMore, has_more);
  }
  // The page that HasMore rules out can still be asked for, and is empty.
  auto past = client_->Devices(core::Context::Background(), {.Project = "42", .Page = 3});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Devices.empty());
  EXPECT_FALSE(past->HasMore);
}

TEST_F(XiaoduTest, DevicesByIdentityKeepsEveryMatch) {
  auto shop = Shop(3);
  // Gives "cuid-1" a second entry in another room, after the original one.
  shop.push_back({"cuid-1", "room-x", "mac-x"});
  fake_->SetShop("42", shop);
  auto page = client_->Devices(core::Context::Background(),
                               {.Project = "42", .Identity = "cuid-1", .Page = 1});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Devices.size(), 2u);
  // Matches keep the order of the shop's list.
  EXPECT_EQ(page->Devices[0].Room, "room-1");
  EXPECT_EQ(page->Devices[1].Room, "room-x");
  EXPECT_FALSE(page->HasMore);
  // The room fits the first entry, yet the request is refused because two entries carry the
  // identity. Page is not set here: DeviceDetail asks Devices for page 1 itself.
  auto detail = client_->DeviceDetail(core::Context::Background(),
                                      {.Project = "42", .Room = "room-1", .Identity = "cuid-1"});
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error(), ErrProviderRejected) << "two speakers for one identity";
}

// Two groups of cases: queries refused before any request, and answers that cannot be used.
TEST_F(XiaoduTest, DevicesRefusals) {
  fake_->SetShop("42", Shop(3));
  struct Case {
    std::string name;
    vm::Query query;
    std::optional<Fault> fault;
    core::Error want;
  };
  // A query that would succeed, so the cases using it fail through their Fault alone.
  const vm::Query good{.Project = "42", .Page = 1};
  auto with = [&](std::string project, int page) {
    return vm::Query{.Project = project, .Page = page};
  };
  // The twenty-digit project is all digits but does not fit in 64 bits. Page 10001 is one above
  // the limit. Among the answers, a null or missing list is refused, whereas an empty list would
  // be a valid, empty shop. An empty fault field means that the fake answers normally.
  const std::vector<Case> cases = {
      {"project 0", with("0", 1), {}, ErrInvalidRequest},
      {"project negative", with("-4", 1), {}, ErrInvalidRequest},
      {"project letters", with("abc", 1), {}, ErrInvalidRequest},
      {"project with space", with(" 42", 1), {}, ErrInvalidRequest},
      {"project with fraction", with("42.0", 1), {}, ErrInvalidRequest},
      {"project beyond 64 bits", with("99999999999999999999", 1), {}, ErrInvalidRequest},
      {"project empty", with("", 1), {}, ErrInvalidRequest},
      {"page 0", with("42", 0), {}, ErrInvalidRequest},
      {"page 10001", with("42", 10001), {}, ErrInvalidRequest},
      {"errno not 0", good, Fault{.body = R"({"errno":2,"data":[]})"}, ErrProviderRejected},
      {"errno absent", good, Fault{.body = R"({"data":[]})"}, ErrProviderRejected},
      {"errno null", good, Fault{.body = R"({"errno":null,"data":[]})"}, ErrProviderRejected},
      {"data null", good, Fault{.body = R"({"errno":0,"data":null})"}, ErrProviderRejected},
      {"data absent", good, Fault{.body = R"({"errno":0})"}, ErrProviderRejected},
      {"data an object", good, Fault{.body = R"({"errno":0,"data":{}})"}, ErrProviderRejected},
      {"entry without CUID", good, Fault{.body = R"({"errno":0,"data":[{"roomName":"1"}]})"},
       ErrProviderRejected},
      {"not JSON", good, Fault{.body = "oops"}, ErrProviderRejected},
      {"status 500", good, Fault{.status = 500}, ErrProviderRejected},
      {"cut", good, Fault{.cut = true}, ErrProviderRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's scripted answer, and the next line its requests, so that the
    // count below concerns this case alone.
    fake_->ClearFaults();
    fake_->ClearRequests();
    if (c.fault) fake_->SetFault(Endpoint::kShopInfo, *c.fault);
    auto page = client_->Devices(core::Context::Background(), c.query);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.want);
    // Not even a token is requested, since the query is checked before the token is asked for. The
    // other refusals need an answer first, so they are not counted.
    if (c.want == ErrInvalidRequest) {
      EXPECT_EQ(fake_->RequestCount(), 0u);
    }
  }
  fake_->ClearFaults();
  // The largest page allowed starts at entry 999,900, far beyond the three in this shop. The last
  // case left a Fault behind, hence the clearing just before.
  EXPECT_TRUE(client_->Devices(core::Context::Background(), with("42", 10000)))
      << "page 10000 is allowed, and empty";
}

TEST_F(XiaoduTest, DevicesChecksOnlyThePagesOwnEntries) {
  auto shop = Shop(120);
  // Entry 5 lies on page 1, which covers 0 to 99.
  shop[5].cuid.clear();
  fake_->SetShop("42", shop);
  EXPECT_EQ(client_->Devices(core::Context::Background(), {.Project = "42", .Page = 1}).error(),
            ErrProviderRejected);
  // Page 2 holds entries 100 to 119 and is served, although the same answer contains the entry
  // that made page 1 fail.
  auto second = client_->Devices(core::Context::Background(), {.Project = "42", .Page = 2});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Devices.size(), 20u);
}

// The counterpart of A401OnStatusDropsTheToken: the same status on a listing must not cost the
// cached token.
TEST_F(XiaoduTest, ShopListLeavesTheTokenAloneOn401) {
  fake_->SetShop("42", Shop(1));
  // Succeeds first so that a token is cached before the 401 arrives.
  ASSERT_TRUE(client_->Devices(core::Context::Background(), {.Project = "42", .Page = 1}));
  // Applies to one answer only, so the third listing is answered normally again.
  fake_->SetFault(Endpoint::kShopInfo, {.status = 401, .times = 1});
  EXPECT_EQ(client_->Devices(core::Context::Background(), {.Project = "42", .Page = 1}).error(),
            ErrProviderRejected);
  ASSERT_TRUE(client_->Devices(core::Context::Background(), {.Project = "42", .Page = 1}));
  // All three listings used the first token. A second one would mean that the 401 had emptied the
  // cache.
  EXPECT_EQ(fake_->TokensIssued(), 1u);
}

// Adds a small shop that every detail test needs, because the status is requested only after the
// speaker was found in the listing.
class XiaoduDetailTest : public XiaoduTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, since the next line already uses its fake.
    XiaoduTest::SetUp();
    // Two speakers in different rooms, so a test can ask for the wrong room with a room that does
    // exist. c2 has no MAC, which the listing accepts.
    fake_->SetShop("42", {{"c1", "101", "aa:bb"}, {"c2", "102", ""}});
  }
  // The defaults describe a speaker that is listed in that room, so a test names only what it
  // wants to be different.
  core::Result<vm::Detail> Detail(std::string room = "101", std::string identity = "c1") {
    return client_->DeviceDetail(core::Context::Background(),
                                 {.Project = "42", .Room = room, .Identity = identity});
  }
};

TEST_F(XiaoduDetailTest, StatusAsObjectOrAsText) {
  // The flags alternate between false and true, so reading one of them from its neighbour's field
  // would show.
  const Fake::Status status{
      .online = false, .muted = true, .display = false, .wake_up = true, .language = "en"};
  // LastOnlineTime is not set, as the client leaves it empty.
  const vm::Detail want{.Identity = "c1",
                        .Room = "101",
                        .MAC = "aa:bb",
                        .Online = false,
                        .Muted = true,
                        .DisplayOn = false,
                        .WakeUpEnabled = true,
                        .Language = "en"};
  // The same status is sent both ways, and the same detail is expected from each.
  for (bool as_text : {false, true}) {
    SCOPED_TRACE(as_text ? "as text" : "as object");
    fake_->SetStatus("c1", status, as_text);
    // Drops the previous round's requests, so exactly two remain to be checked.
    fake_->ClearRequests();
    const long long before = NowSeconds();
    auto detail = Detail();
    ASSERT_TRUE(detail) << detail.error().Message();
    EXPECT_EQ(*detail, want);
    const auto requests = CallRequests();
    ASSERT_EQ(requests.size(), 2u) << "the listing, then the status";
    EXPECT_EQ(requests[0].target, Fake::kShopPath);
    // The CUID is sent twice, in the form and inside paramJson, unlike the reset and deviceSync
    // bodies.
    EXPECT_EQ(WithoutTimestamp(requests[1].body, before, NowSeconds()),
              "cuid=c1&paramJson=%7B%22cuid%22%3A%22c1%22%2C%22languageAssistantType%22%3A%22YES%"
              "22%2C%22method%22%3A%22getDeviceStatus%22%7D&source=baidu&timestamp=TS&v=2.0");
  }
}

TEST_F(XiaoduDetailTest, Refusals) {
  // Both speakers get a default status that is accepted, so each refusal comes from the case and
  // not from missing data.
  fake_->SetStatus("c1", {});
  fake_->SetStatus("c2", {});
  // Changes one member inside "data" and leaves the rest of a normal answer alone, so the refusal
  // can be laid to that member. The inner lambda holds its own copy of edit, because the parameter
  // is gone by the time an answer is changed.
  auto edit_status = [](std::function<void(jsonx::Value&)> edit) {
    return Fault{
        .edit = [edit](jsonx::Value& answer) { edit(testsupport::Member(answer, "data")); }};
  };
  struct Case {
    std::string name;
    std::string room = "101";
    std::string identity = "c1";
    std::optional<Fault> fault;
    core::Error want;
  };
  // The first three are refused before any call. The wrong room and the unlisted "c9" fail on the
  // listing: c1 is found but sits in 101, and c9 matches nothing. The rest pass the listing and
  // fail on the status answer. The text "{oops" is a valid JSON string, so it gets through the
  // first decoding and fails at the second.
  const std::vector<Case> cases = {
      {.name = "empty identity", .identity = "", .want = ErrInvalidRequest},
      {.name = "513-byte identity", .identity = std::string(513, 'c'), .want = ErrInvalidRequest},
      {.name = "identity with line feed", .identity = "c1\n", .want = ErrInvalidRequest},
      {.name = "another room", .room = "102", .want = ErrProviderRejected},
      {.name = "not listed", .identity = "c9", .want = ErrProviderRejected},
      {.name = "language fr",
       .fault = edit_status(
           [](jsonx::Value& d) { testsupport::SetMember(d, "languageAssistantType", "fr"); }),
       .want = ErrProviderRejected},
      {.name = "no wake-up state",
       .fault = edit_status([](jsonx::Value& d) { testsupport::RemoveMember(d, "wakeUpStatus"); }),
       .want = ErrProviderRejected},
      {.name = "mute state null",
       .fault =
           edit_status([](jsonx::Value& d) { testsupport::SetMember(d, "muteStatus", nullptr); }),
       .want = ErrProviderRejected},
      {.name = "errno not 0",
       .fault = Fault{.body = R"({"errno":4})"},
       .want = ErrProviderRejected},
      {.name = "data null",
       .fault = Fault{.body = R"({"errno":0,"data":null})"},
       .want = ErrProviderRejected},
      {.name = "data text not JSON",
       .fault = Fault{.body = R"({"errno":0,"data":"{oops"})"},
       .want = ErrProviderRejected},
      {.name = "status 500", .fault = Fault{.status = 500}, .want = ErrProviderRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Fault of the case before would otherwise still answer the status call.
    fake_->ClearFaults();
    if (c.fault) fake_->SetFault(Endpoint::kDeviceStatus, *c.fault);
    auto detail = Detail(c.room, c.identity);
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error(), c.want);
  }
  fake_->ClearFaults();
  // c2 also has an empty MAC, so this shows in passing that a detail does not require one.
  auto empty_language = Detail("102", "c2");
  EXPECT_TRUE(empty_language) << "an empty language is allowed";
}

// A 401 here concerns the token itself, so it must be dropped, but only for later calls.
TEST_F(XiaoduDetailTest, A401OnStatusDropsTheToken) {
  fake_->SetStatus("c1", {});
  fake_->SetFault(Endpoint::kDeviceStatus, {.status = 401, .times = 1});
  // The listing succeeds and the status call gets the 401. The count on the next line shows that
  // the failed call was not repeated with a new token.
  EXPECT_EQ(Detail().error(), ErrProviderRejected);
  EXPECT_EQ(fake_->TokensIssued(), 1u);
  // The listing of this second request finds no cached token and fetches another, and the status
  // call shares it, which makes two in all.
  EXPECT_TRUE(Detail());
  EXPECT_EQ(fake_->TokensIssued(), 2u);
}

}  // namespace
}  // namespace kavel::modules::voice::providers::xiaodu
