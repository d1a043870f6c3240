/*
 * Runs the client against a fake platform over a real HTTPS connection and checks both what
 * arrives there and what the caller gets back. The fixture starts a new fake for each test, and
 * Make builds a client with a fixed clock, counting nonces and a hook that can alter a request
 * after signing. Tests script the fake's answers with SetFault and read the received requests from
 * Calls, clearing them between table cases where the count matters. The configuration test at the
 * end needs no fake, because it sends nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "internal/modules/voice/providers/tmall/aligenie/aligenie.h"
#include "internal/modules/voice/providers/tmall/aligenie/sign.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/testsupport/aligeniefake/aligeniefake.h"
#include "internal/testsupport/matchers.h"

namespace kavel::modules::voice::providers::tmall::aligenie {
namespace {

namespace httpx = platform::httpx;
namespace fake = testsupport::aligeniefake;
using namespace std::chrono_literals;
using fake::Op;

// 2025-03-01T08:30:00Z.
const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1740817800));

// Sends through a bounded client (answers over 1 MiB are errors), optionally changing the
// request after it was signed.
class TestHook : public HTTPHook {
 public:
  TestHook(httpx::Client client, std::function<void(httpx::Request&)> tamper)
      : client_(std::move(client)), tamper_(std::move(tamper)) {}

  core::Result<httpx::Response> Call(const core::Context& ctx,
                                     const httpx::Request& request) const override {
    // The request is const, so changes go into a copy. They are made after the client has signed,
    // which is what lets a test send content that its signature does not cover.
    httpx::Request copy = request;
    if (tamper_) tamper_(copy);
    auto sent = client_.Send(ctx, copy, httpx::kMaxResponseBytes);
    // An oversized answer becomes an error other than ErrTransportUnknown, so the client does not
    // repeat the call. The retry test relies on this for its over-the-cap case.
    if (sent && sent->body.size() > httpx::kMaxResponseBytes) {
      return httpx::ErrInvalidUpstreamResponse;
    }
    return sent;
  }

 private:
  httpx::Client client_;
  std::function<void(httpx::Request&)> tamper_;
};

class ClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running with a null platform_. Room 8001 of h1
  // is the one that most tests address.
  void SetUp() override {
    auto started = fake::Platform::Start();
    ASSERT_TRUE(started) << started.error().Message();
    platform_ = std::move(*started);
    platform_->AddRoom("h1", "8001");
  }

  // Called without arguments, it gives a client whose requests pass unaltered and whose secret the
  // fake accepts.
  Client Make(std::function<void(httpx::Request&)> tamper = nullptr,
              std::string secret = "fake-access-key-secret") {
    auto http =
        httpx::Client::New({.timeout = 5s, .connect_timeout = {}, .ca_file = platform_->CAFile()});
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(http);
    // The nonce lambda captures the fixture, so the client must not be used after the test ends.
    // Clients made in one test share the counter, so their nonces do not repeat: "nonce-1",
    // "nonce-2" and so on.
    auto client = Client::New({.access_key_id = "fake-access-key-id",
                               .access_key_secret = std::move(secret),
                               .endpoint = platform_->BaseURL(),
                               .http = std::make_shared<TestHook>(*http, std::move(tamper)),
                               .now = [] { return kFixedTime; },
                               .nonce = [this] { return "nonce-" + std::to_string(++nonce_); }});
    EXPECT_TRUE(client);
    return *client;
  }

  std::unique_ptr<fake::Platform> platform_;
  std::atomic<int> nonce_{0};
  const core::Context ctx_ = core::Context::Background();
  // Default options, which leave the timeouts to the client's own defaults.
  const RuntimeOptions once_{};
};

// Gives "" when the error carries no ErrorAnswer, so a comparison with a non-empty code fails
// cleanly instead of dereferencing null.
std::string ErrorCode(const core::Error& err) {
  const ErrorAnswer* answer = core::As<ErrorAnswer>(err);
  return answer == nullptr ? "" : answer->code;
}

TEST_F(ClientTest, RequestsAsThePlatformReceivesThem) {
  const Client client = Make();
  // call returns just the error, which lets operations with different response types share one
  // table. query and body hold the exact encoded text expected on the wire.
  struct Case {
    const char* name;
    std::function<core::Error()> call;
    Op op;
    std::string query;
    std::string body;
  };
  const Case cases[] = {
      {"PushWelcome with music",
       [&] {
         // The expected body is ordered by name, so WelcomeMusicUrl precedes WelcomeText although
         // the client adds it last. The spaces become "+" and the ampersand "%26".
         return client
             .PushWelcome(ctx_,
                          {.HotelId = "h1",
                           .RoomNo = "8001",
                           .WelcomeText = "Hi & welcome",
                           .WelcomeMusicUrl = "https://m.example/x.mp3"},
                          once_)
             .error();
       },
       Op::kPushWelcome, "",
       "HotelId=h1&RoomNo=8001&WelcomeMusicUrl=https%3A%2F%2Fm.example%2Fx.mp3&"
       "WelcomeText=Hi+%26+welcome"},
      {"PushWelcome with an empty text and no music",
       [&] { return client.PushWelcome(ctx_, {.HotelId = "h1", .RoomNo = "8001"}, once_).error(); },
       Op::kPushWelcome, "", "HotelId=h1&RoomNo=8001&WelcomeText="},
      {"PushWelcomeTextAndMusic carries its variables as JSON text",
       [&] {
         return client
             .PushWelcomeTextAndMusic(ctx_,
                                      {.HotelId = "h1",
                                       .RoomNo = "8001",
                                       .TemplateVariable = {{{"b", "<x>"}, {"a", std::nullopt}}}},
                                      once_)
             .error();
       },
       Op::kPushWelcomeTextAndMusic, "",
       "HotelId=h1&RoomNo=8001&TemplateVariable="
       "%7B%22a%22%3Anull%2C%22b%22%3A%22%5Cu003cx%5Cu003e%22%7D"},
      {"PushWelcomeTextAndMusic without variables",
       [&] {
         // An absent map leaves out the whole member, in contrast to the null that a single absent
         // value gets in the case above.
         return client.PushWelcomeTextAndMusic(ctx_, {.HotelId = "h1", .RoomNo = "8001"}, once_)
             .error();
       },
       Op::kPushWelcomeTextAndMusic, "", "HotelId=h1&RoomNo=8001"},
      {"CheckoutWithAK",
       [&] {
         return client.CheckoutWithAK(ctx_, {.HotelId = "h1", .RoomNo = "8001"}, once_).error();
       },
       Op::kCheckoutWithAK, "", "HotelId=h1&RoomNo=8001"},
      {"ImportHotelConfig leaves absent scene members out",
       [&] {
         // Description and Icon are absent and must be missing from the JSON, not appear as null.
         // The space in "good night" is inside the JSON text and becomes "+" when the form is
         // encoded.
         HotelConfig config;
         config.RcuCustomScenes = {{.CorpusList = {{"good night"}},
                                    .Description = std::nullopt,
                                    .Icon = std::nullopt,
                                    .Name = "Sleep",
                                    .SceneId = "s1"}};
         return client
             .ImportHotelConfig(ctx_, {.HotelId = "h1", .ImportHotelConfig = config}, once_)
             .error();
       },
       Op::kImportHotelConfig, "",
       "HotelId=h1&ImportHotelConfig=%7B%22RcuCustomScenes%22%3A%5B%7B%22CorpusList%22%3A%5B%22"
       "good+night%22%5D%2C%22Name%22%3A%22Sleep%22%2C%22SceneId%22%3A%22s1%22%7D%5D%7D"},
      {"AddOrUpdateWelcomeText sends an empty music URL",
       [&] {
         // MusicUrl is not optional in the form, so an empty one must still arrive as "MusicUrl=".
         return client
             .AddOrUpdateWelcomeText(ctx_, {.HotelId = "h1", .WelcomeText = "w", .MusicUrl = ""},
                                     once_)
             .error();
       },
       Op::kAddOrUpdateWelcomeText, "", "HotelId=h1&MusicUrl=&WelcomeText=w"},
      {"GetHotelRoomDevice puts its members in the query",
       [&] {
         // The room number is chosen for its awkward characters: in the query the space becomes
         // "%20", the slash "%2F" and the plus "%2B". The body stays empty, which also changes the
         // expected header set below.
         return client.GetHotelRoomDevice(ctx_, {.HotelId = "h1", .RoomNo = "80 01/+"}, once_)
             .error();
       },
       Op::kGetHotelRoomDevice, "HotelId=h1&RoomNo=80%2001%2F%2B", ""},
      {"BatchAddHotelRoom carries the room list as JSON text",
       [&] {
         // The rooms are given out of order to show that the list is sent as it stands, 8002
         // before 8001.
         return client
             .BatchAddHotelRoom(ctx_, {.HotelId = "h1", .RoomNoList = {"8002", "8001"}}, once_)
             .error();
       },
       Op::kBatchAddHotelRoom, "", "HotelId=h1&RoomNoList=%5B%228002%22%2C%228001%22%5D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls of the previous case, so the count below belongs to this case alone.
    platform_->ClearCalls();
    EXPECT_FALSE(c.call()) << "the fake refused it";
    const auto calls = platform_->Calls();
    // This must be an ASSERT, because calls[0] is read right after it.
    ASSERT_EQ(calls.size(), 1u);
    const testsupport::RecordedRequest& r = calls[0].request;
    EXPECT_EQ(calls[0].op, c.op);
    EXPECT_EQ(calls[0].refusal, "");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, fake::PathOf(c.op));
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.body, c.body);
    // Cutting the scheme off the base URL leaves the authority with its port, which is what the
    // client signs as host.
    EXPECT_EQ(r.HeaderValue("host"), platform_->BaseURL().substr(std::string("https://").size()));
    EXPECT_EQ(r.HeaderValue("x-acs-action"), fake::ActionName(c.op));
    EXPECT_EQ(r.HeaderValue("x-acs-version"), "ip_1.0");
    EXPECT_EQ(r.HeaderValue("x-acs-date"), "2025-03-01T08:30:00Z");
    // Holds for an empty body too: the header then carries the hash of the empty string.
    EXPECT_EQ(r.HeaderValue("x-acs-content-sha256"), platform::crypto::SHA256Hex(c.body));
    // HeaderValue is expected to give "" here for a header that was not sent, which is the case
    // when there is no body.
    EXPECT_EQ(r.HeaderValue("content-type"),
              c.body.empty() ? "" : "application/x-www-form-urlencoded");
    // The signed names are listed in sorted order, so content-type comes first when there is a
    // body and is missing when there is none.
    const std::string signed_headers =
        c.body.empty() ? "host;x-acs-action;x-acs-content-sha256;x-acs-date;"
                         "x-acs-signature-nonce;x-acs-version"
                       : "content-type;host;x-acs-action;x-acs-content-sha256;x-acs-date;"
                         "x-acs-signature-nonce;x-acs-version";
    EXPECT_TRUE(r.HeaderValue("Authorization")
                    .starts_with("ACS3-HMAC-SHA256 Credential=fake-access-key-id,SignedHeaders=" +
                                 signed_headers + ",Signature="))
        << r.HeaderValue("Authorization");
    // Nothing but the signed headers, the signature and the transport's own.
    for (const auto& h : r.headers) {
      // Header names are compared in lower case, so the check does not depend on how the transport
      // spells them.
      const std::string name = [&] {
        std::string n = h.name;
        for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return n;
      }();
      EXPECT_TRUE(signed_headers.find(name) != std::string::npos || name == "authorization" ||
                  name == "content-length")
          << "unexpected header " << h.name;
    }
    // The secret is used to compute the signature and must not itself appear in the URL or the
    // body.
    EXPECT_EQ(r.target.find("fake-access-key-secret"), std::string::npos);
    EXPECT_EQ(r.body.find("fake-access-key-secret"), std::string::npos);
  }
}

// Each case departs in one way from a request the fake would accept and names the code that must
// come back. All of them are expected to end in status 403 with a typed ErrorAnswer.
TEST_F(ClientTest, TamperedRequestsAreRefusedByThePlatform) {
  struct Case {
    const char* name;
    std::function<void(httpx::Request&)> tamper;
    // The cases are initialized by position and want_code comes after this member, so they have to
    // spell the secret out although it has a default.
    std::string secret = "fake-access-key-secret";
    std::string want_code;
  };
  // Name and value are captured by copy, because the returned function runs long after this call
  // has ended. The comparison is case-sensitive, so names must be written as the client writes
  // them: lower case, except "Authorization".
  auto set_header = [](std::string name, std::string value) {
    return [name, value](httpx::Request& r) {
      for (auto& h : r.headers) {
        if (h.name == name) h.value = value;
      }
    };
  };
  // Removes the header entirely, which the platform must tell apart from a header with a changed
  // value.
  auto drop_header = [](std::string name) {
    return [name](httpx::Request& r) {
      std::erase_if(r.headers, [&](const httpx::Header& h) { return h.name == name; });
    };
  };
  // The first two cases belong together. With the old hash header the body no longer fits its
  // hash; with a new hash the body fits, but the hash header is itself signed, so the signature
  // fails instead.
  const Case cases[] = {
      {"body changed, hash header kept",
       [](httpx::Request& r) { r.body.replace(r.body.find("8001"), 4, "8002"); },
       "fake-access-key-secret", "ContentSHA256NotMatch"},
      {"body and its hash header changed",
       [](httpx::Request& r) {
         // The replacement has the same length, so only the content of the body changes. The hash
         // must be computed after it.
         r.body.replace(r.body.find("8001"), 4, "8002");
         for (auto& h : r.headers) {
           if (h.name == "x-acs-content-sha256") h.value = platform::crypto::SHA256Hex(r.body);
         }
       },
       "fake-access-key-secret", "SignatureDoesNotMatch"},
      {"signed header changed", set_header("x-acs-date", "2025-03-01T08:30:01Z"),
       "fake-access-key-secret", "SignatureDoesNotMatch"},
      {"host changed", set_header("host", "localhost"), "fake-access-key-secret",
       "SignatureDoesNotMatch"},
      {"query added", [](httpx::Request& r) { r.url += "?RoomNo=9"; }, "fake-access-key-secret",
       "SignatureDoesNotMatch"},
      {"signed header removed", drop_header("x-acs-signature-nonce"), "fake-access-key-secret",
       "IncompleteSignature"},
      {"no authorization", drop_header("Authorization"), "fake-access-key-secret",
       "MissingAuthorization"},
      {"action header for another operation", set_header("x-acs-action", "CheckoutWithAK"),
       "fake-access-key-secret", "InvalidAction.NotFound"},
      {"another key id",
       [](httpx::Request& r) {
         // 18 is the length of "fake-access-key-id". The rest of the header stays, so the refusal
         // must come from the unknown key id.
         for (auto& h : r.headers) {
           if (h.name == "Authorization") {
             h.value.replace(h.value.find("fake-access-key-id"), 18, "other-access-key-id");
           }
         }
       },
       "fake-access-key-secret", "InvalidAccessKeyId.NotFound"},
      {"wrong secret", nullptr, "not-the-secret", "SignatureDoesNotMatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tamper function and secret are fixed when a client is built, so each case needs its own.
    const Client client = Make(c.tamper, c.secret);
    auto sent =
        client.PushWelcome(ctx_, {.HotelId = "h1", .RoomNo = "8001", .WelcomeText = "w"}, once_);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error(), testsupport::IsError(ErrErrorAnswer));
    // Checked first because the next line dereferences the same pointer.
    ASSERT_NE(core::As<ErrorAnswer>(sent.error()), nullptr);
    EXPECT_EQ(core::As<ErrorAnswer>(sent.error())->status, 403);
    EXPECT_EQ(ErrorCode(sent.error()), c.want_code);
    // Uses the case's own secret, so the wrong secret must not leak into the error message either.
    EXPECT_EQ(sent.error().Message().find(c.secret), std::string::npos);
  }
}

TEST_F(ClientTest, ReusedNonceIsRefused) {
  auto http =
      httpx::Client::New({.timeout = 5s, .connect_timeout = {}, .ca_file = platform_->CAFile()});
  ASSERT_TRUE(http);
  // Built by hand because Make counts its nonces up. The empty clock makes the client fall back to
  // the system clock.
  auto client = Client::New({.access_key_id = "fake-access-key-id",
                             .access_key_secret = "fake-access-key-secret",
                             .endpoint = platform_->BaseURL(),
                             .http = std::make_shared<TestHook>(*http, nullptr),
                             .now = {},
                             .nonce = [] { return std::string("same"); }});
  ASSERT_TRUE(client);
  const CheckoutWithAKRequest request{.HotelId = "h1", .RoomNo = "8001"};
  // The first call must succeed, which shows that the request is good and that the second is
  // refused just for its repeated nonce.
  EXPECT_TRUE(client->CheckoutWithAK(ctx_, request, once_));
  auto again = client->CheckoutWithAK(ctx_, request, once_);
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrorCode(again.error()), "SignatureNonceUsed");
}

TEST_F(ClientTest, SendAnswersAreDecoded) {
  const Client client = Make();
  // want_body says whether Body is present at all, and want_result is nullopt when Result is
  // missing or null. want_is is compared only when want_error is set.
  struct Case {
    const char* name;
    fake::Fault fault;
    bool want_error = false;
    core::Error want_is{};
    bool want_body = true;
    std::optional<bool> want_result{};
    std::optional<std::string> want_request_id{};
  };
  // A refusal by the platform is a 200 with Result false, so it counts as a decoded answer and not
  // as an error. An empty body and a JSON null both give a success without Body. A 302 falls
  // outside 200 to 299 and is reported as an error answer.
  const Case cases[] = {
      {"model answer", {}, false, {}, true, true, "fake-request-*"},
      {"platform says no", {.refuse = true}, false, {}, true, false, "fake-request-*"},
      {"empty body", {.body = ""}, false, {}, false},
      {"null body", {.body = "null"}, false, {}, false},
      {"no Result", {.body = R"({"RequestId":"r9"})"}, false, {}, true, std::nullopt, "r9"},
      {"Result null", {.body = R"({"Result":null})"}, false, {}, true, std::nullopt},
      {"unknown members ignored",
       {.body = R"({"Result":true,"Extra":{"x":[1,{}]}})"},
       false,
       {},
       true,
       true},
      {"Result as text", {.body = R"({"Result":"true"})"}, true, ErrInvalidAnswer},
      {"top-level array", {.body = "[true]"}, true, ErrInvalidAnswer},
      {"not JSON", {.body = "<html>"}, true, ErrInvalidAnswer},
      {"401", {.status = 401}, true, ErrErrorAnswer},
      {"503", {.status = 503}, true, ErrErrorAnswer},
      {"redirect", {.status = 302}, true, ErrErrorAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearCalls();
    // Replaces the fault of the previous case, so the cases do not affect one another.
    platform_->SetFault(Op::kPushWelcome, c.fault);
    auto sent = client.PushWelcome(ctx_, {.HotelId = "h1", .RoomNo = "8001"}, once_);
    // One request in every case: errors are not repeated and the redirect is not followed.
    EXPECT_EQ(platform_->Calls().size(), 1u);
    if (c.want_error) {
      ASSERT_FALSE(sent);
      EXPECT_THAT(sent.error(), testsupport::IsError(c.want_is)) << sent.error().Message();
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_EQ(sent->StatusCode, 200);
    ASSERT_EQ(sent->Body.has_value(), c.want_body);
    // The remaining checks dereference Body, so a case without one must stop here.
    if (!c.want_body) continue;
    EXPECT_EQ(sent->Body->Result, c.want_result);
    // "fake-request-*" is a marker meaning any id with that prefix, since the exact id is not
    // fixed by the test. Other values are compared literally.
    if (c.want_request_id == "fake-request-*") {
      EXPECT_TRUE(sent->Body->RequestId.value_or("").starts_with("fake-request-"));
    } else if (c.want_request_id) {
      EXPECT_EQ(sent->Body->RequestId, c.want_request_id);
    }
  }
}

TEST_F(ClientTest, ErrorAnswerKeepsStatusAndPlatformCode) {
  const Client client = Make();
  // The 401 comes with a JSON body, and code and request_id below are read from it. This shows
  // that the details survive a non-2xx status.
  platform_->SetFault(Op::kBatchAddHotelRoom, {.status = 401});
  auto sent = client.BatchAddHotelRoom(ctx_, {.HotelId = "h1", .RoomNoList = {"1"}}, once_);
  ASSERT_FALSE(sent);
  const ErrorAnswer* answer = core::As<ErrorAnswer>(sent.error());
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->code, "InvalidAccessKeyId.NotFound");
  EXPECT_TRUE(answer->request_id.starts_with("fake-request-")) << answer->request_id;
}

TEST_F(ClientTest, RoomDeviceListingIsDecoded) {
  // Names the room from SetUp again, this time with devices. The second has an empty serial, so
  // its entry is recognized by its mac.
  platform_->AddRoom("h1", "8001", {{.sn = "SN1", .mac = "aa:01"}, {.sn = "", .mac = "aa:02"}});
  const Client client = Make();
  auto listed = client.GetHotelRoomDevice(ctx_, {.HotelId = "h1", .RoomNo = "8001"}, once_);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_TRUE(listed->Body);
  EXPECT_EQ(listed->Body->Code, 200);
  ASSERT_TRUE(listed->Body->Result);
  ASSERT_EQ(listed->Body->Result->size(), 2u);
  // The entries are optional themselves, so they are reached with "->" after indexing.
  EXPECT_EQ((*listed->Body->Result)[0]->Sn, "SN1");
  EXPECT_EQ((*listed->Body->Result)[1]->Mac, "aa:02");
  EXPECT_EQ((*listed->Body->Result)[1]->RoomNo, "8001");

  // want_entries has a meaning only for a case that decodes.
  struct Case {
    const char* name;
    std::string body;
    bool want_error;
    std::size_t want_entries = 0;
  };
  // A member of the wrong kind fails the whole answer instead of being dropped, and Code must be
  // an integer, so 200.5 is refused. A null entry keeps its place: the first case yields two
  // entries, the first of them empty.
  const Case cases[] = {
      {"null entry kept in place", R"({"Code":200,"Result":[null,{"Sn":"x"}]})", false, 2},
      {"Code as text", R"({"Code":"200","Result":[]})", true},
      {"Code with a fraction", R"({"Code":200.5,"Result":[]})", true},
      {"Result as an object", R"({"Code":200,"Result":{}})", true},
      {"entry member of the wrong kind", R"({"Code":200,"Result":[{"Sn":1}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->SetFault(Op::kGetHotelRoomDevice, {.body = c.body});
    auto got = client.GetHotelRoomDevice(ctx_, {.HotelId = "h1", .RoomNo = "8001"}, once_);
    if (c.want_error) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error(), testsupport::IsError(ErrInvalidAnswer));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->Body && got->Body->Result);
    EXPECT_EQ(got->Body->Result->size(), c.want_entries);
    // Every case that gets here must have null as its first entry. A new successful case without
    // one needs its own check.
    EXPECT_FALSE((*got->Body->Result)[0].has_value());
  }
}

// A dropped connection gives no answer and may be repeated; an error status or an oversized body
// is an answer and may not.
TEST_F(ClientTest, OnlyAttemptsWithoutAnAnswerAreRepeatedAndOnlyWhenAsked) {
  const Client client = Make();
  struct Case {
    const char* name;
    fake::Fault fault;
    RuntimeOptions runtime;
    std::size_t want_requests;
  };
  // With retry off the count of 5 is ignored. Without a count the default of 3 applies, and a
  // count of 0 is raised to 1.
  const Case cases[] = {
      {"retry off, dropped", {.drop = true}, {.autoretry = false, .max_attempts = 5}, 1},
      {"retry on, dropped", {.drop = true}, {.autoretry = true, .max_attempts = 3}, 3},
      {"retry on without a count, dropped", {.drop = true}, {.autoretry = true}, 3},
      {"retry on, error answer", {.status = 500}, {.autoretry = true, .max_attempts = 3}, 1},
      {"retry on, answer over the cap",
       {.body_size = httpx::kMaxResponseBytes + 1},
       {.autoretry = true, .max_attempts = 3},
       1},
      {"retry on, attempts 0 still sends once",
       {.drop = true},
       {.autoretry = true, .max_attempts = 0},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearCalls();
    platform_->SetFault(Op::kCheckoutWithAK, c.fault);
    auto sent = client.CheckoutWithAK(ctx_, {.HotelId = "h1", .RoomNo = "8001"}, c.runtime);
    EXPECT_FALSE(sent);
    const auto calls = platform_->Calls();
    EXPECT_EQ(calls.size(), c.want_requests);
    // A set drops duplicates, so its size equals the number of calls only if no nonce was used
    // twice: three dropped attempts must yield three.
    std::set<std::string> nonces;
    for (const auto& call : calls) {
      // An empty refusal means that the fake found nothing wrong with the attempt, so repeats are
      // signed as correctly as the first.
      EXPECT_EQ(call.refusal, "");
      nonces.insert(call.request.HeaderValue("x-acs-signature-nonce"));
    }
    EXPECT_EQ(nonces.size(), calls.size()) << "each attempt is signed afresh";
    // After the last attempt the caller gets the transport error itself, not a separate error
    // about retries.
    if (c.fault.drop) {
      EXPECT_THAT(sent.error(), testsupport::IsError(httpx::ErrTransportUnknown))
          << sent.error().Message();
    }
  }
}

// The context ends before the call, and the client checks it ahead of the first attempt. So
// nothing reaches the fake even though three attempts are allowed.
TEST_F(ClientTest, EndedContextSendsNothing) {
  const Client client = Make();
  auto [ctx, cancel] = core::Context::WithCancel(ctx_);
  cancel();
  auto sent = client.CheckoutWithAK(ctx, {.HotelId = "h1", .RoomNo = "8001"},
                                    {.autoretry = true, .max_attempts = 3});
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), testsupport::IsError(core::Canceled));
  EXPECT_EQ(platform_->RequestCount(), 0u);
}

TEST_F(ClientTest, ConnectAndReadTimeoutsBoundAnAttempt) {
  const Client client = Make();
  // The delay of 3 s is far above the read timeout of 150 ms, so the attempt's own deadline must
  // end the call.
  platform_->SetFault(Op::kGetHotelRoomDevice, {.delay = 3s});
  auto listed = client.GetHotelRoomDevice(
      ctx_, {.HotelId = "h1", .RoomNo = "8001"},
      {.autoretry = false, .max_attempts = {}, .read_timeout = 150ms, .connect_timeout = 50ms});
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error(), testsupport::IsError(core::DeadlineExceeded))
      << listed.error().Message();
  // The limit is set on a context derived for the attempt, so the caller's context must still be
  // alive afterwards.
  EXPECT_FALSE(ctx_.Done());
}

// The connect timeout limits the connection of its attempt and is not added to the read
// timeout, which limits the whole attempt.
TEST_F(ClientTest, ConnectTimeoutIsTheAttemptsConnectLimit) {
  // What the hook sees of one attempt: the connect limit in the request and the time left on the
  // context.
  struct Seen {
    std::optional<core::Duration> connect_timeout;
    core::Duration time_left{};
  };
  class RecordingHook : public HTTPHook {
   public:
    explicit RecordingHook(httpx::Client client) : client_(std::move(client)) {}
    core::Result<httpx::Response> Call(const core::Context& ctx,
                                       const httpx::Request& request) const override {
      // Recorded before sending, so that nearly the whole attempt budget is still left. Call is
      // const, which is why seen has to be mutable.
      seen.push_back({request.connect_timeout, ctx.TimeLeft()});
      return client_.Send(ctx, request, httpx::kMaxResponseBytes);
    }
    mutable std::vector<Seen> seen;

   private:
    httpx::Client client_;
  };
  // The HTTP client's own timeout is well above the limits of 8 s and 6 s set below, so it does
  // not cut them short.
  auto http = httpx::Client::New({.timeout = 30s, .ca_file = platform_->CAFile()});
  ASSERT_TRUE(http);
  auto hook = std::make_shared<RecordingHook>(*http);
  // Leaves out clock and nonce, so this test also runs on the defaults that Client::New fills in.
  auto client = Client::New({.access_key_id = "fake-access-key-id",
                             .access_key_secret = "fake-access-key-secret",
                             .endpoint = platform_->BaseURL(),
                             .http = hook});
  ASSERT_TRUE(client);
  struct Case {
    RuntimeOptions runtime;
    core::Duration connect, attempt;
  };
  // In the first case a connect limit of 3 s and a read limit of 8 s must leave 8 s for the
  // attempt, not 11 s. The last case sets nothing and expects the defaults.
  const Case cases[] = {
      {{.autoretry = false, .max_attempts = 1, .read_timeout = 8000ms, .connect_timeout = 3000ms},
       3000ms,
       8000ms},
      {{.autoretry = false, .max_attempts = {}, .read_timeout = 6000ms, .connect_timeout = 2000ms},
       2000ms,
       6000ms},
      {{}, kDefaultConnectTimeout, kDefaultReadTimeout},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the attempt limit identifies them in a failure.
    SCOPED_TRACE(c.attempt.count());
    hook->seen.clear();
    ASSERT_TRUE(client->CheckoutWithAK(ctx_, {.HotelId = "h1", .RoomNo = "8001"}, c.runtime));
    ASSERT_EQ(hook->seen.size(), 1u);
    EXPECT_EQ(hook->seen[0].connect_timeout, c.connect);
    // The time left must lie within one second below the limit. For 8 s that means more than 7 s
    // and at most 8 s, so a connect timeout added on top would fail.
    EXPECT_LE(hook->seen[0].time_left, c.attempt);
    EXPECT_GT(hook->seen[0].time_left, c.attempt - 1s);
  }
}

// Goes through accepted endpoints and then through configurations with one flaw each. The hook is
// there only to be non-null.
TEST(ClientConfigTest, NewRefusesIncompleteConfiguration) {
  auto http = httpx::Client::New({.timeout = 1s});
  ASSERT_TRUE(http);
  const auto hook = std::make_shared<TestHook>(*http, nullptr);
  struct Case {
    const char* name;
    Config config;
    std::string want_endpoint;  // "" when refused
  };
  // Clock and nonce stay unset, which shows that they are not required.
  auto with = [&](std::string id, std::string secret, std::string endpoint,
                  std::shared_ptr<const HTTPHook> h) {
    return Config{.access_key_id = std::move(id),
                  .access_key_secret = std::move(secret),
                  .endpoint = std::move(endpoint),
                  .http = std::move(h)};
  };
  // A port and a single trailing slash are accepted, and the slash is dropped from the stored
  // endpoint. A path, user information, a query or a space after the scheme is refused, as is a
  // missing or different scheme.
  const Case cases[] = {
      {"public endpoint", with("id", "s", "https://openapi.aligenie.com", hook),
       "https://openapi.aligenie.com"},
      {"trailing slash dropped", with("id", "s", "https://openapi.aligenie.com/", hook),
       "https://openapi.aligenie.com"},
      {"loopback with port", with("id", "s", "http://127.0.0.1:8443", hook),
       "http://127.0.0.1:8443"},
      {"no key id", with("", "s", "https://h", hook), ""},
      {"no secret", with("id", "", "https://h", hook), ""},
      {"no hook", with("id", "s", "https://h", nullptr), ""},
      {"no scheme", with("id", "s", "openapi.aligenie.com", hook), ""},
      {"other scheme", with("id", "s", "ftp://h", hook), ""},
      {"no host", with("id", "s", "https://", hook), ""},
      {"path", with("id", "s", "https://h/v1.0", hook), ""},
      {"user information", with("id", "s", "https://u@h", hook), ""},
      {"query", with("id", "s", "https://h?x=1", hook), ""},
      {"space", with("id", "s", "https://h x", hook), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::New(c.config);
    // An empty want_endpoint marks a refusal, and all refusals share ErrInvalidConfig, so the
    // caller is not told which member was wrong.
    if (c.want_endpoint.empty()) {
      ASSERT_FALSE(client);
      EXPECT_THAT(client.error(), testsupport::IsError(ErrInvalidConfig));
    } else {
      ASSERT_TRUE(client);
      EXPECT_EQ(client->Endpoint(), c.want_endpoint);
    }
  }
}

}  // namespace
}  // namespace kavel::modules::voice::providers::tmall::aligenie
