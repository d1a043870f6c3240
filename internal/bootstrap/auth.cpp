/*
 * Decides whom a voice platform's request speaks for and whether that is proven. Claim reads the
 * identity from the parsed request without proving it; Authenticate makes the same claim again and
 * then proves it, by a token check with the platform or by a signature. AuthDispatcher chooses the
 * authenticator from the action and, for "XiaoDu", from the directive's namespace. A claim that
 * needs a binding obliges the caller to find that binding between the two calls. Refusals are of
 * two kinds: ErrRouteAccessDenied for a request that fails a check, ErrRouteSourceNotReady when
 * the means to prove it are lacking.
 */
#include "internal/bootstrap/auth.h"

#include <optional>
#include <utility>
#include <variant>

#include "internal/core/strings.h"
#include "internal/modules/voice/protocol/inbound.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/modules/voice/voice.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/logx/logx.h"

namespace kavel::bootstrap {
namespace {

namespace ingress = modules::voice::ingress;
namespace protocol = modules::voice::protocol;
namespace idempotency = platform::idempotency;
namespace logx = platform::logx;
using Identity = core::Result<VerifiedVoiceIdentity>;

// Refuses with `err` and notes which check did.
core::Error Refuse(const core::Context& ctx, const core::Error& err, std::string_view reason) {
  // The reason goes to the context's notes alone; the caller gets `err` unchanged and can still
  // match it.
  core::Note(ctx, "reason", reason);
  return err;
}

// This test and the next serve both Select and ClaimDirective, so the dispatcher and the
// authenticators agree on which namespaces belong to whom.
bool IsDuerOS(std::string_view ns) {
  return ns == protocol::kDuerOSDiscovery || ns == protocol::kDuerOSControl;
}
bool IsX2BOS(std::string_view ns) {
  return ns == protocol::kX2BOSDiscovery || ns == protocol::kX2BOSControl;
}

// The directive as the ingress parsed it; null when the request carries none.
const protocol::DuerInbound* Directive(const Request& req) {
  // The pointer leads into `req` and is good for as long as the request is.
  return std::get_if<protocol::DuerInbound>(&req.Inbound);
}

// The claim step shared by the two platforms that send "XiaoDu" directives; they differ in
// namespaces, provider name and whether a binding is needed. Nothing is proven here, and the claim
// holds its own copies of the texts.
core::Result<VoiceClaim> ClaimDirective(const core::Context& ctx, const Request& req,
                                        bool (*accepted_namespace)(std::string_view),
                                        std::string_view provider, bool needs_binding) {
  const protocol::DuerInbound* in = Directive(req);
  // Must come first: the lines below dereference the directive, its namespace and its CUID without
  // looking again.
  if (req.Action != "XiaoDu" || in == nullptr || !in->Namespace || !in->CUID) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "directive unreadable");
  }
  if (!accepted_namespace(*in->Namespace)) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "namespace not served");
  }
  if (!AcceptableIdentityText(*in->CUID, kMaxCUIDBytes, kNoLineBreaksOrNul)) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "cuid malformed");
  }
  return VoiceClaim{{std::string(provider), *in->CUID}, needs_binding};
}

// The platform's verdict on the directive's access token for the claimed CUID and `id`
// (bot or skill id).
Identity ProveToken(const core::Context& ctx, const IOTTokenChecker& checker, const Request& req,
                    const VerifiedVoiceIdentity& claim, std::string_view id) {
  // Dereferences the directive unchecked, so call this only after ClaimDirective has succeeded on
  // the same request.
  const auto& token = Directive(req)->AccessToken;
  if (!token || !AcceptableIdentityText(*token, kMaxAccessTokenBytes, kNoLineBreaksOrNul)) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "iot token malformed");
  }
  const core::Error err = checker.CheckIOTToken(ctx, claim.CUID, id, *token);
  // No error means the platform vouches for the token, and the claim becomes the proven identity
  // as it stands.
  if (!err) return claim;
  // Just this error counts as the platform's no. Anything else, such as a failed call, is reported
  // as not ready, so an outage does not look like a bad token.
  if (core::Is(err, modules::voice::ErrAccessDenied)) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "iot token refused");
  }
  return Refuse(ctx, ingress::ErrRouteSourceNotReady, "iot token check unavailable");
}

// Two texts joined as first&second, each free of the separators so the CUID splits back
// into exactly these two.
core::Result<VoiceClaim> JoinedClaim(const core::Context& ctx, const std::optional<std::string>& a,
                                     const std::optional<std::string>& b,
                                     std::string_view provider) {
  if (!a || !b || !AcceptableIdentityText(*a, kMaxHotelOrRoomBytes, kNoSeparators) ||
      !AcceptableIdentityText(*b, kMaxHotelOrRoomBytes, kNoSeparators)) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "hotel or room malformed");
  }
  // Hotel "12" and room "305" give "12&305". Were separators let through, "1&2" with "3" and "1"
  // with "2&3" would both become "1&2&3".
  return VoiceClaim{{std::string(provider), *a + "&" + *b}, false};
}

// Uses the wall clock because the result is compared with a time stamped by another machine.
std::int64_t UnixMillis(const core::TimeSource& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SystemNow().time_since_epoch())
      .count();
}

}  // namespace

// True when the text has at most `max_bytes` bytes, holds no forbidden character and is not blank.
// It judges without changing: " a" passes and the caller keeps its leading space.
bool AcceptableIdentityText(std::string_view text, std::size_t max_bytes,
                            std::string_view forbidden) {
  // Checked first, so an oversized text is not scanned.
  if (text.size() > max_bytes) return false;
  // Every call of the ingress checks a few of these, tokens among them: one plain pass.
  for (const char c : text) {
    for (const char f : forbidden) {
      if (c == f) return false;
    }
  }
  // A visible ASCII first byte is never trimmed away; only other texts need the full trim.
  const auto first = text.empty() ? 0 : static_cast<unsigned char>(text.front());
  // "room" passes on its first byte, 0x72. An empty text, counted as 0, and one that starts with a
  // space or a non-ASCII byte go to the trim, which refuses them if nothing is left.
  return (first > 0x20 && first < 0x7f) || !core::TrimSpace(text).empty();
}

core::Result<VoiceClaim> XiaoduAuthenticator::Claim(const core::Context& ctx,
                                                    const Request& req) const {
  // A call that has already ended returns the context's own error, not a refusal, and notes no
  // reason.
  if (core::Error err = ctx.Err()) return err;
  // No binding is needed, since the proof uses the bot id from the configuration.
  return ClaimDirective(ctx, req, IsDuerOS, kProviderXiaodu, false);
}

Identity XiaoduAuthenticator::Authenticate(const core::Context& ctx, const Request& req,
                                           const clients::kavel::Binding*) const {
  auto claim = Claim(ctx, req);
  if (!claim) return claim.error();
  // Checked after the claim, so a malformed request is denied even where no bot is configured.
  if (!Checker || !AcceptableIdentityText(BotID, kMaxBotIDBytes, kNoLineBreaksOrNul)) {
    return Refuse(ctx, ingress::ErrRouteSourceNotReady, "dueros bot not configured");
  }
  return ProveToken(ctx, *Checker, req, claim->Identity, BotID);
}

core::Result<VoiceClaim> TCLAuthenticator::Claim(const core::Context& ctx,
                                                 const Request& req) const {
  if (core::Error err = ctx.Err()) return err;
  // Marked as needing a binding because the skill id the token is checked against is found there.
  return ClaimDirective(ctx, req, IsX2BOS, kProviderX2BOS, true);
}

Identity TCLAuthenticator::Authenticate(const core::Context& ctx, const Request& req,
                                        const clients::kavel::Binding* binding) const {
  // Tested before the claim, so a missing binding is reported whatever the request holds.
  if (binding == nullptr) {
    return Refuse(ctx, ingress::ErrRouteSourceNotReady, "x2bos proof without binding");
  }
  auto claim = Claim(ctx, req);
  if (!claim) return claim.error();
  // The binding must name kProviderTCL although the claim itself carries kProviderX2BOS; the two
  // constants are not interchangeable here. Its skill id takes the place the bot id has for
  // Xiaodu.
  if (!Checker || binding->Provider != kProviderTCL ||
      (binding->CommType != "mqtt" && binding->CommType != "udp") ||
      !AcceptableIdentityText(binding->SkillID, kMaxBotIDBytes, kNoLineBreaksOrNul)) {
    return Refuse(ctx, ingress::ErrRouteSourceNotReady, "x2bos binding without skill");
  }
  return ProveToken(ctx, *Checker, req, claim->Identity, binding->SkillID);
}

// Records live for twice the skew because a request may be stamped that far ahead. With a skew of
// 5 minutes, one stamped 12:05 is accepted from 12:00 until 12:10, so its id must be remembered
// for 10 minutes. The time runs from the record's creation, and the limit per tenant keeps one
// hotel from filling the table.
std::shared_ptr<idempotency::RecordStore> NewSeenRequestIDs(
    std::chrono::milliseconds max_clock_skew, std::shared_ptr<const core::TimeSource> clock) {
  return std::make_shared<idempotency::Store>(
      idempotency::Options{.max_records = kMaxSeenRequestIDs,
                           .max_per_tenant = kMaxSeenRequestIDsPerHotel,
                           .ttl = 2 * max_clock_skew,
                           .expiry_from = idempotency::ExpiryFrom::kCreation,
                           .clock = std::move(clock)});
}

core::Result<VoiceClaim> TmallAuthenticator::Claim(const core::Context& ctx,
                                                   const Request& req) const {
  if (core::Error err = ctx.Err()) return err;
  // Success here is what lets Authenticate call std::get on the same request without a throw.
  const auto* in = std::get_if<protocol::AliInbound>(&req.Inbound);
  if (req.Action != "aligenie" || in == nullptr) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "aligenie call unreadable");
  }
  // The hotel and room are still unproven; the signature is looked at in Authenticate.
  return JoinedClaim(ctx, in->HotelID, in->RoomNo, kProviderTmall);
}

Identity TmallAuthenticator::Authenticate(const core::Context& ctx, const Request& req,
                                          const clients::kavel::Binding*) const {
  auto claim = Claim(ctx, req);
  if (!claim) return claim.error();
  // Without a name and key there is nothing to check a signature against, so the fault is laid on
  // the setup and not on the request.
  if (AppName.empty() || AppKey.empty()) {
    return Refuse(ctx, ingress::ErrRouteSourceNotReady, "aligenie not configured");
  }
  const auto& base = std::get<protocol::AliInbound>(req.Inbound).SignedBase;
  if (!base || !protocol::VerifyAliBase(AppName, AppKey, *base)) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "signature mismatch");
  }
  // Comes after the signature check, so that a call with a bad signature cannot use up a request
  // id or a place in the store.
  if (core::Error err = CheckReplay(ctx, req, *base)) return err;
  return claim->Identity;
}

// Refuses a signed call whose time is too far from now or whose request id was already used with
// another body. An empty error lets the call through.
core::Error TmallAuthenticator::CheckReplay(const core::Context& ctx, const Request& req,
                                            const protocol::AliBase& base) const {
  // A skew of zero or less turns off the whole check, the request ids as well as the time.
  if (Guard.MaxClockSkew.count() <= 0) return {};
  // Besides noting the reason, these refusals are logged with the request id, so that one call can
  // be traced.
  auto refuse = [&](const core::Error& err, std::string_view reason) {
    logx::Warn("aligenie call refused", logx::Attr("reason", reason),
               logx::Attr("request_id", base.RequestID));
    return Refuse(ctx, err, reason);
  };
  const std::int64_t now = UnixMillis(Guard.Clock ? *Guard.Clock : *core::RealTime());
  // In milliseconds, like `now`. With a skew of 300000 a request exactly 300000 old or ahead still
  // passes, and one of 300001 is refused.
  const std::int64_t skew = Guard.MaxClockSkew.count();
  // Compared as distances from now, which cannot overflow for any request time.
  if ((base.RequestTime < now && now - base.RequestTime > skew) ||
      (base.RequestTime > now && base.RequestTime - now > skew)) {
    return refuse(ingress::ErrRouteAccessDenied, "request time out of window");
  }
  if (!Guard.Seen) return refuse(ingress::ErrRouteSourceNotReady, "request id store missing");
  // Taken over the raw body, so a repeated id can be told apart as the same call or a different
  // one.
  const std::string digest = platform::crypto::SHA256Hex(req.Body);
  // The request id is the key and the digest is what a repeat is compared with; the hotel is the
  // tenant its record counts against.
  auto begun = Guard.Seen->Begin(ctx, base.RequestID, digest,
                                 {.take = nullptr, .give = nullptr, .tenant = base.HotelID});
  if (!begun) return refuse(ingress::ErrRouteSourceNotReady, "request id store unavailable");
  switch (begun->outcome) {
    case idempotency::Outcome::kStarted: {
      // Nothing is kept but the body's digest: the record only has to exist.
      auto kept = Guard.Seen->Complete(ctx, begun->ticket, {});
      // Failing to store the record refuses the call, since a later reuse of the id might then go
      // unnoticed.
      if (!kept) return refuse(ingress::ErrRouteSourceNotReady, "request id store unavailable");
      return {};
    }
    // A retry passes as genuine, so this check does not stop a call from being carried out twice;
    // that is left to the caller.
    case idempotency::Outcome::kReplay:
    case idempotency::Outcome::kInProgress:
      return {};  // the same body again: a platform retry
    case idempotency::Outcome::kConflict:
      return refuse(ingress::ErrRouteAccessDenied, "request id reused with another body");
    // Leaves the switch for the refusal below: a new id that cannot be recorded is turned away,
    // not let in unrecorded.
    case idempotency::Outcome::kFull:
      break;
  }
  return refuse(ingress::ErrRouteSourceNotReady, "request id table full");
}

// On success the pointer is not null. It belongs to the dispatcher, so it must not be kept beyond
// the dispatcher's life.
core::Result<const VoiceAuthenticator*> AuthDispatcher::Select(const core::Context& ctx,
                                                               const Request& req) const {
  const VoiceAuthenticator* selected = nullptr;
  if (req.Action == "aligenie") {
    selected = Tmall.get();
  } else if (req.Action == "XiaoDu") {
    // Two platforms share this action, so the namespace has to decide between them.
    const protocol::DuerInbound* in = Directive(req);
    if (in == nullptr || !in->Namespace) {
      return Refuse(ctx, ingress::ErrRouteAccessDenied, "directive unreadable");
    }
    if (IsDuerOS(*in->Namespace)) {
      selected = Xiaodu.get();
    } else if (IsX2BOS(*in->Namespace)) {
      selected = TCL.get();
    } else {
      return Refuse(ctx, ingress::ErrRouteAccessDenied, "namespace not served");
    }
  } else {
    return Refuse(ctx, ingress::ErrRouteSourceNotReady, "route not proven by any platform");
  }
  // The request was understood, but no authenticator is set for its platform.
  if (selected == nullptr) {
    return Refuse(ctx, ingress::ErrRouteSourceNotReady, "platform not configured");
  }
  return selected;
}

core::Result<VoiceClaim> AuthDispatcher::Claim(const core::Context& ctx, const Request& req) const {
  // These requests carry their hotel and room themselves and are claimed without an authenticator.
  if (const auto* tcl = std::get_if<protocol::TCLInbound>(&req.Inbound)) {
    return JoinedClaim(ctx, tcl->Hotel, tcl->Room, kProviderTCL);
  }
  // A TCL action that was not parsed into a TCLInbound. Caught here because Select has no branch
  // for it and would answer as if the route were not ready.
  if (protocol::IsTCLAction(req.Action)) {
    return Refuse(ctx, ingress::ErrRouteAccessDenied, "hotel or room malformed");
  }
  const auto selected = Select(ctx, req);
  if (!selected) return selected.error();
  return (*selected)->Claim(ctx, req);
}

// The binding is passed on as it is: TCLAuthenticator requires it, the other two ignore it. Select
// has no case for a TCLInbound, so such a request gets a claim from this class but not a proof.
Identity AuthDispatcher::Authenticate(const core::Context& ctx, const Request& req,
                                      const clients::kavel::Binding* binding) const {
  const auto selected = Select(ctx, req);
  if (!selected) return selected.error();
  return (*selected)->Authenticate(ctx, req, binding);
}

}  // namespace kavel::bootstrap
