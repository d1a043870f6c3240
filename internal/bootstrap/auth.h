#pragma once

// Who an inbound legacy request claims to be, and whether that is true. One authenticator
// per platform family and a dispatcher that picks one from the request:
//   XiaoduAuthenticator  DuerOS directives, proven by the platform's IoT token check with
//                        the configured bot id
//   TCLAuthenticator     X2BOS directives on the same route, proven by TCL's IoT token
//                        check with the skill id of the device's binding
//   TmallAuthenticator   AliGenie calls, proven by the MD5 signature of "baseInfo"
// The TCL/TV routes yield a claim (hotel and room) that nothing can prove.
//
// Claim is cheap and makes no outside call; Authenticate proves the claim, against the
// device's binding where the platform needs it. Both read the request as the ingress parsed
// it. Errors are ingress::ErrRouteAccessDenied (the claim is malformed or false),
// ingress::ErrRouteSourceNotReady (no decision can be made: configuration missing, platform
// check unavailable) or the context's own error. Every refusal notes its reason on the
// request; AliGenie replay refusals also log a WARN line.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/clients/kavel/kavel.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/modules/voice/ingress/ingress.h"
#include "internal/modules/voice/iot_token.h"
#include "internal/platform/idempotency/idempotency.h"

namespace kavel::bootstrap {

using modules::voice::IOTTokenChecker;
using modules::voice::ingress::Request;

struct VerifiedVoiceIdentity {
  // "xiaodu", "tcl-x2bos", "tmall" or "tcl" (the TCL/TV routes).
  std::string Provider;
  // The directive's payload cuid; hotelId&roomNo for "tmall"; hotel&room for "tcl".
  std::string CUID;

  friend bool operator==(const VerifiedVoiceIdentity&, const VerifiedVoiceIdentity&) = default;
};

inline constexpr std::string_view kProviderXiaodu = "xiaodu";
inline constexpr std::string_view kProviderX2BOS = "tcl-x2bos";
inline constexpr std::string_view kProviderTmall = "tmall";
inline constexpr std::string_view kProviderTCL = "tcl";

// An identity text is acceptable when its trimmed form is not empty, its untrimmed length is
// at most `max_bytes` and it holds none of the bytes of `forbidden`. The untrimmed value is
// the one used afterwards.
bool AcceptableIdentityText(std::string_view text, std::size_t max_bytes,
                            std::string_view forbidden);
// The forbidden bytes of most identity texts.
inline constexpr std::string_view kNoLineBreaksOrNul{"\r\n\0", 3};
// Of texts joined with "&" into one CUID, so it splits back into exactly two parts.
inline constexpr std::string_view kNoSeparators{"&,\r\n\0", 5};

inline constexpr std::size_t kMaxCUIDBytes = 1024;
inline constexpr std::size_t kMaxHotelOrRoomBytes = 512;
inline constexpr std::size_t kMaxBotIDBytes = 512;
inline constexpr std::size_t kMaxAccessTokenBytes = 16384;

// What a request claims, and what its proof needs.
struct VoiceClaim {
  VerifiedVoiceIdentity Identity;
  // The proof is made against the device's binding (X2BOS), so the lookup comes first.
  bool NeedsBinding = false;
};

class VoiceAuthenticator {
 public:
  virtual ~VoiceAuthenticator() = default;
  // The claim, from the parsed request alone.
  virtual core::Result<VoiceClaim> Claim(const core::Context& ctx, const Request& req) const = 0;
  // The claim, once proven. `binding` is the device's binding for a claim that needs it,
  // null otherwise.
  virtual core::Result<VerifiedVoiceIdentity> Authenticate(
      const core::Context& ctx, const Request& req,
      const clients::kavel::Binding* binding) const = 0;
};

class XiaoduAuthenticator final : public VoiceAuthenticator {
 public:
  XiaoduAuthenticator(std::string bot_id, std::shared_ptr<const IOTTokenChecker> checker)
      : BotID(std::move(bot_id)), Checker(std::move(checker)) {}

  core::Result<VoiceClaim> Claim(const core::Context& ctx, const Request& req) const override;
  core::Result<VerifiedVoiceIdentity> Authenticate(
      const core::Context& ctx, const Request& req,
      const clients::kavel::Binding* binding) const override;

  const std::string BotID;
  const std::shared_ptr<const IOTTokenChecker> Checker;  // may be absent: never ready
};

class TCLAuthenticator final : public VoiceAuthenticator {
 public:
  explicit TCLAuthenticator(std::shared_ptr<const IOTTokenChecker> checker)
      : Checker(std::move(checker)) {}

  // Needs the binding: the skill id the token is checked with is the binding's.
  core::Result<VoiceClaim> Claim(const core::Context& ctx, const Request& req) const override;
  // Without a binding always ErrRouteSourceNotReady.
  core::Result<VerifiedVoiceIdentity> Authenticate(
      const core::Context& ctx, const Request& req,
      const clients::kavel::Binding* binding) const override;

  const std::shared_ptr<const IOTTokenChecker> Checker;  // may be absent: never ready
};

// How a signed AliGenie call is kept from being replayed: its request time must be within
// MaxClockSkew of the clock (either way), and within that window its request id stands for
// one body only. A zero skew turns both off.
struct AliReplayGuard {
  std::chrono::milliseconds MaxClockSkew{0};
  // The request ids seen, each with the digest of its body, kept 2 x MaxClockSkew from first
  // sight (as long as a call with that request time can pass the clock check). Required
  // when MaxClockSkew is set: without it every call is not ready.
  std::shared_ptr<platform::idempotency::RecordStore> Seen;
  std::shared_ptr<const core::TimeSource> Clock;  // the real clock when absent
};

// The in-memory table of seen request ids: at most kMaxSeenRequestIDs ids, and at most
// kMaxSeenRequestIDsPerHotel of one hotel (the same in the shared form in Redis), so one
// hotel's flood cannot refuse the others. A full table refuses new ids as not ready.
inline constexpr std::size_t kMaxSeenRequestIDs = 100000;
inline constexpr std::size_t kMaxSeenRequestIDsPerHotel = 10000;
std::shared_ptr<platform::idempotency::RecordStore> NewSeenRequestIDs(
    std::chrono::milliseconds max_clock_skew, std::shared_ptr<const core::TimeSource> clock);

class TmallAuthenticator final : public VoiceAuthenticator {
 public:
  TmallAuthenticator(std::string app_name, std::string app_key, AliReplayGuard guard = {})
      : AppName(std::move(app_name)), AppKey(std::move(app_key)), Guard(std::move(guard)) {}

  core::Result<VoiceClaim> Claim(const core::Context& ctx, const Request& req) const override;
  core::Result<VerifiedVoiceIdentity> Authenticate(
      const core::Context& ctx, const Request& req,
      const clients::kavel::Binding* binding) const override;

  const std::string AppName;
  const std::string AppKey;  // shared with the platform: never logged
  const AliReplayGuard Guard;

 private:
  core::Error CheckReplay(const core::Context& ctx, const Request& req,
                          const modules::voice::protocol::AliBase& base) const;
};

// Picks the authenticator a request calls for: "aligenie" is Tmall; "XiaoDu" is Xiaodu or
// TCL by the directive's namespace; the TCL/TV routes are claimed here and never proven;
// anything else is not ready. Any of the three may be absent, which makes its requests
// not ready.
class AuthDispatcher final : public VoiceAuthenticator {
 public:
  AuthDispatcher(std::shared_ptr<const XiaoduAuthenticator> xiaodu,
                 std::shared_ptr<const TCLAuthenticator> tcl,
                 std::shared_ptr<const TmallAuthenticator> tmall)
      : Xiaodu(std::move(xiaodu)), TCL(std::move(tcl)), Tmall(std::move(tmall)) {}

  core::Result<VoiceClaim> Claim(const core::Context& ctx, const Request& req) const override;
  core::Result<VerifiedVoiceIdentity> Authenticate(
      const core::Context& ctx, const Request& req,
      const clients::kavel::Binding* binding) const override;

  const std::shared_ptr<const XiaoduAuthenticator> Xiaodu;
  const std::shared_ptr<const TCLAuthenticator> TCL;
  const std::shared_ptr<const TmallAuthenticator> Tmall;

 private:
  core::Result<const VoiceAuthenticator*> Select(const core::Context& ctx,
                                                 const Request& req) const;
};

}  // namespace kavel::bootstrap
