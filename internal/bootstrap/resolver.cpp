#include "internal/bootstrap/resolver.h"

#include <utility>

#include "internal/modules/voice/protocol/protocol.h"

namespace kavel::bootstrap {
namespace {

namespace ingress = modules::voice::ingress;
namespace backend = clients::kavel;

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

bool CompleteBinding(const backend::Binding& b, std::string_view provider) {
  return b.Provider == provider && !b.HotelID.empty() && !b.DeviceID.empty() && !b.RoomID.empty() &&
         !b.DeploymentID.empty() && !b.CUIDValue.empty();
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
  if (!Configured()) return ingress::ErrRouteSourceNotReady;
  if (core::Error err = ctx.Err()) return err;

  auto claim = Auth->Extract(ctx, req);
  if (!claim) return claim.error();
  if (core::Error err = CheckActionProvider(req.Action, claim->Provider)) return err;
  if (!AcceptableIdentityText(claim->CUID, kMaxCUIDBytes, kNoLineBreaksOrNul)) {
    return ingress::ErrRouteAccessDenied;
  }
  // X2BOS speakers are TCL's: the backend files their bindings under "tcl".
  const std::string_view binding_provider =
      claim->Provider == kProviderX2BOS ? kProviderTCL : std::string_view(claim->Provider);

  if (core::Error err = ctx.Err()) return err;
  auto binding = Bindings->ResolveBinding(ctx, Identity, binding_provider, claim->CUID);
  if (!binding) return LookupRefusal(binding.error());
  if (core::Error err = ctx.Err()) return err;

  if (!CompleteBinding(*binding, binding_provider)) return ingress::ErrRouteSourceNotReady;
  ingress::Decision decision{claim->CUID, binding->CommType, binding->HotelID, binding->DeviceID};
  if (decision.Protocol != "mqtt" && decision.Protocol != "udp") {
    return ingress::ErrRouteSourceNotReady;
  }

  const auto* with_binding = dynamic_cast<const BindingAuthenticator*>(Auth.get());
  auto proven = with_binding != nullptr ? with_binding->AuthenticateBinding(ctx, req, *binding)
                                        : Auth->Authenticate(ctx, req);
  if (!proven) return proven.error();
  if (*proven != *claim) return ingress::ErrRouteAccessDenied;
  return decision;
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
