/*
 * Tests how RouteResolver goes from a request to a decision, at two levels. The RouteResolverTest
 * fixture runs the assembled stack against fakes and compares both the outcome and the exact
 * lookups the backend received. The RouteResolverStepsTest cases replace the authenticator and the
 * binding source with fixed answers, to reach disagreements the real parts do not produce and to
 * count proofs. Throughout, the order matters as much as the verdict: claim, proof if it needs no
 * binding, lookup, checks of the binding, then the proof that needs it.
 */
#include "internal/bootstrap/resolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "internal/bootstrap/test_bodies.h"
#include "internal/bootstrap/test_stack.h"
#include "internal/core/request_notes.h"
#include "internal/testsupport/fake_json.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/matchers.h"
#include "internal/testsupport/providerfakes/xiaodu.h"

namespace kavel::bootstrap {
namespace {

using namespace std::chrono_literals;
namespace ingress = modules::voice::ingress;
namespace fakes = testsupport::providerfakes;
namespace kavelfake = testsupport::kavelfake;
using clients::kavel::Binding;
using ingress::Decision;
using testing::AliBody;
using Req = testing::LegacyRequest;
using testing::AliFields;
using testing::DirectiveBody;
using testing::TCLBody;

constexpr std::string_view kDuerOS = "DuerOS.ConnectedHome.Control";
constexpr std::string_view kX2BOS = "X2BOS.ConnectedHome.Discovery";
constexpr std::string_view kAppKey = testing::kTestAppKey;

using Want = std::variant<Decision, core::Error>;
// Named as Want values so that the tables can put a refusal and a Decision in the same column.
const Want kDenied = ingress::ErrRouteAccessDenied;
const Want kNotReady = ingress::ErrRouteSourceNotReady;
const Want kNotFound = ingress::ErrRouteNotFound;

bool SameDecision(const Decision& a, const Decision& b) {
  return a.CUID == b.CUID && a.Protocol == b.Protocol && a.HotelID == b.HotelID &&
         a.DeviceID == b.DeviceID;
}

// Takes either alternative of Want. The ASSERTs return from this helper only, so a caller's loop
// goes on to its next checks and cases after a mismatch.
void ExpectOutcome(const core::Result<Decision>& got, const Want& want) {
  if (const auto* d = std::get_if<Decision>(&want)) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(SameDecision(*got, *d))
        << got->CUID << " " << got->Protocol << " " << got->HotelID << " " << got->DeviceID;
  } else {
    const core::Error& err = std::get<core::Error>(want);
    ASSERT_FALSE(got.has_value()) << "decided " << got->CUID;
    // Matched with IsError and not with ==, so an error that wraps the sentinel should satisfy it
    // too.
    EXPECT_THAT(got.error(), testsupport::IsError(err))
        << "got \"" << got.error().Message() << "\", want \"" << err.Message() << "\"";
  }
}

// The assembled resolver: the dispatcher over real provider clients, the backend client, all
// against loopback fakes.
class RouteResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::VoiceStack::TrustFakes(); }

  void SetUp() override {
    // A fatal failure inside Start() would only leave Start(); this wrapper also stops SetUp
    // before the pointers below are taken from a stack that is half started.
    ASSERT_NO_FATAL_FAILURE(stack_.Start());
    backend_ = stack_.backend_fake.get();
    xiaodu_fake_ = stack_.xiaodu_fake.get();
    client_ = stack_.backend;
    auth_ = stack_.dispatcher;
    resolver_ = stack_.resolver;
  }

  clients::kavel::Identity Identity() const { return stack_.Identity(); }

  // The "cuid" and "provider" of each binding lookup, as "provider/cuid".
  std::vector<std::string> Lookups() const {
    // Each entry is the query as the fake received it, for example "cuid=cuid-xd&provider=xiaodu".
    // The "&" inside a joined CUID shows up escaped, as in "cuid=h-ali%26101&provider=tmall".
    std::vector<std::string> out;
    for (const auto& r : backend_->Requests(kavelfake::Endpoint::kResolveBinding)) {
      out.push_back(r.query);
    }
    return out;
  }

  // Owns the fakes. backend_ and xiaodu_fake_ below are borrowed from it and are valid only while
  // it lives; the shared pointers are further references to its parts.
  testing::VoiceStack stack_;
  const core::Context bg_ = core::Context::Background();
  kavelfake::Backend* backend_ = nullptr;
  fakes::Xiaodu* xiaodu_fake_ = nullptr;
  std::shared_ptr<const clients::kavel::Client> client_;
  std::shared_ptr<const AuthDispatcher> auth_;
  std::shared_ptr<const RouteResolver> resolver_;
};

// Each case fixes the outcome and the lookups together. An empty list proves that the request was
// refused before the backend was asked, which the verdict alone could not show: a wrong token and
// a backend 403 both end as kDenied.
TEST_F(RouteResolverTest, EachRouteFromClaimToDecision) {
  using Edit = std::function<void(kavelfake::Backend&)>;
  // Makes the lookup fail with a bare status. Of those used here 401 and 403 become denied and 404
  // not found, while 408, 409 and 500 fall through to not ready.
  auto fault = [](int status) {
    return [status](kavelfake::Backend& b) {
      b.SetFault(kavelfake::Endpoint::kResolveBinding, {.status = status});
    };
  };
  // Changes one member of an otherwise good answer, so a case fails for that member alone. The
  // values are captured by copy because the edit runs later, when the fake answers.
  auto edit = [](std::string member, std::string value) {
    return [member, value](kavelfake::Backend& b) {
      b.SetFault(kavelfake::Endpoint::kResolveBinding,
                 {.edit = [member, value](platform::jsonx::Value& data) {
                   testsupport::SetMember(data, member, value);
                 }});
    };
  };
  const Request duer = Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"));
  // Goes through the same action as the DuerOS request but is claimed as another provider. Its
  // binding is looked up under "tcl", and its proof waits for that binding.
  const Request x2bos = Req("XiaoDu", DirectiveBody(kX2BOS, "cuid-tcl", "iot-tcl"));
  const Request ali = Req("aligenie", AliBody({}, kAppKey));
  // This speaker is bound, yet no lookup may happen: the proof for this route is tried without a
  // binding and comes back as not ready.
  const Request tv = Req("GetDevicesStatusForTV", TCLBody("h-tv", "101"));
  const struct {
    std::string name;
    Request req;
    Edit setup;
    Want want;
    std::vector<std::string> lookups;
  } cases[] = {
      {"DuerOS",
       duer,
       nullptr,
       Decision{"cuid-xd", "mqtt", "h1", "d1"},
       {"cuid=cuid-xd&provider=xiaodu"}},
      {"X2BOS is looked up under tcl",
       x2bos,
       nullptr,
       Decision{"cuid-tcl", "udp", "h2", "d2"},
       {"cuid=cuid-tcl&provider=tcl"}},
      {"AliGenie",
       ali,
       nullptr,
       Decision{"h-ali&101", "mqtt", "h3", "d3"},
       {"cuid=h-ali%26101&provider=tmall"}},
      {"DuerOS token refused: no lookup",
       Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "wrong")),
       nullptr,
       kDenied,
       {}},
      {"AliGenie signed with another key: no lookup",
       Req("aligenie", AliBody({}, "other")),
       nullptr,
       kDenied,
       {}},
      {"AliGenie signed under another application name: no lookup",
       Req("aligenie", AliBody({.app_name = "other-skill"}, kAppKey)),
       nullptr,
       kDenied,
       {}},
      {"TCL/TV bound but never proven: no lookup", tv, nullptr, kNotReady, {}},
      {"TCL/TV not bound, answered as bound: no lookup",
       Req("GetDevicesForTV", TCLBody("h-tv", "102")),
       nullptr,
       kNotReady,
       {}},
      {"unbound speaker, unproven: no lookup",
       Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-none", "t")),
       nullptr,
       kDenied,
       {}},
      {"unbound speaker, proven",
       Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-none", "iot-none")),
       nullptr,
       kNotFound,
       {"cuid=cuid-none&provider=xiaodu"}},
      {"unbound X2BOS speaker looks like a refused proof",
       Req("XiaoDu", DirectiveBody(kX2BOS, "cuid-none", "iot-tcl")),
       nullptr,
       kDenied,
       {"cuid=cuid-none&provider=tcl"}},
      {"X2BOS binding filed under TCL in capitals",
       x2bos,
       edit("provider", "TCL"),
       kNotReady,
       {"cuid=cuid-tcl&provider=tcl"}},
      {"backend 401", duer, fault(401), kDenied, {"cuid=cuid-xd&provider=xiaodu"}},
      {"backend 403", duer, fault(403), kDenied, {"cuid=cuid-xd&provider=xiaodu"}},
      {"backend 404", duer, fault(404), kNotFound, {"cuid=cuid-xd&provider=xiaodu"}},
      {"backend 409", duer, fault(409), kNotReady, {"cuid=cuid-xd&provider=xiaodu"}},
      {"backend 408", duer, fault(408), kNotReady, {"cuid=cuid-xd&provider=xiaodu"}},
      {"backend 500", duer, fault(500), kNotReady, {"cuid=cuid-xd&provider=xiaodu"}},
      {"backend cuts the connection",
       duer,
       [](kavelfake::Backend& b) {
         // No status arrives at all, so the failure holds no HTTPError and counts as not ready.
         b.SetFault(kavelfake::Endpoint::kResolveBinding, {.cut = true});
       },
       kNotReady,
       {"cuid=cuid-xd&provider=xiaodu"}},
      {"DuerOS binding filed under tcl",
       duer,
       edit("provider", "tcl"),
       kNotReady,
       {"cuid=cuid-xd&provider=xiaodu"}},
      {"binding over tcp",
       duer,
       edit("comm_type", "tcp"),
       kNotReady,
       {"cuid=cuid-xd&provider=xiaodu"}},
      {"binding without deployment",
       duer,
       edit("deployment_id", ""),
       kNotReady,
       {"cuid=cuid-xd&provider=xiaodu"}},
      {"binding of X2BOS without skill",
       x2bos,
       edit("skill_id", ""),
       kNotReady,
       {"cuid=cuid-tcl&provider=tcl"}},
      {"DuerOS binding of another speaker",
       duer,
       edit("cuid_value", "cuid-other"),
       kNotReady,
       {"cuid=cuid-xd&provider=xiaodu"}},
      {"X2BOS binding of another speaker",
       x2bos,
       edit("cuid_value", "cuid-tc"),
       kNotReady,
       {"cuid=cuid-tcl&provider=tcl"}},
      {"AliGenie binding of another room",
       ali,
       edit("cuid_value", "h-ali&102"),
       kNotReady,
       {"cuid=h-ali%26101&provider=tmall"}},
      {"DuerOS binding stored in capitals between spaces",
       duer,
       edit("cuid_value", " CUID-XD\t"),
       Decision{"cuid-xd", "mqtt", "h1", "d1"},
       {"cuid=cuid-xd&provider=xiaodu"}},
      {"malformed claim: no lookup",
       Req("XiaoDu", DirectiveBody(kDuerOS, "", "t")),
       nullptr,
       kDenied,
       {}},
      {"unknown namespace: no lookup",
       Req("XiaoDu", DirectiveBody("Other", "c", "t")),
       nullptr,
       kDenied,
       {}},
      {"route never served: no lookup",
       Req("Dui", DirectiveBody(kDuerOS, "cuid-xd", "t")),
       nullptr,
       kNotReady,
       {}},
      {"joined CUID over 1,024 bytes: no lookup",
       Req("GetDevicesForTV", TCLBody(std::string(512, 'h'), std::string(512, 'r'))),
       nullptr,
       kDenied,
       {}},
  };
  // Gives the unbound speaker a valid token, so its proof succeeds and the missing binding is what
  // refuses it. Without this the "unbound speaker, proven" case would be denied before the lookup,
  // like the unproven one.
  xiaodu_fake_->AddIotToken("cuid-none", "bot-1", "iot-none");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are cleared before the setup runs, so neither the previous case's fault nor its lookups
    // leak into this one.
    backend_->ClearFaults();
    backend_->ClearRequests();
    if (c.setup) c.setup(*backend_);
    ExpectOutcome(resolver_->Resolve(bg_, c.req), c.want);
    EXPECT_EQ(Lookups(), c.lookups);
  }
}

// What the access line learns of a call: which check refused it, or where it was bound; never
// the token.
TEST_F(RouteResolverTest, NotesSayWhichCheckRefusedAndWhereACallWasBound) {
  // The reason can say more than the caller is told. For the unbound X2BOS speaker the error is
  // access denied, but the note is taken from the lookup's own refusal, before that is replaced,
  // and reads "speaker not bound".
  const struct {
    std::string name;
    Request req;
    std::vector<std::pair<std::string, std::string>> notes;
  } cases[] = {
      {"bound",
       Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "iot-xd")),
       {{"hotel", "h1"}, {"room", "r1"}}},
      {"token refused",
       Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "stolen")),
       {{"reason", "iot token refused"}}},
      {"signature wrong",
       Req("aligenie", AliBody({}, "guess")),
       {{"reason", "signature mismatch"}}},
      {"unbound",
       Req("XiaoDu", DirectiveBody(kX2BOS, "cuid-none", "t")),
       {{"reason", "speaker not bound"}}},
      {"namespace",
       Req("XiaoDu", DirectiveBody("Other", "c", "t")),
       {{"reason", "namespace not served"}}},
      {"TCL/TV",
       Req("GetDevicesForTV", TCLBody("h-tv", "101")),
       {{"reason", "route not proven by any platform"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto notes = std::make_shared<core::RequestNotes>();
    (void)resolver_->Resolve(core::Context::WithNotes(bg_, notes), c.req);
    // Compares the whole list in order, so an extra note fails the case as well. A refused call
    // therefore leaves its reason and no hotel or room.
    EXPECT_EQ(notes->Read().fields, c.notes);
  }
}

TEST_F(RouteResolverTest, IncompleteConfigurationIsNeverReadyAndCallsNobody) {
  // Ready returns an error, and an error that is set converts to true; EXPECT_FALSE here means the
  // resolver is ready.
  EXPECT_FALSE(resolver_->Ready(bg_)) << "the fake backend knows this identity";
  const Request duer = Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "iot-xd"));
  // Shows that the complete resolver decides this very request, so the refusals below are due to
  // the part each case leaves out.
  ASSERT_TRUE(resolver_->Resolve(bg_, duer));
  // Drops what the two successful calls above sent, so the zero counts at the end speak for the
  // incomplete resolvers only.
  backend_->ClearRequests();
  xiaodu_fake_->ClearRequests();

  // Each case lacks exactly one part. With a null client the factory leaves both the bindings and
  // the readiness check empty, so that resolver has nothing to call.
  const struct {
    std::string name;
    std::shared_ptr<const RouteResolver> resolver;
  } cases[] = {
      {"no token", NewBackendRouteResolver(auth_, client_, {.Source = backend_->Source()})},
      {"no source", NewBackendRouteResolver(auth_, client_, {.Token = backend_->Token()})},
      {"no authenticator", NewBackendRouteResolver(nullptr, client_, Identity())},
      {"no backend", NewBackendRouteResolver(auth_, nullptr, Identity())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.resolver->Ready(bg_), testsupport::IsError(ingress::ErrRouteSourceNotReady));
    ExpectOutcome(c.resolver->Resolve(bg_, duer), kNotReady);
  }
  EXPECT_EQ(backend_->RequestCount(), 0u);
  EXPECT_EQ(xiaodu_fake_->RequestCount(), 0u);
}

// Ready must ask the backend each time and not remember an earlier success: the same resolver is
// ready first and fails once the fake answers 503.
TEST_F(RouteResolverTest, ReadinessIsTheBackendIdentityCheck) {
  EXPECT_FALSE(resolver_->Ready(bg_));
  EXPECT_EQ(backend_->Requests(kavelfake::Endpoint::kMe).size(), 1u);
  backend_->SetFault(kavelfake::Endpoint::kMe, {.status = 503});
  EXPECT_TRUE(resolver_->Ready(bg_));
  // Another service's credentials are not this one's.
  backend_->ClearFaults();
  // Token and source are both non-empty, so the configuration counts as complete and it is the
  // backend's check that turns this identity away.
  auto other = NewBackendRouteResolver(auth_, client_, {.Token = "other", .Source = "x"});
  EXPECT_TRUE(other->Ready(bg_));
}

TEST_F(RouteResolverTest, ABackendThatHangsEndsWithTheDeadline) {
  // The delay of 3 s is far beyond the 200 ms deadline, so the lookup ends by the deadline and not
  // by an answer. The token check runs first and spends part of the same 200 ms.
  backend_->SetFault(kavelfake::Endpoint::kResolveBinding, {.delay = 3s});
  auto [ctx, cancel] = core::Context::WithTimeout(bg_, 200ms);
  auto got = resolver_->Resolve(ctx, Req("XiaoDu", DirectiveBody(kDuerOS, "cuid-xd", "iot-xd")));
  cancel();
  ASSERT_FALSE(got);
  // Not a verdict on the caller: whatever the ingress makes of it is "not ready".
  EXPECT_THAT(got.error(), ::testing::Not(testsupport::IsError(ingress::ErrRouteAccessDenied)));
  EXPECT_THAT(got.error(), ::testing::Not(testsupport::IsError(ingress::ErrRouteNotFound)));
  EXPECT_EQ(xiaodu_fake_->Requests(fakes::Xiaodu::Endpoint::kCheckIotToken).size(), 1u)
      << "proven once, before the lookup, and never again";
}

// Stand-ins for the steps the real parts never reach: a claim and proof given outright, a
// binding given outright.
class FixedAuth : public VoiceAuthenticator {
 public:
  // Counts the call before looking at the claim, so a claim that fails is counted too. The request
  // is ignored, which lets tests pass "{}" as the body.
  core::Result<VoiceClaim> Claim(const core::Context&, const Request&) const override {
    ++extracts;
    if (!claim) return claim.error();
    return VoiceClaim{*claim, needs_binding};
  }
  core::Result<VerifiedVoiceIdentity> Authenticate(const core::Context&, const Request&,
                                                   const Binding* binding) const override {
    ++proofs;
    // Keeps what the last call was given, so a test can tell a proof made before the lookup from
    // one made against the binding.
    with_binding = binding != nullptr;
    return proof;
  }
  core::Result<VerifiedVoiceIdentity> claim = VerifiedVoiceIdentity{"xiaodu", "c1"};
  core::Result<VerifiedVoiceIdentity> proof = VerifiedVoiceIdentity{"xiaodu", "c1"};
  bool needs_binding = false;
  // The counters are mutable because the interface's methods are const.
  mutable int extracts = 0;
  mutable int proofs = 0;
  mutable bool with_binding = false;
};

class FixedBindings : public VoiceBindingClient {
 public:
  core::Result<Binding> ResolveBinding(const core::Context&, const clients::kavel::Identity&,
                                       std::string_view provider,
                                       std::string_view cuid) const override {
    // Still held while the hook below runs, so a hook must not call ResolveBinding again on the
    // same object: the mutex is not recursive and would deadlock.
    std::lock_guard lock(mu);
    lookups.push_back(std::string(provider) + "/" + std::string(cuid));
    // Runs while the lookup is still under way, and a good binding is returned afterwards. A
    // cancel made here is therefore noticed only by the resolver's own context check after the
    // lookup.
    if (during) during();
    return binding;
  }
  core::Result<Binding> binding = Binding{.Provider = "xiaodu",
                                          .HotelID = "h1",
                                          .RoomID = "r1",
                                          .DeviceID = "d1",
                                          .DeploymentID = "dep1",
                                          .CommType = "mqtt",
                                          .CUIDValue = "c1"};
  std::function<void()> during;
  mutable std::mutex mu;
  mutable std::vector<std::string> lookups;
};

// The column of proofs shows how far a request came. The proof needs no binding here, so it runs
// before the lookup: a case refused over its binding counts 1, and one refused over its claim, its
// route or its CUID counts 0.
TEST(RouteResolverStepsTest, ChecksBetweenClaimBindingAndProof) {
  using Edit = std::function<void(FixedAuth&, FixedBindings&, Request&)>;
  const core::Error own = core::Error::New("authenticator's own error");
  // Edits a copy of the default binding and stores it back, so a case names only the field it
  // changes. Values are compared exactly: "udp" is decided while "MQTT" in capitals is not ready.
  auto binding = [](std::function<void(Binding&)> f) {
    return [f](FixedAuth&, FixedBindings& b, Request&) {
      Binding copy = *b.binding;
      f(copy);
      b.binding = copy;
    };
  };
  const struct {
    std::string name;
    Edit edit;
    Want want;
    int proofs;
  } cases[] = {
      {"decided", [](FixedAuth&, FixedBindings&, Request&) {}, Decision{"c1", "mqtt", "h1", "d1"},
       1},
      {"udp unit", binding([](Binding& b) { b.CommType = "udp"; }),
       Decision{"c1", "udp", "h1", "d1"}, 1},
      {"MQTT in capitals", binding([](Binding& b) { b.CommType = "MQTT"; }), kNotReady, 1},
      {"binding of another provider", binding([](Binding& b) { b.Provider = "tcl"; }), kNotReady,
       1},
      {"no deployment", binding([](Binding& b) { b.DeploymentID = ""; }), kNotReady, 1},
      {"no stored CUID", binding([](Binding& b) { b.CUIDValue = ""; }), kNotReady, 1},
      {"no room", binding([](Binding& b) { b.RoomID = ""; }), kNotReady, 1},
      {"no hotel", binding([](Binding& b) { b.HotelID = ""; }), kNotReady, 1},
      {"no device", binding([](Binding& b) { b.DeviceID = ""; }), kNotReady, 1},
      {"skill not needed", binding([](Binding& b) { b.SkillID = ""; }),
       Decision{"c1", "mqtt", "h1", "d1"}, 1},
      {"wrapped backend 403",
       [](FixedAuth&, FixedBindings& b, Request&) {
         // The status must be found through the wrapping, or this 403 would be taken for a backend
         // that is not ready.
         b.binding = core::WrapPrefix("lookup: ", clients::kavel::MakeHTTPError(403));
       },
       kDenied, 1},
      {"backend 302",
       [](FixedAuth&, FixedBindings& b, Request&) {
         // A status the mapping does not name is not held against the caller.
         b.binding = clients::kavel::MakeHTTPError(302);
       },
       kNotReady, 1},
      {"proof of another CUID",
       [](FixedAuth& a, FixedBindings&, Request&) {
         // The provider still agrees; a different CUID alone is enough to refuse.
         a.proof = VerifiedVoiceIdentity{"xiaodu", "c2"};
       },
       kDenied, 1},
      {"X2BOS proven as tcl",
       [](FixedAuth& a, FixedBindings& b, Request&) {
         // The binding is filed under "tcl" and matches the lookup, so only the proof is at odds
         // with the claim. Sharing TCL's bindings does not make the two providers equal when proof
         // and claim are compared.
         a.claim = VerifiedVoiceIdentity{"tcl-x2bos", "c1"};
         a.proof = VerifiedVoiceIdentity{"tcl", "c1"};
         Binding copy = *b.binding;
         copy.Provider = "tcl";
         b.binding = copy;
       },
       kDenied, 1},
      {"proof error passed up", [own](FixedAuth& a, FixedBindings&, Request&) { a.proof = own; },
       own, 1},
      {"claim error passed up", [own](FixedAuth& a, FixedBindings&, Request&) { a.claim = own; },
       own, 0},
      {"aligenie claimed by xiaodu",
       [](FixedAuth&, FixedBindings&, Request& r) { r.Action = "aligenie"; }, kDenied, 0},
      {"TCL/TV route claimed by tcl-x2bos",
       [](FixedAuth& a, FixedBindings&, Request& r) {
         // This route allows the "tcl" provider alone. The check uses the provider as claimed,
         // before "tcl-x2bos" is turned into "tcl" for the lookup.
         r.Action = "SetDevicesForTV";
         a.claim = VerifiedVoiceIdentity{"tcl-x2bos", "c1"};
       },
       kDenied, 0},
      {"XiaoDu claimed by tmall",
       [](FixedAuth& a, FixedBindings&, Request&) {
         a.claim = VerifiedVoiceIdentity{"tmall", "c1"};
       },
       kDenied, 0},
      {"route outside the table",
       [](FixedAuth&, FixedBindings&, Request& r) { r.Action = "login"; }, kNotReady, 0},
      {"claimed CUID with NUL",
       [](FixedAuth& a, FixedBindings&, Request&) {
         // The length is given because a string built from the plain literal would end at the NUL
         // and be just "c".
         a.claim = VerifiedVoiceIdentity{"xiaodu", std::string("c\0", 2)};
       },
       kDenied, 0},
      {"claimed CUID blank",
       [](FixedAuth& a, FixedBindings&, Request&) {
         a.claim = VerifiedVoiceIdentity{"xiaodu", " "};
       },
       kDenied, 0},
      {"cancelled during the lookup, proven before it",
       [](FixedAuth&, FixedBindings& b, Request&) {
         b.during = [] {};  // replaced below with the context's cancel
       },
       Want(core::Canceled), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = std::make_shared<FixedAuth>();
    auto bindings = std::make_shared<FixedBindings>();
    Request req = Req("XiaoDu", "{}");
    c.edit(*auth, *bindings, req);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    // The table is built before any context exists, so its empty hook only marks the case; here it
    // becomes the cancel of this run's context.
    if (bindings->during) bindings->during = cancel;
    // The null readiness check does not matter to Resolve, which asks only for authenticator,
    // bindings, token and source.
    const RouteResolver resolver(auth, bindings, {.Token = "t", .Source = "s"}, nullptr);
    ExpectOutcome(resolver.Resolve(ctx, req), c.want);
    EXPECT_EQ(auth->proofs, c.proofs);
    cancel();
  }
}

// The backend found the binding by the claimed CUID, so a stored value that differs in more
// than case and surrounding white space is another speaker's: refused as not ready before
// any proof rests on it, with one WARN line that names nothing of that speaker.
TEST(RouteResolverStepsTest, TheBindingMustNameTheClaimedSpeaker) {
  // Only the ends are trimmed and only ASCII letters are folded. " c1\t\r\n" and "C1" therefore
  // name c1, while "c 1" keeps its inner space and a fullwidth letter stays a different one. "c12"
  // and "c1" are tried both ways round, so a comparison by prefix would fail.
  const struct {
    std::string claimed;
    std::string stored;
    bool accepted;
  } cases[] = {
      {"c1", "c1", true},
      {"c1", "C1", true},
      {"AbC-1", "aBc-1", true},
      {"c1", " c1\t\r\n", true},
      {" c1 ", "c1", true},
      {"c1", "c1\u3000", true},  // ideographic space
      {"h-ali&101", "H-ALI&101", true},
      {"c1", "c2", false},
      {"c1", "c12", false},
      {"c12", "c1", false},
      {"c1", "c 1", false},
      {"c1", "c1\u00a0x", false},
      {"c1", "\uff431", false},  // fullwidth c, then 1
      {"h-ali&101", "h-ali&102", false},
      {"h-ali&101", "h-ali", false},
  };
  for (const auto& c : cases) {
    // The name check sits after the early proof and before the late one, so the verdict has to be
    // the same in both modes while the number of proofs differs.
    for (const bool needs_binding : {false, true}) {
      SCOPED_TRACE("claimed \"" + c.claimed + "\", stored \"" + c.stored + "\"" +
                   (needs_binding ? ", proof needs the binding" : ""));
      testsupport::LogCapture log;
      auto auth = std::make_shared<FixedAuth>();
      auth->needs_binding = needs_binding;
      auth->claim = auth->proof = VerifiedVoiceIdentity{"xiaodu", c.claimed};
      auto bindings = std::make_shared<FixedBindings>();
      Binding b = *bindings->binding;
      // Room and unit get values found nowhere else, so a hit in the log below can only come from
      // this binding. The hotel keeps "h1", since the warning is meant to carry it.
      b.RoomID = "room-9";
      b.DeviceID = "unit-9";
      b.CUIDValue = c.stored;
      bindings->binding = b;
      const RouteResolver resolver(auth, bindings, {.Token = "t", .Source = "s"}, nullptr);
      auto notes = std::make_shared<core::RequestNotes>();
      auto got = resolver.Resolve(core::Context::WithNotes(core::Context::Background(), notes),
                                  Req("XiaoDu", "{}"));
      const std::vector<std::string> warnings = log.Records("binding names another speaker");
      if (c.accepted) {
        // The decision carries the CUID as claimed, not as stored: claimed "AbC-1" with stored
        // "aBc-1" gives "AbC-1".
        ExpectOutcome(got, Decision{c.claimed, "mqtt", "h1", "unit-9"});
        EXPECT_TRUE(warnings.empty());
        continue;
      }
      ExpectOutcome(got, kNotReady);
      // A proof that needs the binding must not run against another speaker's; one that needs none
      // has already run by then.
      EXPECT_EQ(auth->proofs, needs_binding ? 0 : 1);
      // The whole list is compared, so this also shows that hotel and room are not noted for a
      // binding that was refused.
      EXPECT_EQ(notes->Read().fields, (std::vector<std::pair<std::string, std::string>>{
                                          {"reason", "binding names another speaker"}}));
      ASSERT_EQ(warnings.size(), 1u);
      std::map<std::string, std::string> f = testsupport::LogFields(warnings[0]);
      EXPECT_EQ(f["level"], "WARN");
      EXPECT_EQ(f["provider"], "xiaodu");
      EXPECT_EQ(f["hotel"], "h1");
      for (const std::string& line : log.Lines()) {
        // Searched with quotes around it, as a whole value: a short one such as "c2" could
        // otherwise turn up by chance inside some other text.
        for (const std::string& owners : {b.RoomID, b.DeviceID, c.stored}) {
          EXPECT_EQ(line.find('"' + owners + '"'), std::string::npos) << line;
        }
      }
    }
  }
}

// The spaces around the CUID are ignored only when the claim is compared with the binding. The
// lookup sends " c1 " unchanged and the decision returns it unchanged; only the provider is
// replaced for the lookup.
TEST(RouteResolverStepsTest, LooksUpX2BOSUnderTCLAndDecidesTheClaimedCUID) {
  auto auth = std::make_shared<FixedAuth>();
  auth->claim = auth->proof = VerifiedVoiceIdentity{"tcl-x2bos", " c1 "};
  auto bindings = std::make_shared<FixedBindings>();
  Binding b = *bindings->binding;
  b.Provider = "tcl";
  bindings->binding = b;
  const RouteResolver resolver(auth, bindings, {.Token = "t", .Source = "s"}, nullptr);
  ExpectOutcome(resolver.Resolve(core::Context::Background(), Req("XiaoDu", "{}")),
                Decision{" c1 ", "mqtt", "h1", "d1"});
  EXPECT_EQ(bindings->lookups, (std::vector<std::string>{"tcl/ c1 "}));
}

TEST(RouteResolverStepsTest, ProofBeforeLookupUnlessItNeedsTheBinding) {
  const RouteResolver::ReadyCheck none;
  {
    SCOPED_TRACE("refused proof without a binding");
    auto auth = std::make_shared<FixedAuth>();
    // The binding source would answer with a good binding, so an empty list of lookups can only
    // mean that the refused proof ended the request first.
    auth->proof = ingress::ErrRouteAccessDenied;
    auto bindings = std::make_shared<FixedBindings>();
    const RouteResolver resolver(auth, bindings, {.Token = "t", .Source = "s"}, none);
    ExpectOutcome(resolver.Resolve(core::Context::Background(), Req("XiaoDu", "{}")), kDenied);
    EXPECT_TRUE(bindings->lookups.empty());
    EXPECT_FALSE(auth->with_binding);
  }
  // Here the proof waits for the binding, so a lookup that fails or gives an unusable binding
  // leaves the proofs at 0. The 404 is answered as denied and not as not found, because the caller
  // is still unproven; a 500 stays not ready.
  const struct {
    std::string name;
    core::Result<Binding> binding;
    Want want;
    int proofs;
  } cases[] = {
      {"proven against the binding",
       Binding{.Provider = "tcl",
               .HotelID = "h1",
               .RoomID = "r1",
               .DeviceID = "d1",
               .DeploymentID = "dep1",
               .CommType = "udp",
               .CUIDValue = "c1"},
       Decision{"c1", "udp", "h1", "d1"}, 1},
      {"binding filed under TCL for a tcl lookup",
       Binding{.Provider = "TCL",
               .HotelID = "h1",
               .RoomID = "r1",
               .DeviceID = "d1",
               .DeploymentID = "dep1",
               .CommType = "udp",
               .CUIDValue = "c1"},
       kNotReady, 0},
      {"not bound: refused as an unproven caller", clients::kavel::MakeHTTPError(404), kDenied, 0},
      {"backend down", clients::kavel::MakeHTTPError(500), kNotReady, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = std::make_shared<FixedAuth>();
    auth->needs_binding = true;
    // The claim is "tcl-x2bos" and the first case's binding says "tcl": the binding is held
    // against the provider that was looked up, in exact letters, which is why "TCL" is refused.
    auth->claim = auth->proof = VerifiedVoiceIdentity{"tcl-x2bos", "c1"};
    auto bindings = std::make_shared<FixedBindings>();
    bindings->binding = c.binding;
    const RouteResolver resolver(auth, bindings, {.Token = "t", .Source = "s"}, none);
    ExpectOutcome(resolver.Resolve(core::Context::Background(), Req("XiaoDu", "{}")), c.want);
    EXPECT_EQ(auth->proofs, c.proofs);
    // Where a proof ran it must have been given the binding, and where none ran the flag keeps its
    // initial false.
    EXPECT_EQ(auth->with_binding, c.proofs == 1);
  }
}

TEST(RouteResolverStepsTest, AnEndedContextStopsBeforeTheClaim) {
  auto auth = std::make_shared<FixedAuth>();
  auto bindings = std::make_shared<FixedBindings>();
  const RouteResolver resolver(auth, bindings, {.Token = "t", .Source = "s"}, nullptr);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before Resolve starts. The configuration is complete, so the request passes that
  // check and stops at the context, whose own error is handed back in place of an ingress one.
  cancel();
  ExpectOutcome(resolver.Resolve(ctx, Req("XiaoDu", "{}")), Want(core::Canceled));
  EXPECT_EQ(auth->extracts, 0);
  EXPECT_TRUE(bindings->lookups.empty());
  // Without a readiness check nothing is ready, though requests are still resolved.
  EXPECT_THAT(resolver.Ready(core::Context::Background()),
              testsupport::IsError(ingress::ErrRouteSourceNotReady));
  // The same resolver with a live context decides, so it was the cancelled context and not the
  // setup that stopped the first call.
  EXPECT_TRUE(resolver.Resolve(core::Context::Background(), Req("XiaoDu", "{}")));
}

}  // namespace
}  // namespace kavel::bootstrap
