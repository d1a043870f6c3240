#include "internal/bootstrap/auth.h"

#include <optional>
#include <utility>

#include "internal/core/strings.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/modules/voice/voice.h"
#include "internal/platform/jsonx/decode.h"

namespace kavel::bootstrap {
namespace {

namespace ingress = modules::voice::ingress;
namespace protocol = modules::voice::protocol;
namespace jsonx = platform::jsonx;
using protocol::RawMap;
using Identity = core::Result<VerifiedVoiceIdentity>;

constexpr std::size_t kBodyLimit = 65536;

// An object as the bounded decoder admits it; nullopt for whatever it refuses.
std::optional<RawMap> ReadObject(std::string_view text) {
  RawMap map;
  if (jsonx::DecodeBounded(text, map, kBodyLimit)) return std::nullopt;
  return map;
}

// Member `name` of `map` read as an object; a missing member leaves nothing to read.
std::optional<RawMap> ReadObjectMember(const RawMap& map, std::string_view name) {
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return ReadObject(it->second.text);
}

// The "namespace" of an "XiaoDu" body's directive header.
std::optional<std::string> DirectiveNamespace(const Request& req) {
  const auto body = ReadObject(req.Body);
  if (!body) return std::nullopt;
  const auto header = ReadObjectMember(*body, "header");
  if (!header) return std::nullopt;
  return protocol::TextMember(*header, "namespace");
}

bool IsDuerOS(std::string_view ns) {
  return ns == protocol::kDuerOSDiscovery || ns == protocol::kDuerOSControl;
}
bool IsX2BOS(std::string_view ns) {
  return ns == protocol::kX2BOSDiscovery || ns == protocol::kX2BOSControl;
}

// A claim of the DuerOS directive shape and the payload that carries its proof.
struct DuerClaim {
  VerifiedVoiceIdentity identity;
  RawMap payload;
};

core::Result<DuerClaim> ClaimDirective(const Request& req,
                                       bool (*accepted_namespace)(std::string_view),
                                       std::string_view provider) {
  if (req.Action != "XiaoDu") return ingress::ErrRouteAccessDenied;
  const auto body = ReadObject(req.Body);
  if (!body) return ingress::ErrRouteAccessDenied;
  const auto header = ReadObjectMember(*body, "header");
  auto payload = ReadObjectMember(*body, "payload");
  if (!header || !payload) return ingress::ErrRouteAccessDenied;
  const auto ns = protocol::TextMember(*header, "namespace");
  if (!ns || !accepted_namespace(*ns)) return ingress::ErrRouteAccessDenied;
  auto cuid = protocol::TextMember(*payload, "cuid");
  if (!cuid || !AcceptableIdentityText(*cuid, kMaxCUIDBytes, kNoLineBreaksOrNul)) {
    return ingress::ErrRouteAccessDenied;
  }
  return DuerClaim{{std::string(provider), std::move(*cuid)}, std::move(*payload)};
}

// The platform's verdict on the directive's access token for the claimed CUID and `id`
// (bot or skill id).
Identity ProveToken(const core::Context& ctx, const IOTTokenChecker& checker,
                    const DuerClaim& claim, std::string_view id) {
  const auto token = protocol::TextMember(claim.payload, "accessToken");
  if (!token || !AcceptableIdentityText(*token, kMaxAccessTokenBytes, kNoLineBreaksOrNul)) {
    return ingress::ErrRouteAccessDenied;
  }
  const core::Error err = checker.CheckIOTToken(ctx, claim.identity.CUID, id, *token);
  if (!err) return claim.identity;
  if (core::Is(err, modules::voice::ErrAccessDenied)) return ingress::ErrRouteAccessDenied;
  return ingress::ErrRouteSourceNotReady;
}

// Two texts of object `object` in `body` joined as first&second, each free of the
// separators so the CUID splits back into exactly these two.
Identity JoinedClaim(const Request& req, std::string_view object, std::string_view first,
                     std::string_view second, std::string_view provider) {
  const auto body = ReadObject(req.Body);
  if (!body) return ingress::ErrRouteAccessDenied;
  const auto members = ReadObjectMember(*body, object);
  if (!members) return ingress::ErrRouteAccessDenied;
  const auto a = protocol::TextMember(*members, first);
  const auto b = protocol::TextMember(*members, second);
  if (!a || !b || !AcceptableIdentityText(*a, kMaxHotelOrRoomBytes, kNoSeparators) ||
      !AcceptableIdentityText(*b, kMaxHotelOrRoomBytes, kNoSeparators)) {
    return ingress::ErrRouteAccessDenied;
  }
  return VerifiedVoiceIdentity{std::string(provider), *a + "&" + *b};
}

}  // namespace

bool AcceptableIdentityText(std::string_view text, std::size_t max_bytes,
                            std::string_view forbidden) {
  return !core::TrimSpace(text).empty() && text.size() <= max_bytes &&
         text.find_first_of(forbidden) == std::string_view::npos;
}

Identity XiaoduAuthenticator::Extract(const core::Context& ctx, const Request& req) const {
  if (core::Error err = ctx.Err()) return err;
  auto claim = ClaimDirective(req, IsDuerOS, kProviderXiaodu);
  if (!claim) return claim.error();
  return std::move(claim)->identity;
}

Identity XiaoduAuthenticator::Authenticate(const core::Context& ctx, const Request& req) const {
  if (core::Error err = ctx.Err()) return err;
  const auto claim = ClaimDirective(req, IsDuerOS, kProviderXiaodu);
  if (!claim) return claim.error();
  if (!Checker || !AcceptableIdentityText(BotID, kMaxBotIDBytes, kNoLineBreaksOrNul)) {
    return ingress::ErrRouteSourceNotReady;
  }
  return ProveToken(ctx, *Checker, *claim, BotID);
}

Identity TCLAuthenticator::Extract(const core::Context& ctx, const Request& req) const {
  if (core::Error err = ctx.Err()) return err;
  auto claim = ClaimDirective(req, IsX2BOS, kProviderX2BOS);
  if (!claim) return claim.error();
  return std::move(claim)->identity;
}

Identity TCLAuthenticator::Authenticate(const core::Context&, const Request&) const {
  return ingress::ErrRouteSourceNotReady;
}

Identity TCLAuthenticator::AuthenticateBinding(const core::Context& ctx, const Request& req,
                                               const clients::kavel::Binding& binding) const {
  if (core::Error err = ctx.Err()) return err;
  const auto claim = ClaimDirective(req, IsX2BOS, kProviderX2BOS);
  if (!claim) return claim.error();
  if (!Checker || binding.Provider != kProviderTCL ||
      (binding.CommType != "mqtt" && binding.CommType != "udp") ||
      !AcceptableIdentityText(binding.SkillID, kMaxBotIDBytes, kNoLineBreaksOrNul)) {
    return ingress::ErrRouteSourceNotReady;
  }
  return ProveToken(ctx, *Checker, *claim, binding.SkillID);
}

Identity TmallAuthenticator::Extract(const core::Context& ctx, const Request& req) const {
  if (core::Error err = ctx.Err()) return err;
  if (req.Action != "aligenie") return ingress::ErrRouteAccessDenied;
  return JoinedClaim(req, "baseInfo", "hotelId", "roomNo", kProviderTmall);
}

Identity TmallAuthenticator::Authenticate(const core::Context& ctx, const Request& req) const {
  auto claim = Extract(ctx, req);
  if (!claim) return claim;
  if (AppName.empty() || AppKey.empty()) return ingress::ErrRouteSourceNotReady;
  const auto body = ReadObject(req.Body);
  if (!body) return ingress::ErrRouteAccessDenied;
  const auto base_info = body->find("baseInfo");
  if (base_info == body->end()) return ingress::ErrRouteAccessDenied;
  protocol::AliBase base;
  if (jsonx::DecodeBounded(base_info->second.text, base, kBodyLimit)) {
    return ingress::ErrRouteAccessDenied;
  }
  if (!protocol::VerifyAliBase(AppName, AppKey, base)) return ingress::ErrRouteAccessDenied;
  return claim;
}

core::Result<const VoiceAuthenticator*> AuthDispatcher::Select(const Request& req) const {
  if (req.Action == "aligenie") {
    if (!Tmall) return ingress::ErrRouteSourceNotReady;
    return static_cast<const VoiceAuthenticator*>(Tmall.get());
  }
  if (req.Action == "XiaoDu") {
    const auto ns = DirectiveNamespace(req);
    if (!ns) return ingress::ErrRouteAccessDenied;
    const VoiceAuthenticator* selected = nullptr;
    if (IsDuerOS(*ns)) {
      selected = Xiaodu.get();
    } else if (IsX2BOS(*ns)) {
      selected = TCL.get();
    } else {
      return ingress::ErrRouteAccessDenied;
    }
    if (selected == nullptr) return ingress::ErrRouteSourceNotReady;
    return selected;
  }
  return ingress::ErrRouteSourceNotReady;
}

Identity AuthDispatcher::Extract(const core::Context& ctx, const Request& req) const {
  if (protocol::IsTCLAction(req.Action)) {
    return JoinedClaim(req, "info", "hotel", "room", kProviderTCL);
  }
  const auto selected = Select(req);
  if (!selected) return selected.error();
  return (*selected)->Extract(ctx, req);
}

Identity AuthDispatcher::Authenticate(const core::Context& ctx, const Request& req) const {
  const auto selected = Select(req);
  if (!selected) return selected.error();
  return (*selected)->Authenticate(ctx, req);
}

Identity AuthDispatcher::AuthenticateBinding(const core::Context& ctx, const Request& req,
                                             const clients::kavel::Binding& binding) const {
  const auto selected = Select(req);
  if (!selected) return selected.error();
  if (const auto* with_binding = dynamic_cast<const BindingAuthenticator*>(*selected)) {
    return with_binding->AuthenticateBinding(ctx, req, binding);
  }
  return (*selected)->Authenticate(ctx, req);
}

}  // namespace kavel::bootstrap
