#include "internal/bootstrap/resolver.h"

#include <utility>

#include "internal/core/ascii.h"
#include "internal/core/strings.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/platform/logx/logx.h"

namespace kavel::bootstrap {
namespace {

namespace ingress = modules::voice::ingress;
namespace backend = clients::kavel;
namespace logx = platform::logx;

// Which claimed providers each route may carry; an action outside the table is never
// served.
core::Error CheckActionProvider(std::string_view action, std::string_view provider) {
  bool allowed = false;
  if (action == "XiaoDu") {
    allowed = provider == kProviderXiaodu || provider == kProviderX2BOS;
  } else if (action == "aligenie") {
    allowed = provider == kProviderTmall;
  } else if (modules::voice::protocol::IsTCLAction(action)) {
    allowed = provider == kProviderTCL;
  } else {
    return ingress::ErrRouteSourceNotReady;
  }
  return allowed ? core::Error() : ingress::ErrRouteAccessDenied;
}

// The backend's refusal of a lookup: its status says whether the caller or we are wrong.
core::Error LookupRefusal(const core::Error& err) {
  if (const auto* status = core::As<backend::HTTPError>(err)) {
    if (status->Status == 401 || status->Status == 403) return ingress::ErrRouteAccessDenied;
    if (status->Status == 404) return ingress::ErrRouteNotFound;
  }
  return ingress::ErrRouteSourceNotReady;
}

core::Error Refuse(const core::Context& ctx, const core::Error& err, std::string_view reason) {
  core::Note(ctx, "reason", reason);
  return err;
}

std::string_view LookupReason(const core::Error& refusal) {
  if (core::Is(refusal, ingress::ErrRouteNotFound)) return "speaker not bound";
  if (core::Is(refusal, ingress::ErrRouteAccessDenied)) return "binding lookup refused";
  return "binding lookup failed";
}

bool CompleteBinding(const backend::Binding& b, std::string_view provider) {
  return b.Provider == provider && !b.HotelID.empty() && !b.DeviceID.empty() && !b.RoomID.empty() &&
         !b.DeploymentID.empty() && !b.CUIDValue.empty();
}

// The backend found the binding by this CUID, so its stored value can differ only in
// surrounding white space and letter case; anything more is another speaker's binding, from a
// backend out of step or not to be trusted, and would route the caller into another room.
bool NamesSpeaker(const backend::Binding& b, std::string_view cuid) {
  return core::ascii::EqualFold(core::TrimSpace(b.CUIDValue), core::TrimSpace(cuid));
}

}  // namespace

core::Result<backend::Binding> BackendBindings::ResolveBinding(const core::Context& ctx,
                                                               const backend::Identity& identity,
                                                               std::string_view provider,
                                                               std::string_view cuid) const {
  return client_->ResolveBinding(ctx, identity, provider, cuid);
}

bool RouteResolver::Configured() const {
  return Auth && Bindings && !Identity.Token.empty() && !Identity.Source.empty();
}

core::Error RouteResolver::Ready(const core::Context& ctx) const {
  if (!Configured() || !CheckReady) return ingress::ErrRouteSourceNotReady;
  return CheckReady(ctx);
}

core::Result<ingress::Decision> RouteResolver::Resolve(const core::Context& ctx,
                                                       const ingress::Request& req) const {
  if (!Configured()) return Refuse(ctx, ingress::ErrRouteSourceNotReady, "voice not configured");
  if (core::Error err = ctx.Err()) return err;

  auto claim = Auth->Claim(ctx, req);
  if (!claim) return claim.error();
  const VerifiedVoiceIdentity& claimed = claim->Identity;
  if (core::Error err = CheckActionProvider(req.Action, claimed.Provider)) {
    return Refuse(ctx, err, "route and platform disagree");
  }
  if (!AcceptableIdentityText(claimed.CUID, kMaxCUIDBytes, kNoLineBreaksOrNul)) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "cuid malformed");
  }
  // Proven before anything is looked up where the proof needs no binding, so an unproven
  // caller learns nothing of which speakers are bound and costs no backend call.
  if (!claim->NeedsBinding) {
    if (core::Error err = Prove(ctx, req, claimed, nullptr)) return err;
  }
  // X2BOS speakers are TCL's: the backend files their bindings under "tcl".
  const std::string_view binding_provider =
      claimed.Provider == kProviderX2BOS ? kProviderTCL : std::string_view(claimed.Provider);

  if (core::Error err = ctx.Err()) return err;
  auto binding = Bindings->ResolveBinding(ctx, Identity, binding_provider, claimed.CUID);
  if (!binding) {
    core::Error refusal = LookupRefusal(binding.error());
    const std::string_view reason = LookupReason(refusal);
    // Unproven yet: to the caller an unbound speaker looks like a refused proof.
    if (claim->NeedsBinding && core::Is(refusal, ingress::ErrRouteNotFound)) {
      refusal = ingress::ErrRouteAccessDenied;
    }
    return Refuse(ctx, refusal, reason);
  }
  if (core::Error err = ctx.Err()) return err;

  if (!CompleteBinding(*binding, binding_provider)) {
    return Refuse(ctx, ingress::ErrRouteSourceNotReady, "binding incomplete");
  }
  if (!NamesSpeaker(*binding, claimed.CUID)) {
    // Nothing of the speaker the binding belongs to (its CUID, room, unit) is told.
    logx::Warn("binding names another speaker", logx::Attr("provider", binding_provider),
               logx::Attr("hotel", binding->HotelID));
    return Refuse(ctx, ingress::ErrRouteSourceNotReady, "binding names another speaker");
  }
  core::Note(ctx, "hotel", binding->HotelID);
  core::Note(ctx, "room", binding->RoomID);
  ingress::Decision decision{claimed.CUID, binding->CommType, binding->HotelID, binding->DeviceID};
  if (decision.Protocol != "mqtt" && decision.Protocol != "udp") {
    return Refuse(ctx, ingress::ErrRouteSourceNotReady, "communication type unsupported");
  }
  if (claim->NeedsBinding) {
    if (core::Error err = Prove(ctx, req, claimed, &*binding)) return err;
  }
  return decision;
}

core::Error RouteResolver::Prove(const core::Context& ctx, const ingress::Request& req,
                                 const VerifiedVoiceIdentity& claimed,
                                 const clients::kavel::Binding* binding) const {
  auto proven = Auth->Authenticate(ctx, req, binding);
  if (!proven) return proven.error();
  if (*proven != claimed) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "proven identity differs from claim");
  }
  return {};
}

std::shared_ptr<const RouteResolver> NewBackendRouteResolver(
    std::shared_ptr<const VoiceAuthenticator> auth,
    std::shared_ptr<const clients::kavel::Client> client, clients::kavel::Identity identity) {
  std::shared_ptr<const VoiceBindingClient> bindings;
  RouteResolver::ReadyCheck check_ready;
  if (client) {
    bindings = std::make_shared<BackendBindings>(client);
    check_ready = [client, identity](const core::Context& ctx) {
      return client->CheckIdentity(ctx, identity);
    };
  }
  return std::make_shared<RouteResolver>(std::move(auth), std::move(bindings), std::move(identity),
                                         std::move(check_ready));
}

}  // namespace kavel::bootstrap
