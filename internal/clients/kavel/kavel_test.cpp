#include "internal/clients/kavel/kavel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/matchers.h"

namespace kavel::clients::kavel {
namespace {

namespace jsonx = platform::jsonx;
namespace kavelfake = testsupport::kavelfake;
using jsonx::Value;
using kavelfake::Endpoint;
using kavelfake::Fault;
using namespace std::chrono_literals;

constexpr std::string_view kMe = "/api/external/v1/me";

Value Json(std::string_view text) {
  Value v;
  EXPECT_FALSE(jsonx::Unmarshal(text, v)) << text;
  return v;
}

// What a call is expected to end in.
struct Want {
  enum Kind { kOK, kInvalid, kUnknown, kRejected } kind = kOK;
  int status = 0;  // for kRejected
};
constexpr Want kOK{Want::kOK};
constexpr Want kInvalid{Want::kInvalid};
constexpr Want kUnknown{Want::kUnknown};
constexpr Want Rejected(int status) { return {Want::kRejected, status}; }

void ExpectOutcome(const core::Error& err, Want want) {
  switch (want.kind) {
    case Want::kOK:
      EXPECT_TRUE(err.ok()) << err.Message();
      break;
    case Want::kInvalid:
      EXPECT_THAT(err, testsupport::IsError(ErrInvalidRequest)) << err.Message();
      EXPECT_EQ(core::As<HTTPError>(err), nullptr);
      break;
    case Want::kUnknown:
      EXPECT_THAT(err, testsupport::IsError(ErrDeliveryUnknown)) << err.Message();
      EXPECT_EQ(core::As<HTTPError>(err), nullptr);
      break;
    case Want::kRejected: {
      const HTTPError* http = core::As<HTTPError>(err);
      ASSERT_NE(http, nullptr) << err.Message();
      EXPECT_EQ(http->Status, want.status);
      EXPECT_EQ(err.Message(), "KAVEL request rejected");
      EXPECT_THAT(err, ::testing::Not(testsupport::IsError(ErrDeliveryUnknown)));
      EXPECT_THAT(err, ::testing::Not(testsupport::IsError(ErrInvalidRequest)));
      break;
    }
  }
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

class KavelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavelfake::Backend::Start();
    ASSERT_TRUE(started) << started.error().Message();
    fake_ = std::move(*started);
    fake_->AddUnit(
        {.hotel_id = "h1",
         .device_id = "d1",
         .devices = {{.id = "l1", .name = "Lamp", .capabilities = {"power", "brightness"}},
                     {.id = "c1",
                      .name = "Curtain",
                      .kind = "curtain",
                      .power = kavelfake::Power{"unavailable", std::nullopt}}}});
    fake_->AddBinding({.provider = "xiaodu",
                       .cuid = "cuid-1",
                       .hotel_id = "h1",
                       .room_id = "r1",
                       .device_id = "d1",
                       .deployment_id = "dep1",
                       .skill_id = "skill-1"});
    fake_->AddBinding({.provider = "xiaodu",
                       .cuid = "cuid-2",
                       .hotel_id = "h1",
                       .room_id = "r1",
                       .device_id = "d1",
                       .deployment_id = "dep1",
                       .skill_id = "skill-1"});
    auto client = Client::New(fake_->BaseURL());
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
    identity_ = {fake_->Token(), fake_->Source()};
  }

  // Answers `endpoint` with exactly `body` and status 200.
  void AnswerWith(Endpoint endpoint, std::string body) {
    fake_->SetFault(endpoint, Fault{.body = std::move(body)});
  }

  // A control the backend would accept.
  static VoiceControlRequest Control(std::size_t changes = 1) {
    VoiceControlRequest control{.CUID = "cuid-1", .Provider = "xiaodu", .Key = "key-00001"};
    for (std::size_t i = 0; i < changes; ++i) {
      control.Changes.push_back({.Target = {.ID = "l1"}, .Property = "brightness", .Value = 40});
    }
    return control;
  }

  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<kavelfake::Backend> fake_;
  std::optional<Client> client_;
  Identity identity_;
};

TEST(KavelNewTest, AcceptsOnlyHTTPOrigins) {
  struct Case {
    std::string url;
    bool ok;
    std::string base;
  };
  const Case cases[] = {
      {"https://kavel.example", true, "https://kavel.example"},
      {"http://127.0.0.1:8080/", true, "http://127.0.0.1:8080"},
      {"https://kavel.example//", true, "https://kavel.example"},
      {"HTTPS://kavel.example", true, "HTTPS://kavel.example"},
      {"https://[::1]:9443", true, "https://[::1]:9443"},
      {"https://kavel.example/api", false, ""},
      {"https://kavel.example/api/", false, ""},
      {"ftp://kavel.example", false, ""},
      {"https://user:secret@kavel.example", false, ""},
      {"https://@kavel.example", false, ""},
      {"https://kavel.example?x=1", false, ""},
      {"https://kavel.example?", false, ""},
      {"https://kavel.example#top", false, ""},
      {"https://", false, ""},
      {"https:///path", false, ""},
      {"kavel.example", false, ""},
      {"//kavel.example", false, ""},
      {"", false, ""},
      {"https://kavel example", false, ""},
      {"https://kavel.example:port", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = Client::New(c.url);
    ASSERT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().Message());
    if (c.ok) {
      EXPECT_EQ(client->base(), c.base);
    } else {
      EXPECT_THAT(client.error(), testsupport::IsError(ErrInvalidRequest));
    }
  }
}

TEST(KavelHelpersTest, SafeIdentifier) {
  struct Case {
    std::string text;
    bool safe;
  };
  const Case cases[] = {
      {"a", true},
      {"Hotel_01-x", true},
      {Repeat('z', 128), true},
      {Repeat('z', 129), false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"a.b", false},
      {"..", false},
      {"a%2Fb", false},
      {"h\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsSafeIdentifier(c.text), c.safe);
  }
}

TEST(KavelHelpersTest, HTTPErrorIsFoundThroughWrapping) {
  const core::Error err =
      core::WrapPrefix("resolve: ", core::Join(core::Error::New("other"), MakeHTTPError(404)));
  const HTTPError* http = core::As<HTTPError>(err);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Status, 404);
  EXPECT_EQ(MakeHTTPError(409).Message(), "KAVEL request rejected");
}

TEST_F(KavelClientTest, CheckIdentityAgainstTheModel) {
  EXPECT_TRUE(client_->CheckIdentity(ctx_, identity_).ok());

  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kMe);
}

// Answers the client used keep their connection for the next call, across every call; one it
// refused closes it, since the answer the call asked for may still be on its way.
TEST_F(KavelClientTest, OnlyUsedAnswersKeepTheirConnection) {
  auto connections = [&] {
    std::vector<std::size_t> out;
    for (const auto& r : fake_->Requests()) out.push_back(r.connection);
    return out;
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client_->CheckIdentity(ctx_, identity_).ok());
    ASSERT_TRUE(client_->ResolveBinding(ctx_, identity_, "xiaodu", "cuid-1"));
    ASSERT_TRUE(client_->VoiceOutbound(ctx_, identity_, "xiaodu", "h1", "d1"));
    ASSERT_TRUE(client_->VoiceCatalog(ctx_, identity_, "h1", "d1", "xiaodu", "cuid-1"));
  }
  EXPECT_EQ(connections(), std::vector<std::size_t>(8, 1u));

  fake_->ClearRequests();
  AnswerWith(Endpoint::kResolveBinding, R"({"data":{"provider":"tmall"}})");
  EXPECT_FALSE(client_->ResolveBinding(ctx_, identity_, "xiaodu", "cuid-1"));
  fake_->ClearFaults();
  ASSERT_TRUE(client_->ResolveBinding(ctx_, identity_, "xiaodu", "cuid-1"));
  EXPECT_EQ(connections(), (std::vector<std::size_t>{1u, 2u}));
}

TEST_F(KavelClientTest, SendsExactlyTheServiceHeaders) {
  ASSERT_TRUE(client_->CheckIdentity(ctx_, identity_).ok());
  ASSERT_TRUE(client_->VoiceControl(ctx_, identity_, "h1", "d1", Control()));

  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto names = [](const testsupport::RecordedRequest& r) {
    std::set<std::string> out;
    for (const auto& h : r.headers) {
      std::string name = h.name;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out.insert(name);
    }
    return out;
  };
  const auto& get = requests[0];
  EXPECT_EQ(get.HeaderValue("Authorization"), "Bearer " + fake_->Token());
  EXPECT_EQ(get.HeaderValue("X-TESK-Source"), fake_->Source());
  EXPECT_EQ(names(get), (std::set<std::string>{"authorization", "host", "x-tesk-source"}));

  const auto& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(names(post), (std::set<std::string>{"authorization", "content-length", "content-type",
                                                "host", "x-tesk-source"}));
}

TEST_F(KavelClientTest, StatusMapping) {
  const std::string identity_body =
      R"({"data":{"authorization":{"principal_type":"api_client","app_code":")" + fake_->Source() +
      R"("},"user":{"id":"u1"}}})";
  struct Case {
    int status;
    Want want;
  };
  const Case cases[] = {
      {200, kOK},           {202, kOK},           {201, Rejected(201)}, {204, Rejected(204)},
      {302, Rejected(302)}, {400, Rejected(400)}, {401, Rejected(401)}, {403, Rejected(403)},
      {404, Rejected(404)}, {409, Rejected(409)}, {429, Rejected(429)}, {499, Rejected(499)},
      {408, kUnknown},      {500, kUnknown},      {503, kUnknown},      {504, kUnknown},
      {599, kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Every answer carries a valid identity, so only the status decides. 204 may not
    // carry a body at all.
    fake_->SetFault(Endpoint::kMe,
                    Fault{.status = c.status, .body = c.status == 204 ? "" : identity_body});
    ExpectOutcome(client_->CheckIdentity(ctx_, identity_), c.want);
  }
}

TEST_F(KavelClientTest, RedirectIsTheFinalAnswer) {
  testsupport::Answer redirect = testsupport::Answer::Text(302, "");
  redirect.headers.push_back({"Location", fake_->BaseURL() + "/elsewhere"});
  fake_->server().On("GET", std::string(kMe), redirect);

  ExpectOutcome(client_->CheckIdentity(ctx_, identity_), Rejected(302));
  EXPECT_EQ(fake_->RequestCount(), 1u);
}

TEST_F(KavelClientTest, TransportFailuresAreUnknown) {
  // A port nothing listens on any more.
  std::string closed_url;
  {
    auto gone = testsupport::FakeServer::Start();
    ASSERT_TRUE(gone);
    closed_url = gone->BaseURL();
  }
  auto closed = Client::New(closed_url);
  ASSERT_TRUE(closed);
  ExpectOutcome(closed->CheckIdentity(ctx_, identity_), kUnknown);

  struct Case {
    std::string name;
    Fault fault;
  };
  const Case cases[] = {
      {"cut before the answer", Fault{.cut = true}},
      {"answer over 1 MiB", Fault{.body_size = 1'048'577}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetFault(Endpoint::kMe, c.fault);
    ExpectOutcome(client_->CheckIdentity(ctx_, identity_), kUnknown);
  }
}

TEST_F(KavelClientTest, EndedContextIsUnknownNotTheContextError) {
  fake_->SetFault(Endpoint::kMe, Fault{.delay = 3s});
  auto timed = core::Context::WithTimeout(ctx_, 100ms);
  core::Error err = client_->CheckIdentity(timed.ctx, identity_);
  ExpectOutcome(err, kUnknown);
  EXPECT_THAT(err, ::testing::Not(testsupport::IsError(core::DeadlineExceeded)));

  auto cancelled = core::Context::WithCancel(ctx_);
  cancelled.cancel();
  err = client_->CheckIdentity(cancelled.ctx, identity_);
  ExpectOutcome(err, kUnknown);
  EXPECT_THAT(err, ::testing::Not(testsupport::IsError(core::Canceled)));
}

TEST_F(KavelClientTest, IdentityLimits) {
  struct Case {
    std::string name;
    Identity identity;
    bool sent;
  };
  const std::string source = fake_->Source();
  const Case cases[] = {
      {"token of 16384 bytes", {Repeat('t', 16'384), source}, true},
      {"token of 16385 bytes", {Repeat('t', 16'385), source}, false},
      {"empty token", {"", source}, false},
      {"token with line feed", {"abc\ndef", source}, false},
      {"token with carriage return", {"abc\rdef", source}, false},
      {"token with NUL", {std::string("abc\0def", 7), source}, false},
      {"source of 128 bytes", {"tok", Repeat('s', 128)}, true},
      {"source of 129 bytes", {"tok", Repeat('s', 129)}, false},
      {"empty source", {"tok", ""}, false},
      {"source with line feed", {"tok", "kavel\napi"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearRequests();
    const core::Error err = client_->CheckIdentity(ctx_, c.identity);
    if (c.sent) {
      // The fake knows other credentials, so it refuses them: what matters is that they
      // went out unchanged.
      ExpectOutcome(err, Rejected(401));
      const auto requests = fake_->Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].HeaderValue("Authorization"), "Bearer " + c.identity.Token);
      EXPECT_EQ(requests[0].HeaderValue("X-TESK-Source"), c.identity.Source);
    } else {
      ExpectOutcome(err, kInvalid);
      EXPECT_EQ(fake_->RequestCount(), 0u);
    }
  }
}

TEST_F(KavelClientTest, WrongSourceIsRefusedByTheBackend) {
  ExpectOutcome(client_->CheckIdentity(ctx_, {fake_->Token(), "another-app"}), Rejected(403));
}

TEST_F(KavelClientTest, IdentityAnswerVariants) {
  const std::string s = fake_->Source();
  struct Case {
    std::string name;
    std::string body;
    Want want;
  };
  const Case cases[] = {
      {"minimal",
       R"({"data":{"authorization":{"principal_type":"api_client","app_code":")" + s +
           R"("},"user":{"id":"u"}}})",
       kOK},
      {"extra members everywhere",
       R"({"meta":1,"data":{"x":[1],"authorization":{"principal_type":"api_client","app_code":")" +
           s + R"(","scopes":["a"]},"user":{"id":"u","name":"svc"}}})",
       kOK},
      {"escaped app code equal to the source",
       R"({"data":{"authorization":{"principal_type":"api_client","app_code":"\u006b)" +
           s.substr(1) + R"("},"user":{"id":"u"}}})",
       kOK},
      {"white space around",
       " \n{\"data\":{\"authorization\":{\"principal_type\":\"api_client\",\"app_code\":\"" + s +
           "\"},\"user\":{\"id\":\"u\"}}}\n\n",
       kOK},
      {"principal type user",
       R"({"data":{"authorization":{"principal_type":"user","app_code":")" + s +
           R"("},"user":{"id":"u"}}})",
       kUnknown},
      {"app code differing in case",
       R"({"data":{"authorization":{"principal_type":"api_client","app_code":"KAVEL-API-TEST"},"user":{"id":"u"}}})",
       kUnknown},
      {"member name app_code in capitals",
       R"({"data":{"authorization":{"principal_type":"api_client","APP_CODE":")" + s +
           R"("},"user":{"id":"u"}}})",
       kUnknown},
      {"Data and data side by side",
       R"({"Data":{},"data":{"authorization":{"principal_type":"api_client","app_code":")" + s +
           R"("},"user":{"id":"u"}}})",
       kUnknown},
      {"only Data",
       R"({"Data":{"authorization":{"principal_type":"api_client","app_code":")" + s +
           R"("},"user":{"id":"u"}}})",
       kUnknown},
      {"empty user id",
       R"({"data":{"authorization":{"principal_type":"api_client","app_code":")" + s +
           R"("},"user":{"id":""}}})",
       kUnknown},
      {"numeric user id",
       R"({"data":{"authorization":{"principal_type":"api_client","app_code":")" + s +
           R"("},"user":{"id":7}}})",
       kUnknown},
      {"no user",
       R"({"data":{"authorization":{"principal_type":"api_client","app_code":")" + s + R"("}}})",
       kUnknown},
      {"null authorization", R"({"data":{"authorization":null,"user":{"id":"u"}}})", kUnknown},
      {"data is an array", R"({"data":[]})", kUnknown},
      {"top-level array", R"([{"data":{}}])", kUnknown},
      {"two objects",
       R"({"data":{"authorization":{"principal_type":"api_client","app_code":")" + s +
           R"("},"user":{"id":"u"}}}{})",
       kUnknown},
      {"not JSON", "<html>ok</html>", kUnknown},
      {"empty", "", kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(Endpoint::kMe, c.body);
    ExpectOutcome(client_->CheckIdentity(ctx_, identity_), c.want);
  }
}

TEST_F(KavelClientTest, ResolveBindingFromTheModel) {
  fake_->AddBinding({.provider = "tmall",
                     .cuid = " h1&room 7=x",
                     .hotel_id = "h1",
                     .room_id = "r7",
                     .device_id = "d1",
                     .deployment_id = "dep2",
                     .comm_type = "udp"});
  auto binding = client_->ResolveBinding(ctx_, identity_, "tmall", " h1&room 7=x");
  ASSERT_TRUE(binding) << binding.error().Message();
  EXPECT_EQ(binding->Provider, "tmall");
  EXPECT_EQ(binding->HotelID, "h1");
  EXPECT_EQ(binding->RoomID, "r7");
  EXPECT_EQ(binding->DeviceID, "d1");
  EXPECT_EQ(binding->DeploymentID, "dep2");
  EXPECT_EQ(binding->CommType, "udp");
  EXPECT_EQ(binding->CUIDValue, " h1&room 7=x");
  EXPECT_EQ(binding->SkillID, "");

  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Sorted names, form-encoded, the CUID untrimmed.
  EXPECT_EQ(requests[0].target,
            "/api/external/v1/voice/bindings/resolve?cuid=+h1%26room+7%3Dx&provider=tmall");

  ExpectOutcome(client_->ResolveBinding(ctx_, identity_, "xiaodu", "unbound").error(),
                Rejected(404));
}

TEST_F(KavelClientTest, ResolveBindingArguments) {
  struct Case {
    std::string name;
    std::string provider;
    std::string cuid;
    bool sent;
  };
  const Case cases[] = {
      {"xiaomi", "xiaomi", "c", true},
      {"hiwei", "hiwei", "c", true},
      {"huawei", "huawei", "c", true},
      {"tcl", "tcl", "c", true},
      {"tmall", "tmall", "c", true},
      {"xiaodu", "xiaodu", "c", true},
      {"tcl-x2bos", "tcl-x2bos", "c", false},
      {"Xiaodu", "Xiaodu", "c", false},
      {"empty provider", "", "c", false},
      {"CUID of 1024 bytes", "xiaodu", Repeat('c', 1024), true},
      {"CUID of 1025 bytes", "xiaodu", Repeat('c', 1025), false},
      {"CUID with line feed", "xiaodu", "c\nd", false},
      {"CUID with carriage return", "xiaodu", "c\rd", false},
      {"CUID with NUL", "xiaodu", std::string("c\0d", 3), false},
      {"blank CUID", "xiaodu", " \t ", false},
      {"CUID of no-break spaces", "xiaodu", "\xC2\xA0\xE3\x80\x80", false},
      {"empty CUID", "xiaodu", "", false},
      {"CUID with leading space", "xiaodu", " c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearRequests();
    auto binding = client_->ResolveBinding(ctx_, identity_, c.provider, c.cuid);
    if (c.sent) {
      ExpectOutcome(binding.error(), Rejected(404));  // nothing bound in the model
      ASSERT_EQ(fake_->RequestCount(), 1u);
    } else {
      ExpectOutcome(binding.error(), kInvalid);
      EXPECT_EQ(fake_->RequestCount(), 0u);
    }
  }
}

TEST_F(KavelClientTest, ResolveBindingAnswerVariants) {
  const std::string good = R"("provider":"xiaodu","hotel_id":"h1","room_id":"r1","device_id":"d1",)"
                           R"("deployment_id":"dep1","comm_type":"mqtt","cuid_value":"cuid-1")";
  struct Case {
    std::string name;
    std::string body;
    Want want;
    std::string hotel_id;  // expected when accepted
  };
  const Case cases[] = {
      {"plain", R"({"data":{)" + good + R"(,"skill_id":"s"}})", kOK, "h1"},
      {"extra members at both levels",
       R"({"request_id":"x","data":{)" + good + R"(,"extra":{"deep":[1,2]}}})", kOK, "h1"},
      {"member names in capitals",
       R"({"DATA":{"PROVIDER":"xiaodu","HOTEL_ID":"h2","room_id":"r1","device_id":"d1",)"
       R"("deployment_id":"dep1","comm_type":"mqtt","cuid_value":"c"}})",
       kOK, "h2"},
      {"a later duplicate wins", R"({"data":{)" + good + R"(,"hotel_id":"h9"}})", kOK, "h9"},
      {"udp", R"({"data":{)" + good + R"(,"comm_type":"udp"}})", kOK, "h1"},
      {"comm type MQTT", R"({"data":{)" + good + R"(,"comm_type":"MQTT"}})", kUnknown, ""},
      {"comm type tcp", R"({"data":{)" + good + R"(,"comm_type":"tcp"}})", kUnknown, ""},
      {"another provider", R"({"data":{)" + good + R"(,"provider":"tcl"}})", kUnknown, ""},
      {"hotel id of 129 characters",
       R"({"data":{)" + good + R"(,"hotel_id":")" + Repeat('h', 129) + R"("}})", kUnknown, ""},
      {"hotel id of 128 characters",
       R"({"data":{)" + good + R"(,"hotel_id":")" + Repeat('h', 128) + R"("}})", kOK,
       Repeat('h', 128)},
      {"hotel id with a slash", R"({"data":{)" + good + R"(,"hotel_id":"h/1"}})", kUnknown, ""},
      {"room id with a dot", R"({"data":{)" + good + R"(,"room_id":".."}})", kUnknown, ""},
      {"empty deployment", R"({"data":{)" + good + R"(,"deployment_id":""}})", kUnknown, ""},
      {"device id with a space", R"({"data":{)" + good + R"(,"device_id":"d 1"}})", kUnknown, ""},
      {"blank CUID value", R"({"data":{)" + good + R"(,"cuid_value":"  "}})", kUnknown, ""},
      {"hotel id as a number", R"({"data":{)" + good + R"(,"hotel_id":1}})", kUnknown, ""},
      {"null data", R"({"data":null})", kUnknown, ""},
      {"no data", R"({})", kUnknown, ""},
      {"data as text", R"({"data":"x"})", kUnknown, ""},
      {"trailing text", R"({"data":{)" + good + R"(}} x)", kUnknown, ""},
      {"broken JSON", R"({"data":{)" + good, kUnknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(Endpoint::kResolveBinding, c.body);
    auto binding = client_->ResolveBinding(ctx_, identity_, "xiaodu", "cuid-1");
    ExpectOutcome(binding.error(), c.want);
    if (binding) {
      EXPECT_EQ(binding->HotelID, c.hotel_id);
    }
  }
}

TEST_F(KavelClientTest, ResolveBindingAnswerIsBoundOnlyByTheExchangeCap) {
  const std::string head =
      R"({"data":{"provider":"xiaodu","hotel_id":"h1","room_id":"r1","device_id":"d1",)"
      R"("deployment_id":"dep1","comm_type":"mqtt","cuid_value":"c"},"pad":")";
  const std::string exact = head + Repeat('p', 1'048'576 - head.size() - 2) + "\"}";
  ASSERT_EQ(exact.size(), 1'048'576u);
  AnswerWith(Endpoint::kResolveBinding, exact);
  EXPECT_TRUE(client_->ResolveBinding(ctx_, identity_, "xiaodu", "c"));

  AnswerWith(Endpoint::kResolveBinding, head + Repeat('p', 1'048'577 - head.size() - 2) + "\"}");
  ExpectOutcome(client_->ResolveBinding(ctx_, identity_, "xiaodu", "c").error(), kUnknown);
}

TEST_F(KavelClientTest, VoiceOutboundFromTheModel) {
  auto target = client_->VoiceOutbound(ctx_, identity_, "xiaodu", "h1", "d1");
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->Provider, "xiaodu");
  EXPECT_EQ(target->HotelID, "h1");
  EXPECT_EQ(target->DeviceID, "d1");
  EXPECT_EQ(target->RoomID, "r1");
  EXPECT_EQ(target->DeploymentID, "dep1");
  EXPECT_EQ(target->Protocol, "mqtt");
  EXPECT_EQ(target->SkillID, "skill-1");
  EXPECT_EQ(target->CUIDs, (std::vector<std::string>{"cuid-1", "cuid-2"}));
  EXPECT_FALSE(target->BindingFingerprint.empty());

  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/api/external/v1/voice/hotels/h1/devices/d1/outbound-target?provider=xiaodu");

  // The caller branches on these statuses.
  ExpectOutcome(client_->VoiceOutbound(ctx_, identity_, "tmall", "h1", "d1").error(),
                Rejected(404));
  fake_->AddBinding({.provider = "xiaodu",
                     .cuid = "cuid-3",
                     .hotel_id = "h1",
                     .room_id = "r1",
                     .device_id = "d1",
                     .deployment_id = "dep-other"});
  ExpectOutcome(client_->VoiceOutbound(ctx_, identity_, "xiaodu", "h1", "d1").error(),
                Rejected(409));
}

TEST_F(KavelClientTest, VoiceOutboundArguments) {
  struct Case {
    std::string name;
    std::string provider;
    std::string hotel_id;
    std::string device_id;
  };
  const Case cases[] = {
      {"huawei", "huawei", "h1", "d1"},
      {"tcl-x2bos", "tcl-x2bos", "h1", "d1"},
      {"Tmall", "Tmall", "h1", "d1"},
      {"hotel with a slash", "xiaodu", "h1/../x", "d1"},
      {"hotel of 129 characters", "xiaodu", Repeat('h', 129), "d1"},
      {"empty device", "xiaodu", "h1", ""},
      {"device with a query", "xiaodu", "h1", "d1?provider=tcl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = client_->VoiceOutbound(ctx_, identity_, c.provider, c.hotel_id, c.device_id);
    ExpectOutcome(target.error(), kInvalid);
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(KavelClientTest, VoiceOutboundAnswerVariants) {
  auto cuids = [](std::size_t n) {
    Value list = Value::MakeArray();
    for (std::size_t i = 0; i < n; ++i) list.Push("cuid-" + std::to_string(i));
    return list;
  };
  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
    Want want;
  };
  const Case cases[] = {
      {"32 CUIDs", [&](Value& d) { testsupport::SetMember(d, "cuids", cuids(32)); }, kOK},
      {"33 CUIDs", [&](Value& d) { testsupport::SetMember(d, "cuids", cuids(33)); }, kUnknown},
      {"no CUIDs", [&](Value& d) { testsupport::SetMember(d, "cuids", cuids(0)); }, kUnknown},
      {"null CUIDs", [](Value& d) { testsupport::SetMember(d, "cuids", nullptr); }, kUnknown},
      {"empty skill id", [](Value& d) { testsupport::SetMember(d, "skill_id", ""); }, kOK},
      {"extra member in data", [](Value& d) { d.Add("priority", 1); }, kUnknown},
      {"protocol udp", [](Value& d) { testsupport::SetMember(d, "protocol", "udp"); }, kUnknown},
      {"another provider", [](Value& d) { testsupport::SetMember(d, "provider", "tcl"); },
       kUnknown},
      {"another hotel", [](Value& d) { testsupport::SetMember(d, "hotel_id", "H1"); }, kUnknown},
      {"another device", [](Value& d) { testsupport::SetMember(d, "device_id", "d2"); }, kUnknown},
      {"no device", [](Value& d) { testsupport::RemoveMember(d, "device_id"); }, kUnknown},
      {"CUIDs as text", [](Value& d) { testsupport::SetMember(d, "cuids", "cuid-1"); }, kUnknown},
      {"names in other case",
       [](Value& d) {
         testsupport::RemoveMember(d, "protocol");
         d.Add("Protocol", "mqtt");
       },
       kOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetFault(Endpoint::kOutboundTarget, Fault{.edit = c.edit});
    ExpectOutcome(client_->VoiceOutbound(ctx_, identity_, "xiaodu", "h1", "d1").error(), c.want);
  }

  // Undeclared members outside "data" refuse the answer too.
  AnswerWith(Endpoint::kOutboundTarget,
             R"({"data":{"provider":"xiaodu","hotel_id":"h1","device_id":"d1","protocol":"mqtt",)"
             R"("cuids":["c"]},"trace":"t"})");
  ExpectOutcome(client_->VoiceOutbound(ctx_, identity_, "xiaodu", "h1", "d1").error(), kUnknown);
}

TEST_F(KavelClientTest, VoiceCatalogFromTheModel) {
  auto catalog = client_->VoiceCatalog(ctx_, identity_, "h1", "d1", "tcl-x2bos", "cuid-1");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_EQ(catalog->HotelID, "h1");
  EXPECT_EQ(catalog->DeviceID, "d1");
  EXPECT_EQ(catalog->Protocol, "mqtt");
  EXPECT_TRUE(catalog->Allowed);
  ASSERT_EQ(catalog->Devices.size(), 2u);
  EXPECT_EQ(catalog->Devices[0].ID, "l1");
  EXPECT_EQ(catalog->Devices[0].Capabilities, (std::vector<std::string>{"power", "brightness"}));
  EXPECT_FALSE(catalog->Devices[0].Power.has_value());
  ASSERT_TRUE(catalog->Devices[1].Power.has_value());
  EXPECT_EQ(catalog->Devices[1].Power->Status, "unavailable");

  struct Case {
    std::optional<std::string_view> cuid;
    std::string query;
  };
  const Case queries[] = {
      {"cuid-1", "cuid=cuid-1&provider=tcl-x2bos"},
      {std::nullopt, "provider=tcl-x2bos"},
      {"", "cuid=&provider=tcl-x2bos"},
      {"a b&c", "cuid=a+b%26c&provider=tcl-x2bos"},
  };
  for (const Case& c : queries) {
    SCOPED_TRACE(c.query);
    fake_->ClearRequests();
    ASSERT_TRUE(client_->VoiceCatalog(ctx_, identity_, "h1", "d1", "tcl-x2bos", c.cuid));
    const auto requests = fake_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/external/v1/voice/hotels/h1/devices/d1/catalog?" + c.query);
  }
}

TEST_F(KavelClientTest, VoiceCatalogArguments) {
  struct Case {
    std::string name;
    std::string hotel_id;
    std::string device_id;
    std::string provider;
    bool sent;
  };
  const Case cases[] = {
      {"tcl-x2bos", "h1", "d1", "tcl-x2bos", true},
      {"tmall", "h1", "d1", "tmall", true},
      {"tcl", "h1", "d1", "tcl", true},
      {"xiaodu", "h1", "d1", "xiaodu", true},
      {"huawei", "h1", "d1", "huawei", false},
      {"xiaomi", "h1", "d1", "xiaomi", false},
      {"hotel with a slash", "h/1", "d1", "tmall", false},
      {"device of 129 characters", "h1", Repeat('d', 129), "tmall", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearRequests();
    auto catalog = client_->VoiceCatalog(ctx_, identity_, c.hotel_id, c.device_id, c.provider);
    ExpectOutcome(catalog.error(), c.sent ? kOK : kInvalid);
    EXPECT_EQ(fake_->RequestCount(), c.sent ? 1u : 0u);
  }
}

TEST_F(KavelClientTest, VoiceCatalogDeviceLimit) {
  for (std::size_t n : {2048u, 2049u}) {
    SCOPED_TRACE(n);
    kavelfake::ControlUnit unit{.hotel_id = "big", .device_id = "unit"};
    for (std::size_t i = 0; i < n; ++i) {
      unit.devices.push_back({.id = "dev-" + std::to_string(i),
                              .name = "Device " + std::to_string(i),
                              .power = kavelfake::Power{"known", i % 2 == 0}});
    }
    fake_->AddUnit(std::move(unit));
    auto catalog = client_->VoiceCatalog(ctx_, identity_, "big", "unit", "tmall");
    ExpectOutcome(catalog.error(), n <= 2048 ? kOK : kUnknown);
    if (catalog) {
      EXPECT_EQ(catalog->Devices.size(), n);
    }
  }
}

TEST_F(KavelClientTest, VoiceCatalogAnswerVariants) {
  auto devices = [](std::string json) {
    return [json](Value& d) { testsupport::SetMember(d, "devices", Json(json)); };
  };
  auto set = [](std::string name, Value v) {
    return [name, v](Value& d) { testsupport::SetMember(d, name, v); };
  };
  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
    Want want;
  };
  const Case cases[] = {
      {"no devices", devices("[]"), kOK},
      {"null devices", set("devices", nullptr), kUnknown},
      {"devices missing", [](Value& d) { testsupport::RemoveMember(d, "devices"); }, kUnknown},
      {"not allowed", set("allowed", false), kUnknown},
      {"allowed missing", [](Value& d) { testsupport::RemoveMember(d, "allowed"); }, kUnknown},
      {"udp", set("protocol", "udp"), kOK},
      {"protocol MQTT", set("protocol", "MQTT"), kUnknown},
      {"another hotel", set("hotel_id", "h2"), kUnknown},
      {"another device", set("device_id", "D1"), kUnknown},
      {"extra member in data", set("version", 3), kUnknown},
      {"ids differing only in case",
       devices(R"([{"id":"lamp","name":"a"},{"id":"LAMP","name":"b"}])"), kOK},
      {"same id twice", devices(R"([{"id":"lamp","name":"a"},{"id":"lamp","name":"b"}])"),
       kUnknown},
      {"empty id", devices(R"([{"id":"","name":"a"}])"), kUnknown},
      {"empty name", devices(R"([{"id":"x","name":""}])"), kUnknown},
      {"extra member in a device", devices(R"([{"id":"x","name":"a","color":"red"}])"), kUnknown},
      {"power known with value",
       devices(R"([{"id":"x","name":"a","power":{"status":"known","value":false}}])"), kOK},
      {"power known without value",
       devices(R"([{"id":"x","name":"a","power":{"status":"known"}}])"), kUnknown},
      {"power known with null value",
       devices(R"([{"id":"x","name":"a","power":{"status":"known","value":null}}])"), kUnknown},
      {"power unknown with value",
       devices(R"([{"id":"x","name":"a","power":{"status":"unknown","value":false}}])"), kUnknown},
      {"power unknown", devices(R"([{"id":"x","name":"a","power":{"status":"unknown"}}])"), kOK},
      {"power unavailable", devices(R"([{"id":"x","name":"a","power":{"status":"unavailable"}}])"),
       kOK},
      {"power off", devices(R"([{"id":"x","name":"a","power":{"status":"off"}}])"), kUnknown},
      {"power null", devices(R"([{"id":"x","name":"a","power":null}])"), kOK},
      {"power value as text",
       devices(R"([{"id":"x","name":"a","power":{"status":"known","value":"on"}}])"), kUnknown},
      {"reachable as number", devices(R"([{"id":"x","name":"a","reachable":1}])"), kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetFault(Endpoint::kCatalog, Fault{.edit = c.edit});
    auto catalog = client_->VoiceCatalog(ctx_, identity_, "h1", "d1", "xiaodu", "cuid-1");
    ExpectOutcome(catalog.error(), c.want);
  }

  AnswerWith(Endpoint::kCatalog,
             R"({"data":{"hotel_id":"h1","device_id":"d1","protocol":"mqtt","allowed":true,)"
             R"("devices":[]},"data":{}})");
  ExpectOutcome(client_->VoiceCatalog(ctx_, identity_, "h1", "d1", "xiaodu").error(), kUnknown);
}

TEST_F(KavelClientTest, VoiceControlBodyBytes) {
  VoiceControlRequest control{
      .CUID = "c<1>&",
      .Provider = "tcl-x2bos",
      .Changes = {{.Target = {.ID = "l1"}, .Property = "brightness", .Value = 0.5},
                  {.Target = {.Kind = "air", .Mode = "m", .ModeType = "t", .ModeName = "n"},
                   .Property = "temperature",
                   .Value = 26,
                   .Relative = true,
                   .PowerOn = true},
                  {.Target = {}, .Property = "fan", .Value = 1e21},
                  {.Target = {.ID = "x"}, .Property = "stop", .Value = -1e-7}},
      .Key = "key-0001",
  };
  ASSERT_TRUE(client_->VoiceControl(ctx_, identity_, "h1", "d1", control));

  const auto requests = fake_->Requests(Endpoint::kControls);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/external/v1/voice/hotels/h1/devices/d1/controls");
  EXPECT_EQ(
      requests[0].body,
      R"({"cuid":"c\u003c1\u003e\u0026","provider":"tcl-x2bos","changes":[)"
      R"({"target":{"id":"l1"},"property":"brightness","value":0.5,"relative":false,"power_on":false},)"
      R"({"target":{"kind":"air","mode":"m","mode_type":"t","mode_name":"n"},"property":"temperature","value":26,"relative":true,"power_on":true},)"
      R"({"target":{},"property":"fan","value":1e+21,"relative":false,"power_on":false},)"
      R"({"target":{"id":"x"},"property":"stop","value":-1e-7,"relative":false,"power_on":false}],)"
      R"("idempotency_key":"key-0001"})");

  // An empty CUID is left out.
  fake_->ClearRequests();
  control.CUID.clear();
  control.Changes.resize(1);
  ASSERT_TRUE(client_->VoiceControl(ctx_, identity_, "h1", "d1", control));
  EXPECT_EQ(fake_->Requests()[0].body,
            R"({"provider":"tcl-x2bos","changes":[{"target":{"id":"l1"},"property":"brightness",)"
            R"("value":0.5,"relative":false,"power_on":false}],"idempotency_key":"key-0001"})");
}

TEST_F(KavelClientTest, VoiceControlArguments) {
  auto with = [](std::function<void(VoiceControlRequest&)> change) {
    VoiceControlRequest c = Control();
    change(c);
    return c;
  };
  auto many = [](std::size_t n) {
    return [n](VoiceControlRequest& c) { c.Changes.assign(n, c.Changes.front()); };
  };
  const std::string long_text(1024, 's');
  struct Case {
    std::string name;
    VoiceControlRequest control;
    bool sent;
    std::string hotel_id = "h1";
  };
  const Case cases[] = {
      {"plain", Control(), true},
      {"key of 7 bytes", with([](auto& c) { c.Key = "key-001"; }), false},
      {"key of 8 bytes", with([](auto& c) { c.Key = "key-0001"; }), true},
      {"key of 128 bytes", with([](auto& c) { c.Key = std::string(128, 'k'); }), true},
      {"key of 129 bytes", with([](auto& c) { c.Key = std::string(129, 'k'); }), false},
      {"key with a space", with([](auto& c) { c.Key = "key 00001"; }), false},
      {"no changes", with(many(0)), false},
      {"256 changes", with(many(256)), true},
      {"257 changes", with(many(257)), false},
      {"property color", with([](auto& c) { c.Changes[0].Property = "color"; }), false},
      {"property Power", with([](auto& c) { c.Changes[0].Property = "Power"; }), false},
      {"NaN", with([](auto& c) { c.Changes[0].Value = std::nan(""); }), false},
      {"infinity",
       with([](auto& c) { c.Changes[0].Value = std::numeric_limits<double>::infinity(); }), false},
      {"largest double",
       with([](auto& c) { c.Changes[0].Value = std::numeric_limits<double>::max(); }), true},
      {"selector of 1024 bytes", with([&](auto& c) { c.Changes[0].Target.ModeName = long_text; }),
       true},
      {"selector of 1025 bytes", with([&](auto& c) { c.Changes[0].Target.Mode = long_text + "s"; }),
       false},
      {"selector with a line feed", with([](auto& c) { c.Changes[0].Target.Kind = "a\nb"; }),
       false},
      {"selector with NUL",
       with([](auto& c) { c.Changes[0].Target.ModeType = std::string("a\0b", 3); }), false},
      {"provider huawei", with([](auto& c) { c.Provider = "huawei"; }), false},
      {"provider tcl-x2bos", with([](auto& c) { c.Provider = "tcl-x2bos"; }), true},
      {"CUID with a line break is not checked", with([](auto& c) { c.CUID = "a\nb"; }), true},
      {"CUID in Chinese", with([](auto& c) { c.CUID = "\xE9\x9F\xB3\xE7\xAE\xB1-1"; }), true},
      {"CUID not UTF-8", with([](auto& c) { c.CUID = "cuid-\xFF"; }), false},
      {"CUID truncated UTF-8", with([](auto& c) { c.CUID = "cuid-\xE9\x9F"; }), false},
      {"selector in Chinese",
       with([](auto& c) { c.Changes[0].Target.ModeName = "\xE7\x9D\xA1\xE7\x9C\xA0"; }), true},
      {"selector id not UTF-8", with([](auto& c) { c.Changes[0].Target.ID = "light-\xC0\xAF"; }),
       false},
      {"selector mode name not UTF-8",
       with([](auto& c) { c.Changes[0].Target.ModeName = "\xED\xA0\x80"; }), false},
      {"body over 64 KiB", with([&](auto& c) {
         c.Changes.assign(100, c.Changes.front());
         for (auto& ch : c.Changes) ch.Target.ID = long_text;
       }),
       false},
      {"hotel with a slash", Control(), false, "h1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearRequests();
    auto result = client_->VoiceControl(ctx_, identity_, c.hotel_id, "d1", c.control);
    ExpectOutcome(result.error(), c.sent ? kOK : kInvalid);
    EXPECT_EQ(fake_->RequestCount(), c.sent ? 1u : 0u);
  }
}

TEST_F(KavelClientTest, VoiceControlOutcomes) {
  using kavelfake::ControlReply;
  auto value = [](std::string json) {
    return [json](Value& d) { testsupport::SetMember(d, "value", Json(json)); };
  };
  struct Case {
    std::string name;
    ControlReply reply;
    std::function<void(Value&)> edit;
    std::size_t changes;
    Want want;
  };
  const Case cases[] = {
      {"sent", {.outcome = "sent"}, nullptr, 1, kOK},
      {"unknown", {.outcome = "unknown"}, nullptr, 1, kOK},
      {"accepted", {.outcome = "accepted"}, nullptr, 2, kOK},
      {"processing", {.outcome = "processing"}, nullptr, 1, kOK},
      {"rejected with a reason",
       {.outcome = "rejected", .error_code = "STATE_UNAVAILABLE"},
       nullptr,
       1,
       kOK},
      {"acknowledged", {.outcome = "acknowledged"}, nullptr, 2, kOK},
      {"acknowledged with a value",
       {.outcome = "acknowledged", .value = 26, .previous = 24},
       nullptr,
       1,
       kOK},
      {"acknowledged with a value for two changes",
       {.outcome = "acknowledged", .value = 26, .previous = 24},
       nullptr,
       2,
       kUnknown},
      {"acknowledged with an error code",
       {.outcome = "acknowledged", .error_code = "X"},
       nullptr,
       1,
       kUnknown},
      {"acknowledged with only a previous value",
       {.outcome = "acknowledged", .previous = 24},
       nullptr,
       1,
       kUnknown},
      {"acknowledged with a null inner value",
       {.outcome = "acknowledged"},
       value(R"({"value":null,"previous":2})"),
       1,
       kUnknown},
      {"acknowledged with a null value", {.outcome = "acknowledged"}, value("null"), 1, kOK},
      {"accepted with a value", {.outcome = "accepted", .value = 1}, nullptr, 1, kUnknown},
      {"rejected with a value", {.outcome = "rejected", .value = 1}, nullptr, 1, kUnknown},
      {"accepted with a null value", {.outcome = "accepted"}, value("null"), 1, kOK},
      {"unlisted outcome", {.outcome = "done"}, nullptr, 1, kUnknown},
      {"outcome in capitals", {.outcome = "ACCEPTED"}, nullptr, 1, kUnknown},
      {"request id with a space",
       {},
       [](Value& d) { testsupport::SetMember(d, "request_id", "req 1"); },
       1,
       kUnknown},
      {"no request id",
       {},
       [](Value& d) { testsupport::RemoveMember(d, "request_id"); },
       1,
       kUnknown},
      {"another hotel",
       {},
       [](Value& d) { testsupport::SetMember(d, "hotel_id", "h2"); },
       1,
       kUnknown},
      {"another device",
       {},
       [](Value& d) { testsupport::SetMember(d, "device_id", "d2"); },
       1,
       kUnknown},
      {"extra member", {}, [](Value& d) { d.Add("latency_ms", 3); }, 1, kUnknown},
      {"extra member in the value",
       {.outcome = "acknowledged", .value = 1},
       [](Value& d) { testsupport::SetMember(d, "value", Json(R"({"value":1,"unit":"c"})")); },
       1,
       kUnknown},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetControlResponder([&c](const kavelfake::ControlCall&) { return c.reply; });
    fake_->SetFault(Endpoint::kControls, Fault{.edit = c.edit});
    VoiceControlRequest control = Control(c.changes);
    control.Key = "key-round-" + std::to_string(round++);  // no replays between rows
    auto result = client_->VoiceControl(ctx_, identity_, "h1", "d1", control);
    ExpectOutcome(result.error(), c.want);
    if (!result) continue;
    EXPECT_EQ(result->Outcome, c.reply.outcome);
    EXPECT_EQ(result->ErrorCode, c.reply.error_code);
    EXPECT_EQ(result->HotelID, "h1");
    EXPECT_TRUE(IsSafeIdentifier(result->RequestID));
    if (c.reply.value) {
      ASSERT_TRUE(result->Value.has_value());
      EXPECT_EQ(result->Value->Value, c.reply.value);
      EXPECT_EQ(result->Value->Previous, c.reply.previous);
    }
  }
}

TEST_F(KavelClientTest, VoiceControlFailuresAfterSendingAreUnknown) {
  struct Case {
    std::string name;
    Fault fault;
    Want want;
  };
  const Case cases[] = {
      {"408", Fault{.status = 408}, kUnknown},
      {"502", Fault{.status = 502}, kUnknown},
      {"cut", Fault{.cut = true}, kUnknown},
      {"answer over 64 KiB",
       Fault{
           .edit =
               [](Value& d) { testsupport::SetMember(d, "error_code", std::string(65'536, 'e')); }},
       kUnknown},
      {"409", Fault{.status = 409}, Rejected(409)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearRequests();
    fake_->SetFault(Endpoint::kControls, c.fault);
    ExpectOutcome(client_->VoiceControl(ctx_, identity_, "h1", "d1", Control()).error(), c.want);
    // Sent exactly once: an unknown outcome is never retried here.
    EXPECT_EQ(fake_->RequestCount(), 1u);
  }
}

TEST_F(KavelClientTest, FakeReplaysARepeatedControl) {
  int asked = 0;
  fake_->SetControlResponder([&](const kavelfake::ControlCall& call) {
    ++asked;
    EXPECT_EQ(call.idempotency_key, "key-00001");
    EXPECT_EQ(call.provider, "xiaodu");
    return kavelfake::ControlReply{.outcome = "acknowledged", .value = 40, .previous = 10};
  });
  auto first = client_->VoiceControl(ctx_, identity_, "h1", "d1", Control());
  auto second = client_->VoiceControl(ctx_, identity_, "h1", "d1", Control());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(first->RequestID, second->RequestID);
  EXPECT_EQ(fake_->Controls().size(), 2u);

  ExpectOutcome(client_->VoiceControl(ctx_, identity_, "h1", "nope", Control()).error(),
                Rejected(404));
}

TEST(KavelTLSTest, SpeaksHTTPSToAnOriginItTrusts) {
  auto fake = kavelfake::Backend::Start({.tls = true});
  ASSERT_TRUE(fake) << fake.error().Message();
  ASSERT_TRUE((*fake)->BaseURL().starts_with("https://"));
  const Identity identity{(*fake)->Token(), (*fake)->Source()};
  const auto ctx = core::Context::Background();

  // Without the test authority the certificate is not trusted and nothing is proven.
  ::unsetenv("SSL_CERT_FILE");
  auto untrusting = Client::New((*fake)->BaseURL());
  ASSERT_TRUE(untrusting);
  ExpectOutcome(untrusting->CheckIdentity(ctx, identity), kUnknown);

  ::setenv("SSL_CERT_FILE", (*fake)->CAFile().c_str(), 1);
  auto client = Client::New((*fake)->BaseURL());
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->CheckIdentity(ctx, identity).ok());
}

TEST_F(KavelClientTest, ConcurrentCallsShareTheClient) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!client_->VoiceCatalog(ctx_, identity_, "h1", "d1", "xiaodu")) ++failures;
        if (client_->CheckIdentity(ctx_, identity_)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake_->RequestCount(), 160u);
}

}  // namespace
}  // namespace kavel::clients::kavel
