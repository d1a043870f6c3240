/*
 * Checks how voice actions are validated, resolved to a target and sent, and how the outcome of
 * each speaker adds up to one report. The first tests call the free functions directly: the CUID
 * list check, the delivery loop driven by a scripted send, the test for whether anything was sent,
 * and the JSON forms. The later ones run a service built on in-process fakes that record their
 * calls, so a test can assert both what came back and which collaborators were reached. A device
 * action goes through the directory to the sender, and a hotel configuration action goes through
 * the hotel directory instead. Errors are mostly compared for equality, so a wrapped sentinel
 * would fail where the plain one is expected.
 */
#include "internal/modules/voice/voice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/matchers.h"

namespace kavel::modules::voice {
namespace {

namespace jsonx = platform::jsonx;

// Builds n distinct entries, "cuid-0" up to "cuid-(n-1)", with no commas or outer spaces, so that
// only the length of the list can make it invalid.
std::vector<std::string> NumberedCUIDs(std::size_t n) {
  std::vector<std::string> cuids;
  for (std::size_t i = 0; i < n; ++i) cuids.push_back("cuid-" + std::to_string(i));
  return cuids;
}

// One error has to match two sentinels, so callers testing for either keep working. The message is
// the two texts joined by a line feed, and wrapping with a prefix must not break the match.
TEST(VoiceErrorsTest, NoBindingIsBothNotConfiguredAndNoActiveBinding) {
  const core::Error& err = ErrNoBinding();
  EXPECT_THAT(err, testsupport::IsError(ErrNotConfigured));
  EXPECT_THAT(err, testsupport::IsError(ErrNoActiveBinding));
  EXPECT_THAT(err, ::testing::Not(testsupport::IsError(ErrInvalidRequest)));
  EXPECT_EQ(err.Message(),
            "voice dependencies not configured\nno unambiguous active voice binding");
  EXPECT_EQ(ErrNoBinding(), err) << "one value, compared by identity";
  EXPECT_THAT(core::WrapPrefix("resolve: ", err), testsupport::IsError(ErrNoActiveBinding));
}

// Pins the limits on both sides: 32 entries pass and 33 fail, 512 bytes pass and 513 fail.
// Whitespace is refused at either end of an entry but allowed inside, while a comma or line break
// is refused in the middle too. Duplicates are compared with case, so "a" and "A" may stand
// together.
TEST(ValidateCUIDsTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> cuids;
    bool ok;
  };
  // The no-break space case is the two UTF-8 bytes C2 A0, so a check that looked only at ASCII
  // spaces would let it through.
  const std::vector<Case> cases = {
      {"one", {"a"}, true},
      {"32 distinct", NumberedCUIDs(32), true},
      {"33", NumberedCUIDs(33), false},
      {"empty list", {}, false},
      {"empty entry", {"a", ""}, false},
      {"trailing space", {"abc "}, false},
      {"leading tab", {"\tabc"}, false},
      {"trailing no-break space", {"abc\xC2\xA0"}, false},
      {"inner space", {"a b"}, true},
      {"comma", {"a,b"}, false},
      {"line feed", {"a\nb"}, false},
      {"carriage return", {"a\rb"}, false},
      {"512 bytes", {std::string(512, 'x')}, true},
      {"513 bytes", {std::string(513, 'x')}, false},
      {"duplicate", {"a", "b", "a"}, false},
      {"differ only in case", {"a", "A"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err = ValidateCUIDs(c.cuids);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      // Equality rather than IsError: the plain sentinel must come back, not a wrapped form of it.
      EXPECT_EQ(err, ErrInvalidRequest);
    }
  }
}

// A scripted send: one error per CUID in order, recording what was sent.
struct ScriptedSend {
  // May be shorter than the list of CUIDs; sends past its end succeed.
  std::vector<core::Error> errors;
  std::vector<std::string> sent;
  std::function<void(std::size_t)> after;  // runs after the i-th send

  // The returned function holds a pointer to this object, so the script must outlive the delivery
  // and must not be moved meanwhile.
  SendOne Fn() {
    return [this](const core::Context&, const std::string& cuid) {
      // Read before the push, so i is the zero-based number of this send and picks the matching
      // entry of errors.
      const std::size_t i = sent.size();
      sent.push_back(cuid);
      core::Error err = i < errors.size() ? errors[i] : core::Error();
      // Runs before the result is returned, so a hook that cancels the context does so while the
      // delivery loop still waits for this send.
      if (after) after(i);
      return err;
    };
  }
};

// The worst outcome decides the report's error whatever its position: an unknown outranks a
// rejection, and a rejection outranks an acceptance. For example rejected, accepted, unknown gives
// ErrResultUnknown, and accepted then rejected gives ErrProviderRejected.
TEST(DeliverTest, OutcomeOrders) {
  const core::Error ok;
  // An error that matches no known sentinel counts as unknown, since the platform may have acted
  // before the connection broke.
  const core::Error transport = core::Error::New("connection reset");
  // A wrapped rejection must still be classed as rejected, while the report carries the plain
  // sentinel.
  const core::Error wrapped_reject = core::WrapPrefix("xiaodu: ", ErrProviderRejected);
  using O = Outcome;
  struct Case {
    std::string name;
    std::vector<core::Error> errors;
    std::vector<O> outcomes;
    core::Error want;
  };
  // In the last case the deadline error comes from the send while the context passed to Deliver is
  // still live, so the loop goes on and the second CUID is accepted.
  const std::vector<Case> cases = {
      {"all accepted", {ok, ok}, {O::kAccepted, O::kAccepted}, {}},
      {"rejected accepted unknown",
       {ErrProviderRejected, ok, transport},
       {O::kRejected, O::kAccepted, O::kUnknown},
       ErrResultUnknown},
      {"unknown then rejected",
       {transport, ErrProviderRejected},
       {O::kUnknown, O::kRejected},
       ErrResultUnknown},
      {"two rejected",
       {ErrProviderRejected, wrapped_reject},
       {O::kRejected, O::kRejected},
       ErrProviderRejected},
      {"accepted then rejected",
       {ok, ErrProviderRejected},
       {O::kAccepted, O::kRejected},
       ErrProviderRejected},
      {"the unknown sentinel itself", {ErrResultUnknown}, {O::kUnknown}, ErrResultUnknown},
      {"a context error from the send",
       {core::DeadlineExceeded, ok},
       {O::kUnknown, O::kAccepted},
       ErrResultUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSend script{.errors = c.errors};
    // The list is as long as the script, so each send has its own scripted error.
    const auto cuids = NumberedCUIDs(c.errors.size());
    const Report report = Deliver(core::Context::Background(), cuids, script.Fn());
    EXPECT_EQ(script.sent, cuids) << "every CUID once, in list order";
    std::vector<Delivery> want;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      // Deliveries name a speaker by its position in the list, from 0, and not by its CUID.
      want.push_back({.Index = static_cast<int>(i), .Outcome = c.outcomes[i]});
    }
    EXPECT_EQ(report.result.Deliveries, want);
    // Accepted is set only when there is no error, so a single rejected or unknown speaker clears
    // it even if others accepted.
    EXPECT_EQ(report.result.Accepted, !c.want);
    // The loop has no single platform request to name, so the id stays empty even on success.
    EXPECT_TRUE(report.result.RequestID.empty());
    EXPECT_EQ(report.error, c.want) << report.error.Message();
  }
}

// A valid list with a context that has already ended still yields one entry per CUID, each marked
// not sent, with ErrResultUnknown as the overall error.
TEST(DeliverTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  ScriptedSend script;
  const Report report = Deliver(ctx, NumberedCUIDs(3), script.Fn());
  EXPECT_TRUE(script.sent.empty());
  EXPECT_FALSE(report.result.Accepted);
  EXPECT_EQ(report.error, ErrResultUnknown);
  // Stops the test on a wrong size, because the loop below would pass without checking anything on
  // an empty list.
  ASSERT_EQ(report.result.Deliveries.size(), 3u);
  for (const Delivery& d : report.result.Deliveries) EXPECT_EQ(d.Outcome, Outcome::kNotSent);
}

TEST(DeliverTest, ContextEndingHalfWayLeavesTheRestNotSent) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The second send is rejected and the context ends while it is under way.
  ScriptedSend script{.errors = {{}, ErrProviderRejected}};
  // The init-capture gives the lambda a plain reference to the structured binding. The lambda is
  // called only inside Deliver, while cancel is still in scope.
  script.after = [&cancel = cancel](std::size_t i) {
    // Number 1 is the second send. Its own answer is still recorded as rejected, and the ended
    // context takes effect from the third CUID on: 0 accepted, 1 rejected, 2 and 3 not sent.
    if (i == 1) cancel();
  };
  const Report report = Deliver(ctx, NumberedCUIDs(4), script.Fn());
  EXPECT_EQ(script.sent, (std::vector<std::string>{"cuid-0", "cuid-1"}));
  EXPECT_EQ(report.result.Deliveries, (std::vector<Delivery>{{0, Outcome::kAccepted},
                                                             {1, Outcome::kRejected},
                                                             {2, Outcome::kNotSent},
                                                             {3, Outcome::kNotSent}}));
  EXPECT_FALSE(report.result.Accepted);
  EXPECT_EQ(report.error, ErrResultUnknown) << "not sent outranks rejected";
}

// The list is checked before the loop starts. Unlike an ended context, a refused list leaves no
// deliveries at all, so the result equals a default one.
TEST(DeliverTest, InvalidListSendsNothing) {
  ScriptedSend script;
  const std::vector<std::string> cuids = {"a", "a"};
  const Report report = Deliver(core::Context::Background(), cuids, script.Fn());
  EXPECT_TRUE(script.sent.empty());
  EXPECT_EQ(report.error, ErrInvalidRequest);
  EXPECT_EQ(report.result, Result{});
}

// Whether a report shows that no platform was asked to act, so that nothing is remembered:
// only a refusal before the first send, or a loop that reached nobody.
TEST(NothingSentTest, OnlyRefusalsBeforeTheFirstSend) {
  const Result none;
  // Together with ErrResultUnknown this is what Deliver reports when the context has ended before
  // the first send.
  const Result not_sent{.Accepted = false,
                        .RequestID = {},
                        .Deliveries = {{0, Outcome::kNotSent}, {1, Outcome::kNotSent}}};
  // One unknown speaker is enough to say that something may have been sent, even though the other
  // was not reached.
  const Result half{.Accepted = false,
                    .RequestID = {},
                    .Deliveries = {{0, Outcome::kUnknown}, {1, Outcome::kNotSent}}};
  // With an empty result the error decides: invalid request, unsupported operation and not
  // configured mean nothing was sent, wrapped or not. Joining one of them to an unknown or a
  // rejection turns the answer to false. ErrResultUnknown counts as nothing sent only when the
  // deliveries are there and are all not sent. A result marked accepted or carrying a request id
  // gives false, even beside a refusal.
  const struct {
    std::string name;
    Report report;
    bool nothing_sent;
  } cases[] = {
      {"parameters refused", {none, ErrInvalidRequest}, true},
      {"operation refused", {none, ErrUnsupportedOperation}, true},
      {"no token", {none, ErrNotConfigured}, true},
      {"refusal wrapped", {none, core::WrapPrefix("xiaodu: ", ErrInvalidRequest)}, true},
      {"every speaker not sent", {not_sent, ErrResultUnknown}, true},
      {"platform refused", {none, ErrProviderRejected}, false},
      {"outcome unknown", {none, ErrResultUnknown}, false},
      {"unknown joined to a refusal",
       {none, core::Join(ErrResultUnknown, ErrInvalidRequest)},
       false},
      {"rejection joined to a refusal",
       {none, core::Join(ErrInvalidRequest, ErrProviderRejected)},
       false},
      {"deadline", {none, core::DeadlineExceeded}, false},
      {"access denied", {none, ErrAccessDenied}, false},
      {"accepted without speakers", {Result{.Accepted = true}, {}}, false},
      {"no error, not accepted", {none, {}}, false},
      {"platform request id with a refusal",
       {Result{.RequestID = "r-1"}, ErrInvalidRequest},
       false},
      {"one speaker unknown", {half, ErrResultUnknown}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NothingSent(c.report), c.nothing_sent);
  }
}

TEST(ResultJSONTest, Forms) {
  // An empty request id and an empty delivery list are left out, while accepted is written even
  // when false.
  EXPECT_EQ(jsonx::Marshal(Result{}), R"({"accepted":false})");
  EXPECT_EQ(jsonx::Marshal(Result{.Accepted = true,
                                  .RequestID = "r<1>",
                                  .Deliveries = {{0, Outcome::kAccepted}, {1, Outcome::kNotSent}}}),
            R"({"accepted":true,"request_id":"r\u003c1\u003e","deliveries":)"
            R"([{"index":0,"outcome":"accepted"},{"index":1,"outcome":"not_sent"}]})");
  // Reads the indexes as given, here 2 and 3, without renumbering them from 0.
  Result back;
  ASSERT_TRUE(
      jsonx::Unmarshal(R"({"accepted":false,"deliveries":[{"index":2,"outcome":"rejected"},)"
                       R"({"index":3,"outcome":"unknown"}]})",
                       back)
          .ok());
  EXPECT_EQ(back.Deliveries,
            (std::vector<Delivery>{{2, Outcome::kRejected}, {3, Outcome::kUnknown}}));
  // An outcome name outside the known set must fail to decode rather than fall back to a default.
  // The new last element merely serves as the destination, after the comparison above is done.
  EXPECT_FALSE(
      jsonx::Unmarshal(R"({"index":0,"outcome":"lost"})", back.Deliveries.emplace_back()).ok());
}

// Unlike Result, a Target leaves nothing out: empty strings are written as "" and an empty CUID
// list as [], in a fixed order of keys. Text that depends on this form would change if a field
// were moved, renamed or omitted when empty.
TEST(TargetJSONTest, CanonicalText) {
  EXPECT_EQ(jsonx::Marshal(Target{}),
            R"({"BindingFingerprint":"","RoomID":"","DeploymentID":"","HotelID":"","DeviceID":"",)"
            R"("Protocol":"","ExternalHotelID":"","RoomNo":"","CUIDs":[],"SkillID":""})");
  EXPECT_EQ(jsonx::Marshal(Target{.BindingFingerprint = "f<1>",
                                  .RoomID = "r1",
                                  .DeploymentID = "dep&1",
                                  .HotelID = "h1",
                                  .DeviceID = "d1",
                                  .Protocol = "mqtt",
                                  .CUIDs = {"c1", "c\"2"},
                                  .SkillID = "s"}),
            R"({"BindingFingerprint":"f\u003c1\u003e","RoomID":"r1","DeploymentID":"dep\u00261",)"
            R"("HotelID":"h1","DeviceID":"d1","Protocol":"mqtt","ExternalHotelID":"","RoomNo":"",)"
            R"("CUIDs":["c1","c\"2"],"SkillID":"s"})");
}

TEST(ActionTest, StrictDecodingKeepsParametersRaw) {
  Action action;
  ASSERT_TRUE(jsonx::DecodeBounded(R"({"provider":"xiaodu","hotel_id":"h1","device_id":"d1",)"
                                   R"("operation":"welcome","request_id":"r1",)"
                                   R"("parameters":{"text":"hi"}})",
                                   action, 65536)
                  .ok());
  // The parameters stay as the JSON text that came in; they are not parsed into fields here.
  EXPECT_EQ(action.Parameters.text, R"({"text":"hi"})");
  EXPECT_TRUE(action.Valid());
  // A separate action, so that nothing decoded above can affect this case. The unknown key
  // "priority" alone makes the input invalid.
  Action extra;
  EXPECT_EQ(jsonx::DecodeBounded(R"({"provider":"xiaodu","priority":1})", extra, 65536),
            jsonx::ErrInvalidJSON);
}

// Starts from a valid device action and changes it one case at a time. The device may be missing
// only for provider "tmall", spelled exactly so, with one of the two hotel operations; the welcome
// text case shows that a device given there is refused as well.
TEST(ActionTest, Validity) {
  const Action device{.Provider = "xiaodu",
                      .HotelID = "h1",
                      .DeviceID = "d1",
                      .Operation = "welcome",
                      .RequestID = "r1"};
  struct Case {
    std::string name;
    std::function<void(Action&)> edit;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"device action", [](Action&) {}, true},
      {"no hotel", [](Action& a) { a.HotelID.clear(); }, false},
      {"no operation", [](Action& a) { a.Operation.clear(); }, false},
      {"no request id", [](Action& a) { a.RequestID.clear(); }, false},
      {"128-byte request id", [](Action& a) { a.RequestID = std::string(128, 'r'); }, true},
      {"129-byte request id", [](Action& a) { a.RequestID = std::string(129, 'r'); }, false},
      {"xiaodu without device", [](Action& a) { a.DeviceID.clear(); }, false},
      {"tmall welcome text with device",
       [](Action& a) {
         a.Provider = "tmall";
         a.Operation = "AddOrUpdateWelcomeText";
       },
       false},
      {"tmall welcome text without device",
       [](Action& a) {
         a.Provider = "tmall";
         a.Operation = "AddOrUpdateWelcomeText";
         a.DeviceID.clear();
       },
       true},
      {"tmall custom scene without device",
       [](Action& a) {
         a.Provider = "tmall";
         a.Operation = "PostCustomScene";
         a.DeviceID.clear();
       },
       true},
      {"hotel operation name on another provider needs a device",
       [](Action& a) {
         a.Operation = "PostCustomScene";
         a.DeviceID.clear();
       },
       false},
      {"provider compared exactly",
       [](Action& a) {
         a.Provider = "Tmall";
         a.Operation = "PostCustomScene";
         a.DeviceID.clear();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so edits do not carry over to the next.
    Action a = device;
    c.edit(a);
    EXPECT_EQ(a.Valid(), c.valid);
  }
}

// In-process stand-ins for the service's collaborators, recording how they were called.
class FakeDirectory : public Directory {
 public:
  // Holds either a target or an error, so a test can replace it with a failure or edit the target
  // in place.
  core::Result<Target> answer = Target{};
  // Mutable because Resolve is const in the interface but has to record the call.
  mutable std::vector<std::string> calls;

  core::Result<Target> Resolve(const core::Context&, std::string_view provider,
                               std::string_view hotel_id,
                               std::string_view device_id) const override {
    // Joined as provider/hotel/device, for example "xiaodu/h1/d1", so one string comparison covers
    // the three arguments and their order.
    calls.push_back(std::string(provider) + "/" + std::string(hotel_id) + "/" +
                    std::string(device_id));
    return answer;
  }
};

class FakeHotelDirectory : public HotelDirectory {
 public:
  core::Result<HotelTarget> answer = HotelTarget{};
  mutable std::vector<std::string> calls;

  core::Result<HotelTarget> AuthorizeHotelConfiguration(const core::Context&,
                                                        std::string_view provider,
                                                        std::string_view hotel_id) const override {
    // The same form without a device, for example "tmall/h1".
    calls.push_back(std::string(provider) + "/" + std::string(hotel_id));
    return answer;
  }
};

class FakeSender : public Sender {
 public:
  // Result and error are set independently, so a test can pair a rejection with deliveries and
  // check that both are passed on.
  Result result{.Accepted = true, .RequestID = "p-1", .Deliveries = {{0, Outcome::kAccepted}}};
  core::Error error;
  struct Call {
    Target target;
    std::string operation;
    std::string parameters;
  };
  mutable std::vector<Call> calls;

  Report Send(const core::Context&, const Target& target, std::string_view operation,
              const jsonx::RawMessage& parameters) const override {
    // Copies the arguments, since the view and the references need not outlive the call.
    calls.push_back({target, std::string(operation), parameters.text});
    return {result, error};
  }
};

// Agrees with DeviceAction on hotel h1 and device d1, so a test needs to change just one field to
// cause a mismatch.
Target GoodTarget() {
  return Target{.BindingFingerprint = "fp",
                .RoomID = "r1",
                .DeploymentID = "dep1",
                .HotelID = "h1",
                .DeviceID = "d1",
                .Protocol = "mqtt",
                .CUIDs = {"c1", "c2"},
                .SkillID = "skill"};
}

// Holds the fakes by shared pointer beside the service that uses them, so their recorded calls can
// be read even after a test has removed one from the service.
class ExecuteTest : public ::testing::Test {
 protected:
  // Runs before each test, and is called again by the loops that need new fakes for each case. It
  // does not reset the hotel directory or the hotel configuration flag, so a loop that changes
  // those must restore them itself.
  void SetUp() override {
    directory_ = std::make_shared<FakeDirectory>();
    directory_->answer = GoodTarget();
    hotels_ = std::make_shared<FakeHotelDirectory>();
    hotels_->answer = HotelTarget{.HotelID = "h1", .ExternalHotelID = "ext-9", .Protocol = "mqtt"};
    sender_ = std::make_shared<FakeSender>();
    service_.Directory = directory_;
    // Both providers share one sender, so its call list shows a send under either name. Assigning
    // the whole map also restores an entry that a case has set to null.
    service_.Senders = {{"xiaodu", sender_}, {"tmall", sender_}};
  }

  // Room and deployment are left empty, which means they are not compared with the target.
  static Action DeviceAction() {
    return Action{.Provider = "xiaodu",
                  .HotelID = "h1",
                  .DeviceID = "d1",
                  .Operation = "welcome",
                  .RequestID = "r1",
                  .Parameters = {R"({"text":"hi"})"}};
  }
  // Has no device, as a hotel operation must not name one.
  static Action HotelAction() {
    return Action{.Provider = "tmall",
                  .HotelID = "h1",
                  .Operation = "AddOrUpdateWelcomeText",
                  .RequestID = "r1",
                  .Parameters = {R"({"text":"hi"})"}};
  }

  std::shared_ptr<FakeDirectory> directory_;
  std::shared_ptr<FakeHotelDirectory> hotels_;
  std::shared_ptr<FakeSender> sender_;
  Service service_;
};

// The error and the result of the sender come back together unchanged, so the outcome for each
// speaker survives a rejection. The sender gets the resolved target in full and the parameters as
// raw text.
TEST_F(ExecuteTest, DeviceActionReachesTheSenderWithTheWholeTarget) {
  sender_->error = ErrProviderRejected;
  sender_->result = Result{.Deliveries = {{0, Outcome::kRejected}}};
  const Report report = service_.Execute(core::Context::Background(), DeviceAction());
  EXPECT_EQ(report.error, ErrProviderRejected) << "the sender's error unchanged";
  EXPECT_EQ(report.result, sender_->result) << "and its result";
  EXPECT_EQ(directory_->calls, std::vector<std::string>{"xiaodu/h1/d1"});
  ASSERT_EQ(sender_->calls.size(), 1u);
  EXPECT_EQ(sender_->calls[0].target, GoodTarget());
  EXPECT_EQ(sender_->calls[0].operation, "welcome");
  EXPECT_EQ(sender_->calls[0].parameters, R"({"text":"hi"})");
}

// Two groups of refusals, told apart by resolves. An invalid action, a missing sender or a missing
// directory ends the call before the directory is asked; the other cases are refused on its
// answer. In both groups the sender is not reached.
TEST_F(ExecuteTest, RefusalsBeforeTheSender) {
  const core::Error backend_down = core::Error::New("backend down");
  struct Case {
    std::string name;
    std::function<void(Action&, Service&, FakeDirectory&)> edit;
    core::Error want;
    bool resolves;
  };
  // A target for another hotel, device or protocol gives ErrInvalidRequest, but a room or
  // deployment named in the action that differs from the target gives ErrAccessDenied. Errors from
  // the directory pass through as they are.
  const std::vector<Case> cases = {
      {"invalid action", [](Action& a, Service&, FakeDirectory&) { a.RequestID.clear(); },
       ErrInvalidRequest, false},
      {"unknown provider", [](Action& a, Service&, FakeDirectory&) { a.Provider = "huawei"; },
       ErrUnsupportedOperation, false},
      {"provider key exact", [](Action& a, Service&, FakeDirectory&) { a.Provider = "Xiaodu"; },
       ErrUnsupportedOperation, false},
      {"absent sender", [](Action&, Service& s, FakeDirectory&) { s.Senders["xiaodu"] = nullptr; },
       ErrUnsupportedOperation, false},
      {"no directory", [](Action&, Service& s, FakeDirectory&) { s.Directory = nullptr; },
       ErrNotConfigured, false},
      {"directory error unchanged",
       [&](Action&, Service&, FakeDirectory& d) { d.answer = backend_down; }, backend_down, true},
      {"no binding unchanged",
       [&](Action&, Service&, FakeDirectory& d) { d.answer = ErrNoBinding(); }, ErrNoBinding(),
       true},
      {"target of another hotel",
       [](Action&, Service&, FakeDirectory& d) { d.answer->HotelID = "h2"; }, ErrInvalidRequest,
       true},
      {"target of another device",
       [](Action&, Service&, FakeDirectory& d) { d.answer->DeviceID = "d2"; }, ErrInvalidRequest,
       true},
      {"udp target", [](Action&, Service&, FakeDirectory& d) { d.answer->Protocol = "udp"; },
       ErrInvalidRequest, true},
      {"protocol compared exactly",
       [](Action&, Service&, FakeDirectory& d) { d.answer->Protocol = "MQTT"; }, ErrInvalidRequest,
       true},
      {"room differs", [](Action& a, Service&, FakeDirectory&) { a.RoomID = "r2"; },
       ErrAccessDenied, true},
      {"deployment differs", [](Action& a, Service&, FakeDirectory&) { a.DeploymentID = "x"; },
       ErrAccessDenied, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the fakes before the edit below. Without it a null sender or a changed target from
    // one case would decide the next, and the call counts would add up.
    SetUp();
    Action action = DeviceAction();
    c.edit(action, service_, *directory_);
    const Report report = service_.Execute(core::Context::Background(), action);
    EXPECT_EQ(report.error, c.want) << report.error.Message();
    EXPECT_EQ(report.result, Result{});
    EXPECT_EQ(directory_->calls.size(), c.resolves ? 1u : 0u);
    EXPECT_TRUE(sender_->calls.empty());
  }
}

TEST_F(ExecuteTest, MatchingRoomAndDeploymentAreDelivered) {
  // The first element fixes the type as a pair of C strings, which the bare braces after it rely
  // on. The four pairs cover each combination of an empty and a matching value.
  for (const auto& [room, deployment] :
       {std::pair{"", ""}, {"r1", ""}, {"", "dep1"}, {"r1", "dep1"}}) {
    SCOPED_TRACE(std::string(room) + "|" + deployment);
    SetUp();
    Action action = DeviceAction();
    action.RoomID = room;
    action.DeploymentID = deployment;
    const Report report = service_.Execute(core::Context::Background(), action);
    EXPECT_TRUE(report.error.ok()) << report.error.Message();
    EXPECT_EQ(sender_->calls.size(), 1u);
  }
}

// The free function accepts a null service, but checks the action first: a valid one gives
// ErrNotConfigured, one without a hotel gives ErrInvalidRequest.
TEST_F(ExecuteTest, NoServiceIsNotConfiguredOnceTheActionIsValid) {
  EXPECT_EQ(Execute(nullptr, core::Context::Background(), DeviceAction()).error, ErrNotConfigured);
  Action invalid = DeviceAction();
  invalid.HotelID.clear();
  EXPECT_EQ(Execute(nullptr, core::Context::Background(), invalid).error, ErrInvalidRequest);
}

TEST_F(ExecuteTest, HotelConfigurationNeedsTheFlagAndADirectory) {
  // As assembled: flag off, no hotel directory.
  EXPECT_EQ(service_.Execute(core::Context::Background(), HotelAction()).error, ErrNotConfigured);
  // The directory alone is not enough while the flag is off.
  service_.HotelDirectory = hotels_;
  EXPECT_EQ(service_.Execute(core::Context::Background(), HotelAction()).error, ErrNotConfigured);
  // Now the reverse: the flag is on but there is no directory to ask.
  service_.HotelConfigurationEnabled = true;
  service_.HotelDirectory = nullptr;
  EXPECT_EQ(service_.Execute(core::Context::Background(), HotelAction()).error, ErrNotConfigured);
  EXPECT_TRUE(hotels_->calls.empty());
  EXPECT_TRUE(directory_->calls.empty()) << "the device directory is not asked";
  EXPECT_TRUE(sender_->calls.empty());
}

// The target is built from the hotel answer alone, so the fields for room, device, CUIDs and skill
// stay empty. The operation and request id show that the action took the normal way through the
// sender.
TEST_F(ExecuteTest, HotelConfigurationSendsOnlyTheHotelTarget) {
  service_.HotelConfigurationEnabled = true;
  service_.HotelDirectory = hotels_;
  const Report report = service_.Execute(core::Context::Background(), HotelAction());
  EXPECT_TRUE(report.error.ok()) << report.error.Message();
  EXPECT_EQ(report.result.RequestID, "p-1");
  EXPECT_EQ(hotels_->calls, std::vector<std::string>{"tmall/h1"});
  ASSERT_EQ(sender_->calls.size(), 1u);
  EXPECT_EQ(sender_->calls[0].target,
            (Target{.HotelID = "h1", .Protocol = "mqtt", .ExternalHotelID = "ext-9"}));
  EXPECT_EQ(sender_->calls[0].operation, "AddOrUpdateWelcomeText");
  EXPECT_TRUE(directory_->calls.empty());
}

TEST_F(ExecuteTest, HotelAnswerRefusals) {
  service_.HotelConfigurationEnabled = true;
  service_.HotelDirectory = hotels_;
  // A copy, because the loop below overwrites the answer it is taken from.
  const HotelTarget good = hotels_->answer.value();
  struct Case {
    std::string name;
    core::Result<HotelTarget> answer;
    core::Error want;
  };
  // The members are hotel id, external id and protocol in that order. Each refused answer has a
  // single wrong field, and an error from the hotel directory is returned as it is.
  const std::vector<Case> cases = {
      {"access denied unchanged", ErrAccessDenied, ErrAccessDenied},
      {"another hotel", HotelTarget{"h2", good.ExternalHotelID, "mqtt"}, ErrInvalidRequest},
      {"no external id", HotelTarget{"h1", "", "mqtt"}, ErrInvalidRequest},
      {"udp", HotelTarget{"h1", good.ExternalHotelID, "udp"}, ErrInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the answer changes between cases, so the fixture need not be rebuilt. The sender's call
    // list therefore spans the whole loop, and the one check after it covers all the cases.
    hotels_->answer = c.answer;
    const Report report = service_.Execute(core::Context::Background(), HotelAction());
    EXPECT_EQ(report.error, c.want);
    EXPECT_EQ(report.result, Result{});
  }
  EXPECT_TRUE(sender_->calls.empty());
}

}  // namespace
}  // namespace kavel::modules::voice
