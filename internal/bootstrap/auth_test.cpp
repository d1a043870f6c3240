/*
 * Runs the voice authenticators against in-process fakes of the Xiaodu and TCL platforms and
 * checks whether a call ends in an identity, a denial, not ready or the context's error. Requests
 * are built from body helpers and go either through Claim alone or through Authenticate, with or
 * without a device binding; the tables that reach a platform also count the calls it received. The
 * first fixture starts a full voice stack for every test. The second needs no stack: it swaps the
 * default logger, drives a manual clock and proves signed AliGenie calls against a table of seen
 * request ids. Several replay tests depend on the order of their steps, because the table keeps
 * what earlier calls put into it.
 */
#include "internal/bootstrap/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "internal/bootstrap/test_bodies.h"
#include "internal/bootstrap/test_stack.h"
#include "internal/core/clock.h"
#include "internal/core/request_notes.h"
#include "internal/platform/idempotency/idempotency.h"
#include "internal/platform/logx/logx.h"
#include "internal/testsupport/matchers.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"

namespace kavel::bootstrap {
namespace {

namespace ingress = modules::voice::ingress;
namespace providers = modules::voice::providers;
namespace fakes = testsupport::providerfakes;
using clients::kavel::Binding;
using testing::AliBody;
using Req = testing::LegacyRequest;
using testing::AliFields;
using testing::DirectiveBody;
using testing::TCLBody;

// Namespaces are compared whole and with case. Both DuerOS ones lead to the Xiaodu authenticator,
// while an X2BOS one on the same "XiaoDu" action leads to TCL.
constexpr std::string_view kDuerOS = "DuerOS.ConnectedHome.Discovery";
constexpr std::string_view kDuerOSControl = "DuerOS.ConnectedHome.Control";
constexpr std::string_view kX2BOS = "X2BOS.ConnectedHome.Control";
using testing::kTestAppKey;
constexpr std::string_view kAppName = testing::kTestAppName;
constexpr std::string_view kAppKey = kTestAppKey;

// What an authenticator call must come to: an identity, or an error that Is this one.
using Want = std::variant<VerifiedVoiceIdentity, core::Error>;

// Holds fatal assertions, so it has to return void. A fatal failure leaves this helper alone and
// the calling loop goes on with its next case. The ASSERT comes before the dereference because
// reading the value of a failed result, or the error of a good one, is not allowed.
void ExpectOutcome(const core::Result<VerifiedVoiceIdentity>& got, const Want& want) {
  if (const auto* id = std::get_if<VerifiedVoiceIdentity>(&want)) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Provider, id->Provider);
    EXPECT_EQ(got->CUID, id->CUID);
  } else {
    const core::Error& err = std::get<core::Error>(want);
    ASSERT_FALSE(got.has_value()) << "identity " << got->Provider << " " << got->CUID;
    EXPECT_THAT(got.error(), testsupport::IsError(err))
        << "got \"" << got.error().Message() << "\", want \"" << err.Message() << "\"";
  }
}

// The claim and the proof, as the route resolver asks for them.
core::Result<VerifiedVoiceIdentity> Extract(const VoiceAuthenticator& auth,
                                            const core::Context& ctx, const Request& req) {
  // Drops NeedsBinding and keeps the identity, so that claims and proofs have the same result type
  // and can share ExpectOutcome.
  auto claim = auth.Claim(ctx, req);
  if (!claim) return claim.error();
  return claim->Identity;
}
core::Result<VerifiedVoiceIdentity> Authenticate(const VoiceAuthenticator& auth,
                                                 const core::Context& ctx, const Request& req) {
  // The null binding is what a caller passes for a claim that needs none. For an X2BOS request it
  // must come out as not ready.
  return auth.Authenticate(ctx, req, nullptr);
}
core::Result<VerifiedVoiceIdentity> AuthenticateBinding(const VoiceAuthenticator& auth,
                                                        const core::Context& ctx,
                                                        const Request& req,
                                                        const Binding& binding) {
  // The authenticator gets a pointer to the caller's binding. A temporary such as TCLBinding()
  // lives until the end of the full expression, which covers the call.
  return auth.Authenticate(ctx, req, &binding);
}

// Wrapped as Want once, so a table can mix refusals and identities in one column. The two must not
// be swapped: denied is a verdict on the request, not ready means that no verdict was reached.
const Want kDenied = ingress::ErrRouteAccessDenied;
const Want kNotReady = ingress::ErrRouteSourceNotReady;

// Length and forbidden bytes are judged on the untrimmed text, and trimming serves the emptiness
// check alone. " 123456 " is 8 bytes, so a maximum of 7 refuses it although its trimmed form has
// 6. "ab\n" is refused although trimming would remove the line feed. The two Unicode spaces take 3
// + 2 = 5 bytes in UTF-8, within the maximum of 8, so it is the trimming that refuses them.
TEST(AcceptableIdentityText, Table) {
  const struct {
    std::string name;
    // An owning string, so that the NUL cases can be built with an explicit length. Made from the
    // bare literal, "a\0b" would end at the NUL and become the acceptable "a".
    std::string text;
    std::size_t max;
    std::string_view forbidden;
    bool ok;
  } cases[] = {
      {"plain", "cuid-1", 8, kNoLineBreaksOrNul, true},
      {"exactly the maximum", "12345678", 8, kNoLineBreaksOrNul, true},
      {"one byte over", "123456789", 8, kNoLineBreaksOrNul, false},
      {"spaces count toward the length", " 123456 ", 7, kNoLineBreaksOrNul, false},
      {"surrounding spaces are kept", " c ", 8, kNoLineBreaksOrNul, true},
      {"empty", "", 8, kNoLineBreaksOrNul, false},
      {"only spaces", "   ", 8, kNoLineBreaksOrNul, false},
      {"only Unicode spaces", "\u3000\u00a0", 8, kNoLineBreaksOrNul, false},
      {"line feed", "a\nb", 8, kNoLineBreaksOrNul, false},
      {"trailing line feed", "ab\n", 8, kNoLineBreaksOrNul, false},
      {"carriage return", "a\rb", 8, kNoLineBreaksOrNul, false},
      {"NUL", std::string("a\0b", 3), 8, kNoLineBreaksOrNul, false},
      {"tab inside is text", "a\tb", 8, kNoLineBreaksOrNul, true},
      {"ampersand allowed in a CUID", "h&r", 8, kNoLineBreaksOrNul, true},
      {"ampersand in a hotel", "h&r", 8, kNoSeparators, false},
      {"comma in a hotel", "h,r", 8, kNoSeparators, false},
      {"NUL in a hotel", std::string("h\0", 2), 8, kNoSeparators, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
    EXPECT_EQ(AcceptableIdentityText(c.text, c.max, c.forbidden), c.ok);
  }
}

// Gives each test a freshly started stack with its own fakes and authenticators. Tokens added,
// faults set and requests recorded in one test therefore don't reach the next, but they do carry
// over between the rows of a table inside a test.
class AuthTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the first test of the suite, and so before any stack is started.
  static void SetUpTestSuite() { testing::VoiceStack::TrustFakes(); }

  void SetUp() override {
    // A fatal failure inside Start would otherwise just return from Start. This ends SetUp as
    // well, before anything is taken from a half-started stack, and GoogleTest then skips the test
    // body.
    ASSERT_NO_FATAL_FAILURE(stack_.Start());
    // Borrowed pointers: the stack keeps ownership of both fakes, so they are good for as long as
    // stack_ holds them.
    xiaodu_fake_ = stack_.xiaodu_fake.get();
    tcl_fake_ = stack_.tcl_fake.get();
    xiaodu_client_ = stack_.xiaodu;
    tcl_ = stack_.tcl_auth;
    tmall_ = stack_.tmall_auth;
    dispatcher_ = stack_.dispatcher;
  }

  std::size_t PlatformChecks() const { return stack_.PlatformChecks(); }

  // A binding that the TCL proof accepts as it stands, together with the cuid "cuid-tcl" and the
  // token "iot-tcl". It is returned by value, so a test can spoil one field of its own copy.
  // Provider, CommType and SkillID are the fields whose change alters the outcome in the TCL
  // table.
  static Binding TCLBinding() {
    return {.Provider = "tcl",
            .HotelID = "h1",
            .RoomID = "r1",
            .DeviceID = "d1",
            .DeploymentID = "dep1",
            .CommType = "mqtt",
            .CUIDValue = "cuid-tcl",
            .SkillID = "skill-1"};
  }

  // Declared ahead of the pointers taken from it. Members are destroyed in reverse order, so the
  // shared handles below are released before the stack goes down.
  testing::VoiceStack stack_;
  const core::Context bg_ = core::Context::Background();
  fakes::Xiaodu* xiaodu_fake_ = nullptr;
  fakes::TCL* tcl_fake_ = nullptr;
  std::shared_ptr<const providers::xiaodu::Client> xiaodu_client_;
  std::shared_ptr<const TCLAuthenticator> tcl_;
  std::shared_ptr<const TmallAuthenticator> tmall_;
  std::shared_ptr<const AuthDispatcher> dispatcher_;
};

// Calls Claim alone, so the token "t", which no platform was told about, does no harm here. A
// known action with a malformed body is denied, whereas an action the dispatcher does not know,
// "xiaodu" in lower case included, is not ready whatever its body holds.
TEST_F(AuthTest, DispatcherExtractsEachPlatformsClaimWithoutCallingOut) {
  // The two sides of kMaxCUIDBytes: 1,024 bytes pass and 1,025 are denied.
  const std::string cuid1024(1024, 'c');
  const std::string cuid1025(1025, 'c');
  // The limit of 512 is for the hotel alone and not for the joined text: 512 bytes with "&1"
  // behind them make a CUID of 514 bytes, which is accepted.
  const std::string hotel512(512, 'h');
  const std::string hotel513(513, 'h');
  AliFields amp;
  // Joined with the default room this would read "h&1&101" and split into three parts, so the
  // hotel is refused before it is joined.
  amp.hotel_id = "h&1";
  AliFields comma;
  // The join uses "&" alone, but kNoSeparators bars the comma too.
  comma.room_no = "1,2";
  AliFields long_hotel;
  long_hotel.hotel_id = hotel513;
  AliFields spaced;
  // Spaces count as text once something is left after trimming: the claim is "h-ali& 101 ", with
  // both spaces kept.
  spaced.room_no = " 101 ";
  const struct {
    std::string name;
    Request req;
    Want want;
  } cases[] = {
      {"DuerOS discovery", Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "t")),
       VerifiedVoiceIdentity{"xiaodu", "cuid-xd"}},
      {"DuerOS control", Req("XiaoDu", DirectiveBody(kDuerOSControl, "c", "t")),
       VerifiedVoiceIdentity{"xiaodu", "c"}},
      {"X2BOS", Req("XiaoDu", DirectiveBody(kX2BOS, "cuid-tcl", "t")),
       VerifiedVoiceIdentity{"tcl-x2bos", "cuid-tcl"}},
      {"X2BOS discovery", Req("XiaoDu", DirectiveBody("X2BOS.ConnectedHome.Discovery", "c", "")),
       VerifiedVoiceIdentity{"tcl-x2bos", "c"}},
      {"CUID of 1,024 bytes", Req("XiaoDu", DirectiveBody(kDuerOS, cuid1024, "t")),
       VerifiedVoiceIdentity{"xiaodu", cuid1024}},
      {"CUID kept with its spaces", Req("XiaoDu", DirectiveBody(kDuerOS, " c ", "t")),
       VerifiedVoiceIdentity{"xiaodu", " c "}},
      {"CUID of 1,025 bytes", Req("XiaoDu", DirectiveBody(kDuerOS, cuid1025, "t")), kDenied},
      {"CUID with a line feed", Req("XiaoDu", DirectiveBody(kDuerOS, "c\n", "t")), kDenied},
      {"CUID of spaces", Req("XiaoDu", DirectiveBody(kDuerOS, "   ", "t")), kDenied},
      {"other DuerOS namespace",
       Req("XiaoDu", DirectiveBody("DuerOS.ConnectedHome.Query", "c", "t")), kDenied},
      {"namespace in other case",
       Req("XiaoDu", DirectiveBody("duerOS.ConnectedHome.Discovery", "c", "t")), kDenied},
      {"body not JSON", Req("XiaoDu", "not json"), kDenied},
      {"empty body", Req("XiaoDu", ""), kDenied},
      {"no header", Req("XiaoDu", R"({"payload":{"cuid":"c"}})"), kDenied},
      {"header null", Req("XiaoDu", R"({"header":null,"payload":{"cuid":"c"}})"), kDenied},
      {"namespace a number", Req("XiaoDu", R"({"header":{"namespace":1},"payload":{"cuid":"c"}})"),
       kDenied},
      {"no payload", Req("XiaoDu", R"({"header":{"namespace":"DuerOS.ConnectedHome.Control"}})"),
       kDenied},
      {"cuid a number",
       Req("XiaoDu",
           R"({"header":{"namespace":"DuerOS.ConnectedHome.Control"},"payload":{"cuid":7}})"),
       kDenied},
      {"cuid member in other case",
       Req("XiaoDu",
           R"({"header":{"namespace":"DuerOS.ConnectedHome.Control"},"payload":{"CUID":"c"}})"),
       kDenied},
      {"namespace member in other case",
       Req("XiaoDu",
           R"({"header":{"Namespace":"DuerOS.ConnectedHome.Control"},"payload":{"cuid":"c"}})"),
       kDenied},
      {"duplicate members differing in case",
       Req("XiaoDu",
           R"({"header":{"namespace":"DuerOS.ConnectedHome.Control"},"payload":{"cuid":"a","Cuid":"b"}})"),
       kDenied},
      {"AliGenie", Req("aligenie", AliBody({}, kAppKey)),
       VerifiedVoiceIdentity{"tmall", "h-ali&101"}},
      {"AliGenie room kept with spaces", Req("aligenie", AliBody(spaced, kAppKey)),
       VerifiedVoiceIdentity{"tmall", "h-ali& 101 "}},
      {"AliGenie hotel with &", Req("aligenie", AliBody(amp, kAppKey)), kDenied},
      {"AliGenie room with ,", Req("aligenie", AliBody(comma, kAppKey)), kDenied},
      {"AliGenie hotel over 512 bytes", Req("aligenie", AliBody(long_hotel, kAppKey)), kDenied},
      {"AliGenie without baseInfo", Req("aligenie", R"({"command":{}})"), kDenied},
      {"AliGenie roomNo a number", Req("aligenie", R"({"baseInfo":{"hotelId":"h","roomNo":101}})"),
       kDenied},
      {"TCL/TV", Req("GetDevicesStatusForTV", TCLBody("h", "101")),
       VerifiedVoiceIdentity{"tcl", "h&101"}},
      {"TCL/TV hotel of 512 bytes", Req("SetDevicesForTCL", TCLBody(hotel512, "1")),
       VerifiedVoiceIdentity{"tcl", hotel512 + "&1"}},
      {"TCL/TV hotel of 513 bytes", Req("SetDevicesForTCL", TCLBody(hotel513, "1")), kDenied},
      {"TCL/TV room with &", Req("GetDevicesForTCL", TCLBody("h", "1&2")), kDenied},
      {"TCL/TV room blank", Req("GetDevicesForTV", TCLBody("h", " ")), kDenied},
      {"TCL/TV without info", Req("GetDevicesForTV", R"({"data":[]})"), kDenied},
      {"TCL/TV room null reads as empty",
       Req("GetDevicesForTV", R"({"info":{"hotel":"h","room":null}})"), kDenied},
      {"other legacy action", Req("Dui", DirectiveBody(kDuerOS, "c", "t")), kNotReady},
      {"action in other case", Req("xiaodu", DirectiveBody(kDuerOS, "c", "t")), kNotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(Extract(*dispatcher_, bg_, c.req), c.want);
  }
  // Read after the whole table, so an outside call made by any row, accepted or refused, would
  // show. The fakes' own request counts are added as a second witness next to the stack's counter.
  EXPECT_EQ(PlatformChecks(), 0u);
  EXPECT_EQ(xiaodu_fake_->RequestCount() + tcl_fake_->RequestCount(), 0u);
}

// An absent authenticator must turn into a not ready result and not into a null dereference, for
// the claim as well as for the proof. A body whose namespace belongs to no platform is still
// denied, because that needs no authenticator to decide.
TEST_F(AuthTest, AbsentAuthenticatorsAreNotReadyButBadClaimsStillDenied) {
  const AuthDispatcher none(nullptr, nullptr, nullptr);
  ExpectOutcome(Extract(none, bg_, Req("aligenie", AliBody({}, kAppKey))), kNotReady);
  ExpectOutcome(Extract(none, bg_, Req("XiaoDu", DirectiveBody(kDuerOS, "c", "t"))), kNotReady);
  ExpectOutcome(Extract(none, bg_, Req("XiaoDu", DirectiveBody(kX2BOS, "c", "t"))), kNotReady);
  // Authenticate has to choose an authenticator just as Claim does, so it meets the same null
  // pointer and must handle it itself.
  ExpectOutcome(Authenticate(none, bg_, Req("XiaoDu", DirectiveBody(kX2BOS, "c", "t"))), kNotReady);
  // The namespace is read before the authenticator is looked for.
  ExpectOutcome(Extract(none, bg_, Req("XiaoDu", DirectiveBody("Other", "c", "t"))), kDenied);
  // The TCL/TV claim needs no authenticator.
  ExpectOutcome(Extract(none, bg_, Req("GetDevicesForTV", TCLBody("h", "r"))),
                VerifiedVoiceIdentity{"tcl", "h&r"});

  // Absence is judged per platform: with Tmall alone present, a DuerOS request is not ready while
  // an AliGenie claim goes through.
  const AuthDispatcher only_tmall(nullptr, nullptr, tmall_);
  ExpectOutcome(Extract(only_tmall, bg_, Req("XiaoDu", DirectiveBody(kDuerOS, "c", "t"))),
                kNotReady);
  ExpectOutcome(Extract(only_tmall, bg_, Req("aligenie", AliBody({}, kAppKey))),
                VerifiedVoiceIdentity{"tmall", "h-ali&101"});
}

// The context's own error must come back unchanged. If it were turned into not ready, a caller
// could not tell its own cancellation from a platform that is down.
TEST_F(AuthTest, AnEndedContextStopsTheAuthenticators) {
  auto [ctx, cancel] = core::Context::WithCancel(bg_);
  // Cancelled before the first call, so each authenticator has to look at the context before it
  // does any work.
  cancel();
  // The DuerOS and X2BOS requests carry tokens that the fakes accept in other tests, so the
  // cancelled context is the one reason for them to fail here.
  const Request duer = Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"));
  const Request x2bos = Req("XiaoDu", DirectiveBody(kX2BOS, "cuid-tcl", "iot-tcl"));
  const Request ali = Req("aligenie", AliBody({}, kAppKey));
  const Want canceled = core::Canceled;
  ExpectOutcome(Extract(*dispatcher_, ctx, duer), canceled);
  ExpectOutcome(Authenticate(*dispatcher_, ctx, duer), canceled);
  ExpectOutcome(Extract(*dispatcher_, ctx, x2bos), canceled);
  // The binding is supplied so that a missing one cannot be what stops the call.
  ExpectOutcome(AuthenticateBinding(*dispatcher_, ctx, x2bos, TCLBinding()), canceled);
  ExpectOutcome(Extract(*dispatcher_, ctx, ali), canceled);
  ExpectOutcome(Authenticate(*dispatcher_, ctx, ali), canceled);
  // The TCL/TV claim makes no call and checks no deadline.
  ExpectOutcome(Extract(*dispatcher_, ctx, Req("GetDevicesForTCL", TCLBody("h", "r"))),
                VerifiedVoiceIdentity{"tcl", "h&r"});
  // Neither the claims nor the proofs reached a platform after the cancellation.
  EXPECT_EQ(PlatformChecks(), 0u);
}

// Follows the proof through its stages: the claim, the token's form, the configured bot id and
// checker, then the platform's verdict. An empty cuid with no bot id is denied rather than not
// ready, which fixes that the claim is judged before the configuration. A missing verdict, from a
// failing or garbled platform, is not ready and is not taken as a refusal.
TEST_F(AuthTest, XiaoduProvesThroughThePlatformsTokenCheck) {
  const std::string token16384(16384, 't');
  const std::string token16385(16385, 't');
  // Registered so that the longest permitted token can be accepted. The token one byte longer is
  // not registered, but its row expects no call at all, which shows that the length refused it and
  // not the platform.
  xiaodu_fake_->AddIotToken("cuid-xd", "bot-1", token16384);
  const struct {
    std::string name;
    // The fake knows its tokens under this bot id. Rows that leave the member out get the working
    // value and so differ from "accepted" in the one thing they name.
    std::string bot_id = "bot-1";
    bool checker = true;
    std::string body;
    // Left empty by rows that need no fault. The loop tests it first, because calling an empty
    // std::function throws.
    std::function<void(fakes::Xiaodu&)> setup;
    Want want;
    // How many token checks must reach the fake. It separates the two kinds of denial: "wrong"
    // costs one call and is refused by the platform, while a blank token costs none and is refused
    // here. For the faults, 1 also means that a failed check is not retried.
    std::size_t calls;
  } cases[] = {
      {.name = "accepted",
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"),
       .want = VerifiedVoiceIdentity{"xiaodu", "cuid-xd"},
       .calls = 1},
      {.name = "token of 16,384 bytes",
       .body = DirectiveBody(kDuerOS, "cuid-xd", token16384),
       .want = VerifiedVoiceIdentity{"xiaodu", "cuid-xd"},
       .calls = 1},
      {.name = "token refused",
       .body = DirectiveBody(kDuerOS, "cuid-xd", "wrong"),
       .want = kDenied,
       .calls = 1},
      {.name = "token of another speaker",
       .body = DirectiveBody(kDuerOS, "cuid-other", "iot-xd"),
       .want = kDenied,
       .calls = 1},
      {.name = "token of 16,385 bytes",
       .body = DirectiveBody(kDuerOS, "cuid-xd", token16385),
       .want = kDenied,
       .calls = 0},
      {.name = "token with CR",
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot\r"),
       .want = kDenied,
       .calls = 0},
      {.name = "token blank",
       .body = DirectiveBody(kDuerOS, "cuid-xd", " "),
       .want = kDenied,
       .calls = 0},
      {.name = "token missing",
       .body =
           R"({"header":{"namespace":"DuerOS.ConnectedHome.Control"},"payload":{"cuid":"cuid-xd"}})",
       .want = kDenied,
       .calls = 0},
      {.name = "X2BOS body",
       .body = DirectiveBody(kX2BOS, "cuid-xd", "iot-xd"),
       .want = kDenied,
       .calls = 0},
      {.name = "no bot id",
       .bot_id = "",
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"),
       .want = kNotReady,
       .calls = 0},
      {.name = "bot id of spaces",
       .bot_id = "  ",
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"),
       .want = kNotReady,
       .calls = 0},
      {.name = "bot id over 512 bytes",
       .bot_id = std::string(513, 'b'),
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"),
       .want = kNotReady,
       .calls = 0},
      {.name = "bot id with LF",
       .bot_id = "bot-1\n",
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"),
       .want = kNotReady,
       .calls = 0},
      {.name = "no checker",
       .checker = false,
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"),
       .want = kNotReady,
       .calls = 0},
      {.name = "malformed claim before configuration",
       .bot_id = "",
       .body = DirectiveBody(kDuerOS, "", "iot-xd"),
       .want = kDenied,
       .calls = 0},
      {.name = "platform fails",
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"),
       .setup =
           [](fakes::Xiaodu& f) {
             f.SetFault(fakes::Xiaodu::Endpoint::kCheckIotToken, {.status = 500});
           },
       .want = kNotReady,
       .calls = 1},
      {.name = "platform cuts the connection",
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"),
       .setup =
           [](fakes::Xiaodu& f) {
             // The connection breaks after the fake has recorded the request, so this row counts
             // one call although no answer came back.
             f.SetFault(fakes::Xiaodu::Endpoint::kCheckIotToken, {.cut = true});
           },
       .want = kNotReady,
       .calls = 1},
      {.name = "verdict not a number",
       .body = DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"),
       .setup =
           [](fakes::Xiaodu& f) {
             // The errno arrives as text instead of a number. It must not be converted into a
             // verdict, neither an acceptance nor a refusal, so the outcome is not ready.
             f.SetFault(fakes::Xiaodu::Endpoint::kCheckIotToken, {.body = R"({"errno":"0"})"});
           },
       .want = kNotReady,
       .calls = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and recorded requests stay in the shared fake from row to row. Without clearing both,
    // the fault of "platform fails" would spoil later rows and the counts would add up across the
    // table.
    xiaodu_fake_->ClearFaults();
    xiaodu_fake_->ClearRequests();
    if (c.setup) c.setup(*xiaodu_fake_);
    // Built anew for each row because the bot id and the checker are const members, fixed at
    // construction.
    const XiaoduAuthenticator auth(c.bot_id, c.checker ? xiaodu_client_ : nullptr);
    ExpectOutcome(Authenticate(auth, bg_, Req("XiaoDu", c.body)), c.want);
    EXPECT_EQ(xiaodu_fake_->Requests(fakes::Xiaodu::Endpoint::kCheckIotToken).size(), c.calls);
  }
}

// Faults of the binding come out as not ready and cost no call, while faults of the request are
// denied. Provider and CommType are compared exactly: "mqtt" and "udp" pass, "tcp", "MQTT" and
// "TCL" do not. A well-formed but different skill, "skill-2", does go to the platform, and its
// refusal makes that row denied with one call.
TEST_F(AuthTest, TCLProvesAgainstTheBindingsSkill) {
  const Request good = Req("XiaoDu", DirectiveBody(kX2BOS, "cuid-tcl", "iot-tcl"));
  const struct {
    std::string name;
    // Spoils the row's own copy of the binding; an empty body leaves it acceptable.
    std::function<void(Binding&)> edit;
    Request req;
    Want want;
    std::size_t calls;
  } cases[] = {
      {"accepted", [](Binding&) {}, good, VerifiedVoiceIdentity{"tcl-x2bos", "cuid-tcl"}, 1},
      {"udp unit", [](Binding& b) { b.CommType = "udp"; }, good,
       VerifiedVoiceIdentity{"tcl-x2bos", "cuid-tcl"}, 1},
      {"token refused", [](Binding&) {}, Req("XiaoDu", DirectiveBody(kX2BOS, "cuid-tcl", "wrong")),
       kDenied, 1},
      {"other skill", [](Binding& b) { b.SkillID = "skill-2"; }, good, kDenied, 1},
      {"binding of xiaodu", [](Binding& b) { b.Provider = "xiaodu"; }, good, kNotReady, 0},
      {"binding of TCL in capitals", [](Binding& b) { b.Provider = "TCL"; }, good, kNotReady, 0},
      {"tcp unit", [](Binding& b) { b.CommType = "tcp"; }, good, kNotReady, 0},
      {"MQTT in capitals", [](Binding& b) { b.CommType = "MQTT"; }, good, kNotReady, 0},
      {"no skill", [](Binding& b) { b.SkillID = ""; }, good, kNotReady, 0},
      {"skill of spaces", [](Binding& b) { b.SkillID = "   "; }, good, kNotReady, 0},
      {"skill over 512 bytes", [](Binding& b) { b.SkillID = std::string(513, 's'); }, good,
       kNotReady, 0},
      {"skill with LF", [](Binding& b) { b.SkillID = "skill-1\n"; }, good, kNotReady, 0},
      {"DuerOS body", [](Binding&) {}, Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-tcl", "t")),
       kDenied, 0},
      {"token missing", [](Binding&) {},
       Req("XiaoDu",
           R"({"header":{"namespace":"X2BOS.ConnectedHome.Control"},"payload":{"cuid":"cuid-tcl"}})"),
       kDenied, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcl_fake_->ClearRequests();
    // A new binding for each row, so that an edit such as the changed provider does not leak into
    // the next one.
    Binding binding = TCLBinding();
    c.edit(binding);
    ExpectOutcome(AuthenticateBinding(*tcl_, bg_, c.req, binding), c.want);
    EXPECT_EQ(tcl_fake_->Requests(fakes::TCL::Endpoint::kCheckIotToken).size(), c.calls);
  }

  // Without the binding there is nothing to prove against.
  ExpectOutcome(Authenticate(*tcl_, bg_, good), kNotReady);
  // The dispatcher passes a missing binding on as it is, and the result stays not ready.
  ExpectOutcome(Authenticate(*dispatcher_, bg_, good), kNotReady);
  // Through the dispatcher the binding reaches the TCL authenticator.
  ExpectOutcome(AuthenticateBinding(*dispatcher_, bg_, good, TCLBinding()),
                VerifiedVoiceIdentity{"tcl-x2bos", "cuid-tcl"});
  // The request and the binding are both good here, so the absent checker is what makes the proof
  // not ready.
  ExpectOutcome(AuthenticateBinding(TCLAuthenticator(nullptr), bg_, good, TCLBinding()), kNotReady);
  // The TCL/TV routes have a claim but never a proof, whatever the binding.
  ExpectOutcome(AuthenticateBinding(*dispatcher_, bg_, Req("GetDevicesForTCL", TCLBody("h", "r")),
                                    TCLBinding()),
                kNotReady);
}

TEST_F(AuthTest, DispatcherProvesDuerOSWithoutTheBinding) {
  // A binding means nothing to the Xiaodu proof; the dispatcher passes on to Authenticate.
  Binding unrelated = TCLBinding();
  // The TCL proof would be not ready with such a provider. The Xiaodu proof works with its
  // configured bot id, so the call is accepted all the same.
  unrelated.Provider = "other";
  ExpectOutcome(
      AuthenticateBinding(*dispatcher_, bg_,
                          Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "iot-xd")), unrelated),
      VerifiedVoiceIdentity{"xiaodu", "cuid-xd"});
}

// The proof is stricter than the claim. It insists on the exact auth type, a request time other
// than 0 and no members beyond the expected ones, even when the signature was made with the right
// key. As with Xiaodu, a malformed claim is denied before missing configuration is noticed.
TEST_F(AuthTest, TmallProvesTheSignature) {
  AliFields f;
  // The same signature with its hex digits in capitals must still match. Its first 30 of 32
  // digits, used further down, must not, which rules out comparing a mere prefix.
  std::string upper = testing::AliToken(f, kAppKey);
  // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
  // hence the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  AliFields bad_room = f;
  bad_room.room_no = "1&01";
  AliFields lower_md5 = f;
  lower_md5.auth_type = "md5";
  AliFields zero_time = f;
  zero_time.request_time = 0;
  const std::string signed_body = AliBody(f, kAppKey);
  std::string extra_member = signed_body;
  // Replacing zero characters inserts the new member in front of "appName" and leaves the JSON
  // valid. If the body had no such member, find would return npos and replace would throw.
  extra_member.replace(extra_member.find("\"appName\""), 0, "\"sign\":\"x\",");
  std::string text_time = signed_body;
  // 13 is the number of digits in 1700000000000, the default request time of AliFields; they are
  // replaced by the same digits in quotes. If that default changes, this line must change with it,
  // since replace throws when find comes back empty-handed.
  text_time.replace(text_time.find("1700000000000"), 13, "\"1700000000000\"");

  const struct {
    std::string name;
    // A row that sets neither name nor key runs with the pair the bodies are signed for, so its
    // outcome depends on the body alone.
    std::string app_name = std::string(kAppName);
    std::string app_key = std::string(kAppKey);
    std::string body;
    Want want;
  } cases[] = {
      {.name = "signed", .body = signed_body, .want = VerifiedVoiceIdentity{"tmall", "h-ali&101"}},
      {.name = "upper-case token",
       .body = AliBody(f, kAppKey, upper),
       .want = VerifiedVoiceIdentity{"tmall", "h-ali&101"}},
      {.name = "other key", .body = AliBody(f, "other"), .want = kDenied},
      {.name = "token of 30 digits",
       .body = AliBody(f, kAppKey, upper.substr(0, 30)),
       .want = kDenied},
      {.name = "md5 in lower case", .body = AliBody(lower_md5, kAppKey), .want = kDenied},
      {.name = "request time 0", .body = AliBody(zero_time, kAppKey), .want = kDenied},
      {.name = "member beyond the seven", .body = extra_member, .want = kDenied},
      {.name = "request time as text", .body = text_time, .want = kDenied},
      {.name = "no key configured", .app_key = "", .body = signed_body, .want = kNotReady},
      {.name = "no name configured", .app_name = "", .body = signed_body, .want = kNotReady},
      {.name = "malformed claim before configuration",
       .app_key = "",
       .body = AliBody(bad_room, kAppKey),
       .want = kDenied},
      {.name = "other route", .body = signed_body, .want = kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No guard is passed, so the skew is zero and the fixed request time of the bodies is not held
    // against the clock.
    const TmallAuthenticator auth(c.app_name, c.app_key);
    // The row is picked out by its name, so renaming "other route" here or in the table without
    // the other would quietly send it as "aligenie". Its body is correctly signed: the
    // authenticator itself must refuse an action that is not its own.
    const std::string action = c.name == "other route" ? "XiaoDu" : "aligenie";
    ExpectOutcome(Authenticate(auth, bg_, Req(action, c.body)), c.want);
  }
  // The claim itself does not need the members beyond hotel and room to be clean.
  ExpectOutcome(Extract(*tmall_, bg_, Req("aligenie", extra_member)),
                VerifiedVoiceIdentity{"tmall", "h-ali&101"});
}

}  // namespace
}  // namespace kavel::bootstrap

namespace kavel::bootstrap {
namespace {

// A record store that cannot be reached.
class DownStore final : public platform::idempotency::RecordStore {
 public:
  // This and the three operations below fail with the same error, so the replay check meets the
  // outage whichever one it calls first.
  core::Result<platform::idempotency::Begun> Begin(
      const core::Context&, std::string_view, std::string_view,
      const platform::idempotency::Admission&) override {
    return platform::idempotency::ErrUnavailable;
  }
  core::Result<bool> Complete(const core::Context&, const platform::idempotency::Ticket&,
                              platform::idempotency::Answer) override {
    return platform::idempotency::ErrUnavailable;
  }
  core::Result<bool> Abandon(const core::Context&, const platform::idempotency::Ticket&) override {
    return platform::idempotency::ErrUnavailable;
  }
  core::Error Ready(const core::Context&) override { return platform::idempotency::ErrUnavailable; }
};

// Shared ground for the replay tests: a manual clock, a capture of log lines and a way to prove
// one call and read the reason it noted. The default logger is global to the process, so it is
// replaced for the length of a test and put back afterwards.
class AliReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held by shared_ptr because the logger's sink captures it by copy: a logger that outlives the
    // fixture still writes into a live vector.
    lines_ = std::make_shared<std::vector<std::string>>();
    // Must be read before SetDefault, or TearDown would put the capturing logger back instead of
    // the earlier one.
    saved_ = platform::logx::Default();
    platform::logx::SetDefault(platform::logx::Logger(
        platform::logx::kLevelInfo,
        [lines = lines_](std::string_view line) { lines->emplace_back(line); }));
  }
  // GoogleTest calls this after a failed ASSERT in the test body too, so a failing test does not
  // leave its sink installed.
  void TearDown() override { platform::logx::SetDefault(saved_); }

  // Request times must be derived from the clock that the guard reads. Taken from the real clock
  // they would bear no relation to the window being tested.
  std::int64_t NowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_->SystemNow().time_since_epoch())
        .count();
  }

  // Hands the guard the fixture's own clock, so that Advance moves the window under an
  // authenticator already built. A null store is accepted here and must show up at the call as not
  // ready.
  TmallAuthenticator Guarded(std::shared_ptr<platform::idempotency::RecordStore> seen) const {
    return TmallAuthenticator(std::string(kAppName), std::string(kAppKey),
                              {.MaxClockSkew = kSkew, .Seen = std::move(seen), .Clock = clock_});
  }

  // The proof of an AliGenie call, and the reason it noted when refused.
  std::pair<core::Result<VerifiedVoiceIdentity>, std::string> Prove(const TmallAuthenticator& auth,
                                                                    const AliFields& f) {
    // New notes for every call, so the reason read below cannot be left over from an earlier one.
    auto notes = std::make_shared<core::RequestNotes>();
    const core::Context ctx = core::Context::WithNotes(core::Context::Background(), notes);
    // The body is signed with the key the authenticator holds, so the signature is good whatever
    // fields the test picks and a refusal comes from the replay check.
    auto got =
        auth.Authenticate(ctx, testing::LegacyRequest("aligenie", AliBody(f, kAppKey)), nullptr);
    std::string reason;
    for (const auto& [name, value] : notes->Read().fields) {
      if (name == "reason") reason = value;
    }
    return {std::move(got), reason};
  }

  // Five minutes, 300,000 ms, to either side of the clock. Seen ids are therefore kept for ten
  // minutes, 600,000 ms.
  static constexpr std::chrono::milliseconds kSkew{std::chrono::minutes(5)};
  // Shared by the test, the guard and the table of seen ids, so one Advance moves the window and
  // the expiry of ids together.
  std::shared_ptr<core::ManualTime> clock_ = std::make_shared<core::ManualTime>();
  std::shared_ptr<std::vector<std::string>> lines_;
  platform::logx::Logger saved_;
};

// The rows share one authenticator and one table, so their order matters: the first enters "a"
// with the digest of its body, and the next three are judged against that entry. A time one
// millisecond later is well inside the window but changes the body, so it is refused as a reuse.
TEST_F(AliReplayTest, RequestTimeWithinTheWindowAndOneBodyPerRequestID) {
  const TmallAuthenticator auth = Guarded(NewSeenRequestIDs(kSkew, clock_));
  const std::int64_t now = NowMillis();
  const std::int64_t skew = kSkew.count();
  const struct {
    std::string name;
    // For the largest 64-bit time, request time plus skew would not fit in the type. The window
    // must be computed without that sum, or the overflow could make the time look acceptable.
    AliFields fields;
    std::string reason;  // empty: proven
  } cases[] = {
      {"now", {.request_id = "a", .request_time = now}, ""},
      {"a retry of the same body", {.request_id = "a", .request_time = now}, ""},
      {"the same request id with another body",
       {.request_id = "a", .request_time = now, .command_type = "CONTROL"},
       "request id reused with another body"},
      {"the same request id at another time",
       {.request_id = "a", .request_time = now + 1},
       "request id reused with another body"},
      {"at the window's edge behind", {.request_id = "b", .request_time = now - skew}, ""},
      {"at the window's edge ahead", {.request_id = "c", .request_time = now + skew}, ""},
      {"just behind it",
       {.request_id = "d", .request_time = now - skew - 1},
       "request time out of window"},
      {"just ahead of it",
       {.request_id = "e", .request_time = now + skew + 1},
       "request time out of window"},
      {"1970", {.request_id = "f", .request_time = 1}, "request time out of window"},
      {"the largest time",
       {.request_id = "g", .request_time = std::numeric_limits<std::int64_t>::max()},
       "request time out of window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, reason] = Prove(auth, c.fields);
    EXPECT_EQ(got.has_value(), c.reason.empty());
    // A result holds an error only when it has no value, so the check comes first.
    if (!got) {
      EXPECT_THAT(got.error(), testsupport::IsError(ingress::ErrRouteAccessDenied));
    }
    EXPECT_EQ(reason, c.reason);
  }
  // One WARN line per refusal, with the request id and never the signature.
  ASSERT_EQ(lines_->size(), 6u);
  // The six lines are the two reuses of "a" and the four times outside the window: "d", "e", "f"
  // and "g". The first belongs to the CONTROL body sent under "a".
  EXPECT_NE(lines_->front().find(R"("level":"WARN")"), std::string::npos) << lines_->front();
  EXPECT_NE(lines_->front().find(R"("request_id":"a")"), std::string::npos) << lines_->front();
  // Recomputes the signature from the very fields of that refused call, so the search is for the
  // token that was actually sent.
  EXPECT_EQ(lines_->front().find(testing::AliToken(
                {.request_id = "a", .request_time = now, .command_type = "CONTROL"}, kAppKey)),
            std::string::npos);

  // Once its time has left the window, the id is forgotten.
  clock_->Advance(2 * kSkew + std::chrono::milliseconds(1));
  // The id was first seen 600,001 ms ago, one millisecond more than it is kept. The new request
  // time makes this a different body, so it would be refused as a reuse if the old digest were
  // still there.
  auto [again, reason] = Prove(auth, {.request_id = "a", .request_time = NowMillis()});
  EXPECT_TRUE(again.has_value()) << reason;
}

// A request time may lie a whole skew ahead when its id is first seen and stays in the window
// until it lies a skew behind: the id is kept two skews from first sight, so another body under
// it is refused all that while.
TEST_F(AliReplayTest, SeenIDsAreKeptForTwoSkews) {
  const TmallAuthenticator auth = Guarded(NewSeenRequestIDs(kSkew, clock_));
  // Placed at the far edge of the window, the case in which a request time stays acceptable the
  // longest: from one skew before it to one skew after it.
  const AliFields ahead{.request_id = "ahead", .request_time = NowMillis() + kSkew.count()};
  // Fatal, because the steps below mean nothing unless this first call was accepted and its id
  // entered.
  ASSERT_TRUE(Prove(auth, ahead).first.has_value());
  AliFields other = ahead;
  // The id and the request time stay the same, so the digest of the body is all that tells this
  // call from the first.
  other.command_type = "CONTROL";
  const struct {
    std::string name;
    // The first step lands 7.5 minutes after first sight, when the request time is 2.5 minutes
    // behind. The second adds 2.5 minutes less a millisecond, 10 minutes less a millisecond in
    // all, and the request time is then 1 ms short of a full skew behind. Keeping ids for one skew
    // would fail at both steps.
    std::chrono::milliseconds after;  // the time since the last step
  } steps[] = {{"one and a half skews after first sight", kSkew + kSkew / 2},
               {"the last moment of the second skew", kSkew / 2 - std::chrono::milliseconds(1)}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock_->Advance(step.after);
    auto [reused, reason] = Prove(auth, other);
    EXPECT_FALSE(reused.has_value());
    EXPECT_EQ(reason, "request id reused with another body");
    EXPECT_TRUE(Prove(auth, ahead).first.has_value()) << "the platform's own retry is served";
  }
}

// Seen ids count against their hotel's share of the table: a hotel that fills it is refused
// new ids until they expire, while other hotels are served and its own retries still are.
TEST_F(AliReplayTest, SeenIDsCountAgainstTheHotelsShare) {
  const TmallAuthenticator auth = Guarded(NewSeenRequestIDs(kSkew, clock_));
  // Not const, and captured by reference below, so that requests built after the clock has moved
  // carry the new time.
  std::int64_t now = NowMillis();
  auto fields = [&now](std::string hotel, std::string id) {
    return AliFields{
        .hotel_id = std::move(hotel), .request_id = std::move(id), .request_time = now};
  };
  // Fills the hotel's share exactly: 10,000 different ids, with the clock standing still so that
  // none expires on the way. The ASSERT stops at the first refusal rather than reporting
  // thousands.
  for (std::size_t i = 0; i < kMaxSeenRequestIDsPerHotel; ++i) {
    auto [got, reason] = Prove(auth, fields("h-busy", "busy-" + std::to_string(i)));
    ASSERT_TRUE(got.has_value()) << i << ": " << reason;
  }
  auto [over, reason] = Prove(auth, fields("h-busy", "busy-over"));
  ASSERT_FALSE(over.has_value());
  // A full share is no verdict on the call, which may be genuine, so the answer is not ready and
  // not denied.
  EXPECT_THAT(over.error(), testsupport::IsError(ingress::ErrRouteSourceNotReady));
  EXPECT_EQ(reason, "request id table full");
  // The table as a whole has room, with 10,000 of its 100,000 places taken, so the refusal above
  // came from the hotel's own limit.
  EXPECT_TRUE(Prove(auth, fields("h-calm", "calm-1")).first.has_value());
  // The clock has not moved, so this body is identical to the first one sent under "busy-0". It
  // matches the stored digest and needs no new place.
  EXPECT_TRUE(Prove(auth, fields("h-busy", "busy-0")).first.has_value());

  clock_->Advance(2 * kSkew + std::chrono::milliseconds(1));
  // Without this the request time would be 600,001 ms old, and the call would be refused for its
  // time before the table was asked.
  now = NowMillis();
  // The very id that was refused gets in once the hotel's 10,000 earlier ones have expired.
  EXPECT_TRUE(Prove(auth, fields("h-busy", "busy-over")).first.has_value());
}

// When the guard is on but the table cannot answer, a correctly signed and timely call must still
// be turned away. The result is not ready in each case, and the noted reason tells the three
// causes apart.
TEST_F(AliReplayTest, FailsClosedWithoutTheTable) {
  // Timed at the clock's present, so the window check passes and the store is what decides.
  const AliFields fresh{.request_time = NowMillis()};
  const struct {
    std::string name;
    std::shared_ptr<platform::idempotency::RecordStore> seen;
    std::string reason;
  } cases[] = {
      {"store unreachable", std::make_shared<DownStore>(), "request id store unavailable"},
      {"no store", nullptr, "request id store missing"},
      {"table full",
       [] {
         // With room for no records, the first new id already finds the table full, which saves
         // filling it as the hotel test does.
         auto full = std::make_shared<platform::idempotency::Store>(
             platform::idempotency::Options{.max_records = 0, .ttl = std::chrono::minutes(10)});
         return full;
       }(),
       "request id table full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, reason] = Prove(Guarded(c.seen), fresh);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), testsupport::IsError(ingress::ErrRouteSourceNotReady));
    EXPECT_EQ(reason, c.reason);
  }
}

// Both halves of the guard are off together. A request time of 1 ms after the epoch passes, and so
// does a second body under the same default request id, which a table would have refused.
TEST_F(AliReplayTest, ZeroSkewChecksNeitherTimeNorRequestID) {
  const TmallAuthenticator off{std::string(kAppName), std::string(kAppKey)};
  EXPECT_TRUE(Prove(off, {.request_time = 1}).first.has_value());
  EXPECT_TRUE(Prove(off, {.request_time = 1, .command_type = "CONTROL"}).first.has_value());
  // The WARN line belongs to replay refusals, and here there were none.
  EXPECT_TRUE(lines_->empty());
}

}  // namespace
}  // namespace kavel::bootstrap
