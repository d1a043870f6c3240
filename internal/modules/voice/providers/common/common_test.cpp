/*
 * Runs one set of connection tests against fakes of two platforms. The fixture starts a fresh fake
 * for each test and points a Connection at it, while the Platform interface hides how the two
 * differ in naming, paths and the form of a send. The tests plant faults or revoke tokens, make a
 * call, then compare the returned error with the requests the fake recorded. Tests that loop over
 * cases clear the recorded requests first, so that counts belong to one case.
 */
#include "internal/modules/voice/providers/common/common.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testsupport/providerfakes/client_fixture.h"
#include "internal/testsupport/providerfakes/origins.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"

namespace kavel::modules::voice::providers::common {
namespace {

using namespace std::chrono_literals;
namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;
namespace pf = testsupport::providerfakes;
using pf::Deliveries;
using pf::Fault;
using testsupport::RecordedRequest;

// One bearer-token platform as the shared code sees it: its fake, its naming, and one
// delivery of the simplest kind.
class Platform {
 public:
  // Needed because the fixture destroys the adapters through a pointer to this base.
  virtual ~Platform() = default;
  virtual std::string BaseURL() const = 0;
  virtual std::string AppID() const = 0;
  virtual std::string Secret() const = 0;
  // The name is qualified because this class hides common::Platform, the naming struct that
  // Connection::New takes.
  virtual const common::Platform& Naming() const = 0;
  virtual std::string_view CheckPath() const = 0;
  virtual void AddIotToken(std::string cuid, std::string bot, std::string token) = 0;
  virtual void SetTokenFault(Fault fault) = 0;
  virtual void SetCheckFault(Fault fault) = 0;
  virtual void SetSendFault(Fault fault) = 0;
  virtual void ClearFaults() = 0;
  virtual void ClearRequests() = 0;
  // The fake then refuses tokens it issued earlier, while the connection's cache still holds one;
  // this is how the tests bring about a 401.
  virtual void RevokeTokens() = 0;
  // A running count that ClearRequests does not reset.
  virtual std::size_t TokensIssued() const = 0;
  // Includes token requests, which CallRequests leaves out.
  virtual std::size_t RequestCount() const = 0;
  // Requests other than token requests.
  virtual std::vector<RecordedRequest> CallRequests() const = 0;
  // One delivery through the connection: accepted, rejected or unknown.
  virtual core::Error SendOne(const Connection& c, const core::Context& ctx,
                              const std::string& token, const std::string& cuid) const = 0;
};

// Turns an answer into the outcome of one send. A transport error, a status other than 200 or an
// unreadable verdict gives "unknown", because the platform may have acted on the request all the
// same. With a readable verdict, 0 is accepted and any other integer, such as 7, is rejected.
core::Error Judge(const httpx::DoResult& answer, const std::string& member) {
  if (answer.error || answer.status != 200) return ErrResultUnknown;
  const auto verdict = Verdict(answer.body, member);
  if (!verdict) return ErrResultUnknown;
  return *verdict == 0 ? core::Error() : ErrProviderRejected;
}

// Forwards to the parts both fakes offer under the same names. SetSendFault, Naming, CheckPath and
// SendOne stay with the derived classes, where the platforms differ.
template <class Fake>
class FakePlatform : public Platform {
 public:
  explicit FakePlatform(std::unique_ptr<Fake> fake) : fake_(std::move(fake)) {}
  std::string BaseURL() const override { return fake_->BaseURL(); }
  std::string AppID() const override { return fake_->options().app_id; }
  std::string Secret() const override { return fake_->options().secret; }
  void AddIotToken(std::string cuid, std::string bot, std::string token) override {
    fake_->AddIotToken(std::move(cuid), std::move(bot), std::move(token));
  }
  void SetTokenFault(Fault fault) override {
    fake_->SetFault(Fake::Endpoint::kToken, std::move(fault));
  }
  void SetCheckFault(Fault fault) override {
    fake_->SetFault(Fake::Endpoint::kCheckIotToken, std::move(fault));
  }
  void ClearFaults() override { fake_->ClearFaults(); }
  void ClearRequests() override { fake_->ClearRequests(); }
  void RevokeTokens() override { fake_->RevokeTokens(); }
  std::size_t TokensIssued() const override { return fake_->TokensIssued(); }
  std::size_t RequestCount() const override { return fake_->RequestCount(); }
  std::vector<RecordedRequest> CallRequests() const override {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_->Requests()) {
      // Token requests are told apart by path alone, so the result does not depend on whether the
      // token came from the cache.
      if (r.path != Fake::kTokenPath) out.push_back(std::move(r));
    }
    return out;
  }

 protected:
  // Protected so that the adapters can set a fault on their own send endpoint.
  std::unique_ptr<Fake> fake_;
};

// Uses one path for the check and the send; the method inside "paramJson" tells them apart. The
// verdict is read from "errno".
class Xiaodu final : public FakePlatform<pf::Xiaodu> {
 public:
  using FakePlatform::FakePlatform;
  const common::Platform& Naming() const override {
    // Static because a reference to it is returned and must outlive the call.
    static constexpr common::Platform kNaming{
        .token_path = pf::Xiaodu::kTokenPath, .grant = true, .source = "baidu", .version = "2.0"};
    return kNaming;
  }
  std::string_view CheckPath() const override { return pf::Xiaodu::kRestfulPath; }
  void SetSendFault(Fault fault) override {
    fake_->SetFault(pf::Xiaodu::Endpoint::kSend, std::move(fault));
  }
  core::Error SendOne(const Connection& c, const core::Context& ctx, const std::string& token,
                      const std::string& cuid) const override {
    httpx::Values form;
    form.Set("cuid", cuid);
    form.Set("paramJson", R"({"method":"reset"})");
    // Passing true lets a 401 during a send drop the token, which the delivery test relies on.
    return Judge(c.PostForm(ctx, pf::Xiaodu::kRestfulPath, token, std::move(form), true), "errno");
  }
};

// Sends JSON to a path of its own and reads the verdict from "status", so it covers Post without
// the form stamps, while its token check still goes through PostForm.
class TCL final : public FakePlatform<pf::TCL> {
 public:
  using FakePlatform::FakePlatform;
  const common::Platform& Naming() const override {
    static constexpr common::Platform kNaming{
        .token_path = pf::TCL::kTokenPath, .grant = false, .source = "tcl", .version = "1.0"};
    return kNaming;
  }
  std::string_view CheckPath() const override { return pf::TCL::kRestfulPath; }
  void SetSendFault(Fault fault) override {
    fake_->SetFault(pf::TCL::Endpoint::kSceneTrigger, std::move(fault));
  }
  core::Error SendOne(const Connection& c, const core::Context& ctx, const std::string& token,
                      const std::string& cuid) const override {
    // The nullptr is written as a JSON null, so "params" is present in the body but carries
    // nothing.
    const std::string body = jsonx::Marshal(jsonx::Object{
        {"botId", "skill-1"}, {"cuid", cuid}, {"params", nullptr}, {"sceneCode", "SIP"}});
    return Judge(c.Post(ctx, pf::TCL::kScenePath, token, kJSONType, body, true), "status");
  }
};

// Holds a function and not a running fake, because parameters are set up when the suite is
// registered, while each test needs a fake of its own.
struct PlatformParam {
  std::string name;
  std::function<std::unique_ptr<Platform>()> start;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const PlatformParam& param, std::ostream* os) { *os << param.name; }

// Reports a failed start with EXPECT and returns null, since the ASSERT macros cannot be used in a
// function that returns a value. SetUp then stops the test on the null.
template <class Adapter, class Fake>
std::unique_ptr<Platform> StartFake() {
  auto fake = Fake::Start();
  EXPECT_TRUE(fake) << fake.error().Message();
  if (!fake) return nullptr;
  return std::make_unique<Adapter>(std::move(fake).value());
}

class ConnectionTest : public ::testing::TestWithParam<PlatformParam> {
 protected:
  // Runs once before the first test of the suite, so the variable is in place before any client is
  // made. New takes only https origins, so the fakes' certificates must verify against the test
  // CA. The last argument, 1, replaces a value already set in the environment.
  static void SetUpTestSuite() {
    auto ca = testsupport::TestCA::Shared();
    ASSERT_TRUE(ca);
    setenv("SSL_CERT_FILE", (*ca)->CAFile().c_str(), 1);
  }

  // A new fake and a new connection for each test mean an empty token cache and a token count that
  // starts at zero. The fatal assertions keep a test body from running on a missing platform or
  // connection.
  void SetUp() override {
    platform_ = GetParam().start();
    ASSERT_NE(platform_, nullptr);
    auto made = NewConnection(platform_->BaseURL());
    ASSERT_TRUE(made) << made.error().Message();
    connection_.emplace(std::move(made).value());
  }

  // The origin and the limit can be varied while id, secret and naming stay valid, so a refusal is
  // due to the argument under test.
  core::Result<Connection> NewConnection(std::string_view origin,
                                         core::Duration call_deadline = 8s) const {
    return Connection::New(platform_->AppID(), platform_->Secret(), origin, call_deadline,
                           platform_->Naming());
  }

  // The background context has no deadline, which leaves the connection's own limit as the only
  // one.
  core::Error Check(std::string cuid, std::string bot, std::string token) const {
    return connection_->CheckIOTToken(core::Context::Background(), platform_->CheckPath(), cuid,
                                      bot, token);
  }

  // Takes the connection as an argument so that a test can use one with a shorter limit. The sends
  // go through that same connection, and so through its token cache.
  Report Deliver(const Connection& c, std::vector<std::string> cuids) const {
    return c.Deliver(
        core::Context::Background(), cuids,
        [&](const core::Context& ctx, const std::string& token, const std::string& cuid) {
          return platform_->SendOne(c, ctx, token, cuid);
        });
  }

  std::unique_ptr<Platform> platform_;
  // Optional because Connection has no default constructor and can only be filled once the fake's
  // URL is known. Declared after platform_, it is destroyed first, while the fake still exists.
  std::optional<Connection> connection_;
};

// Configuration checks the origin settings with the same table: a configured origin is
// never refused here.
TEST_P(ConnectionTest, NewTakesEveryOriginTheSharedTableAccepts) {
  for (const auto& c : pf::OriginCases()) {
    SCOPED_TRACE("origin=" + c.text);
    auto made = NewConnection(c.text);
    // Only acceptance is compared with the table, not the normalized origin.
    EXPECT_EQ(static_cast<bool>(made), c.origin.has_value());
    if (!made) {
      EXPECT_EQ(made.error(), ErrNotConfigured);
    }
  }
  const std::string origin = platform_->BaseURL();
  // The origin is valid in these calls, so each one fails because of a single bad argument: an
  // empty id, an empty secret or a zero limit.
  EXPECT_EQ(Connection::New("", "s", origin, 8s, platform_->Naming()).error(), ErrNotConfigured);
  EXPECT_EQ(Connection::New("id", "", origin, 8s, platform_->Naming()).error(), ErrNotConfigured);
  EXPECT_EQ(NewConnection(origin, core::Duration::zero()).error(), ErrNotConfigured);
  // Covers the accepted origins above as well: a token is fetched on first use, not when the
  // connection is made.
  EXPECT_EQ(platform_->RequestCount(), 0u) << "New makes no call";
}

TEST_P(ConnectionTest, CheckIOTTokenVerdicts) {
  platform_->AddIotToken("c1", "bot-1", "good");
  // A case without a fault is answered by the fake itself from the token registered above; a case
  // with one gets the planted answer instead. The defaults let a case name only what it changes.
  struct Case {
    std::string name;
    std::string token = "good";
    std::optional<Fault> fault;
    core::Error want;
  };
  // Only an integer errno gives a verdict: 0 passes and 7 denies, while "0", null and 0.0 count as
  // no answer. The body of 70,000 bytes is over the 65,536 of kAnswerLimit, and 1,048,577 is one
  // byte more than 1 MiB; both end as not configured, not as a denial.
  const std::vector<Case> cases = {
      {.name = "accepted", .want = {}},
      {.name = "refused token", .token = "other", .want = ErrAccessDenied},
      {.name = "errno 0", .fault = Fault{.body = R"({"errno":0})"}, .want = {}},
      {.name = "errno 7",
       .fault = Fault{.body = R"({"errno":7,"msg":"x"})"},
       .want = ErrAccessDenied},
      {.name = "unknown member kept out of the verdict",
       .fault = Fault{.body = R"({"errno":0,"extra":{"a":[1]}})"},
       .want = {}},
      {.name = "errno as text",
       .fault = Fault{.body = R"({"errno":"0"})"},
       .want = ErrNotConfigured},
      {.name = "errno null", .fault = Fault{.body = R"({"errno":null})"}, .want = ErrNotConfigured},
      {.name = "errno absent", .fault = Fault{.body = R"({"msg":"ok"})"}, .want = ErrNotConfigured},
      {.name = "errno with fraction",
       .fault = Fault{.body = R"({"errno":0.0})"},
       .want = ErrNotConfigured},
      {.name = "names differing in case",
       .fault = Fault{.body = R"({"errno":0,"Errno":0})"},
       .want = ErrNotConfigured},
      {.name = "not an object", .fault = Fault{.body = "[0]"}, .want = ErrNotConfigured},
      {.name = "status 500", .fault = Fault{.status = 500}, .want = ErrNotConfigured},
      {.name = "redirect",
       .fault = Fault{.status = 302, .body = R"({"errno":0})"},
       .want = ErrNotConfigured},
      {.name = "cut", .fault = Fault{.cut = true}, .want = ErrNotConfigured},
      {.name = "over 64 KiB", .fault = Fault{.body_size = 70'000}, .want = ErrNotConfigured},
      {.name = "oversized", .fault = Fault{.body_size = 1'048'577}, .want = ErrNotConfigured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake, so a fault left over from the case before would answer this one.
    platform_->ClearFaults();
    platform_->ClearRequests();
    if (c.fault) platform_->SetCheckFault(*c.fault);
    EXPECT_EQ(Check("c1", "bot-1", c.token), c.want);
    // Holds for the first case too, which also fetches a token, because CallRequests leaves token
    // requests out.
    EXPECT_EQ(platform_->CallRequests().size(), 1u) << "one call, never repeated";
  }
}

TEST_P(ConnectionTest, CheckIOTTokenRefusesInputWithoutAnyCall) {
  // Registers a token of exactly kMaxCheckInputBytes, so that the longest input allowed is not
  // only sent but also accepted.
  platform_->AddIotToken("c1", "bot-1", std::string(16384, 't'));
  // A refused case changes one field and keeps the others valid, so the refusal can only come from
  // that field.
  struct Case {
    std::string name;
    std::string cuid = "c1", bot = "bot-1", token = "good";
    bool sent = false;
  };
  // The first two cases sit on either side of the limit: 16,384 bytes pass and 16,385 do not. The
  // NUL case gives its length, 3, because the string would otherwise end after "b" and be valid.
  const std::vector<Case> cases = {
      {.name = "16384-byte token is sent", .token = std::string(16384, 't'), .sent = true},
      {.name = "16385-byte token", .token = std::string(16385, 't')},
      {.name = "blank cuid", .cuid = "  \t"},
      {.name = "empty bot", .bot = ""},
      {.name = "token with line feed", .token = "a\nb"},
      {.name = "cuid with carriage return", .cuid = "c1\r"},
      {.name = "bot with NUL", .bot = std::string("b\0t", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->ClearRequests();
    const core::Error err = Check(c.cuid, c.bot, c.token);
    // A refusal reads as access denied, just like a token the platform rejects; the request count
    // below tells the two apart.
    EXPECT_EQ(err, c.sent ? core::Error() : ErrAccessDenied);
    EXPECT_EQ(platform_->CallRequests().size(), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_EQ(platform_->RequestCount(), 0u) << "not even a token request";
    }
  }
}

// No usable access token: nothing is sent, and the caller hears "not configured", never
// an outcome per CUID. A token the header could not carry counts as none.
TEST_P(ConnectionTest, WithoutAUsableAccessTokenNothingIsSent) {
  const std::vector<std::pair<std::string, Fault>> faults = {
      {"token endpoint down", {.status = 503}},
      {"no lifetime", {.body = R"({"errno":0,"data":{"access_token":"t"}})"}},
      {"control character in the token",
       {.body = R"({"errno":0,"data":{"access_token":"xd\u0001tok","expires_in":600}})"}},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    platform_->ClearFaults();
    platform_->ClearRequests();
    platform_->SetTokenFault(fault);
    // Check and Deliver run against the same fault, so the failure of the first must not leave
    // anything in the cache that the second could use.
    EXPECT_EQ(Check("c1", "bot-1", "good"), ErrNotConfigured);
    const Report report = Deliver(*connection_, {"c1", "c2"});
    EXPECT_EQ(report.error, ErrNotConfigured);
    // An empty result, with no entry for c1 or c2, tells the caller that neither was attempted.
    EXPECT_EQ(report.result, Result{});
    EXPECT_TRUE(platform_->CallRequests().empty());
  }
}

TEST_P(ConnectionTest, A401DropsTheTokenAndTheNextCallFetchesANewOne) {
  platform_->AddIotToken("c1", "bot-1", "good");
  // Fills the cache, so the next check goes out with a token the fake has since revoked.
  ASSERT_TRUE(Check("c1", "bot-1", "good").ok());
  platform_->RevokeTokens();
  EXPECT_EQ(Check("c1", "bot-1", "good"), ErrNotConfigured) << "the failing call is not repeated";
  // Still 1: the refused call used the cached token and did not fetch another within the same
  // call.
  EXPECT_EQ(platform_->TokensIssued(), 1u);
  EXPECT_TRUE(Check("c1", "bot-1", "good").ok());
  EXPECT_EQ(platform_->TokensIssued(), 2u);
  const auto requests = platform_->CallRequests();
  // The three calls are the success, the 401 and the success after it. The second carries the
  // first one's token, and the third carries a new one.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].HeaderValue("Authorization"), requests[0].HeaderValue("Authorization"));
  EXPECT_NE(requests[2].HeaderValue("Authorization"), requests[1].HeaderValue("Authorization"));
}

TEST_P(ConnectionTest, A401DuringDeliveryKeepsTheTokenForTheRestAndDropsItAfter) {
  // This first delivery puts a token in the cache; the revocation then makes it stale without the
  // connection knowing.
  ASSERT_TRUE(Deliver(*connection_, {"c1"}).error.ok());
  platform_->RevokeTokens();
  platform_->ClearRequests();
  const Report report = Deliver(*connection_, {"c1", "c2"});
  // Judge reads a 401 as unknown, and the delivery goes on to c2 after c1 has failed that way.
  EXPECT_EQ(Deliveries(report.result), (std::vector<std::string>{"0:unknown", "1:unknown"}));
  EXPECT_EQ(report.error, ErrResultUnknown);
  const auto requests = platform_->CallRequests();
  ASSERT_EQ(requests.size(), 2u);
  // c2 is sent with the token that c1's 401 has already dropped from the cache, because a delivery
  // keeps the token it started with.
  EXPECT_EQ(requests[0].HeaderValue("Authorization"), requests[1].HeaderValue("Authorization"));
  EXPECT_EQ(platform_->TokensIssued(), 1u);

  // A new delivery asks the cache again, finds the old token gone and fetches the second one.
  const Report next = Deliver(*connection_, {"c1"});
  EXPECT_TRUE(next.error.ok()) << next.error.Message();
  EXPECT_EQ(platform_->TokensIssued(), 2u);
}

TEST_P(ConnectionTest, OneDeadlineCoversTheWholeDelivery) {
  // Each delivery alone fits the deadline; together they do not.
  auto short_lived = NewConnection(platform_->BaseURL(), 800ms);
  ASSERT_TRUE(short_lived);
  // With 500 ms per send and a limit of 800 ms, c1 is answered after about 500 ms. c2 would need
  // until about 1000 ms and is cut off at 800, so its outcome is unknown. c3 is not started, which
  // leaves two requests.
  platform_->SetSendFault({.delay = 500ms});
  const Report report = Deliver(*short_lived, {"c1", "c2", "c3"});
  EXPECT_EQ(Deliveries(report.result),
            (std::vector<std::string>{"0:accepted", "1:unknown", "2:not_sent"}));
  EXPECT_EQ(report.error, ErrResultUnknown);
  EXPECT_EQ(platform_->CallRequests().size(), 2u);
  EXPECT_EQ(platform_->TokensIssued(), 1u) << "one token for the whole delivery";
}

// Pairs each adapter with its fake. The last argument puts the platform's name into the test name
// in place of an index, so the names must be unique and made of characters GoogleTest allows.
INSTANTIATE_TEST_SUITE_P(BearerPlatforms, ConnectionTest,
                         ::testing::Values(PlatformParam{"Xiaodu", StartFake<Xiaodu, pf::Xiaodu>},
                                           PlatformParam{"TCL", StartFake<TCL, pf::TCL>}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kavel::modules::voice::providers::common
