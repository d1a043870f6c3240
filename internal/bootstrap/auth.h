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
// Extract is cheap and makes no outside call. Errors are ingress::ErrRouteAccessDenied
// (the claim is malformed or false), ingress::ErrRouteSourceNotReady (no decision can be
// made: configuration missing, platform check unavailable) or the context's own error.
// Nothing is logged: the error is the whole outcome.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/clients/kavel/kavel.h"
#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/modules/voice/ingress/ingress.h"
#include "internal/modules/voice/iot_token.h"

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

class VoiceAuthenticator {
 public:
  virtual ~VoiceAuthenticator() = default;
  // The claim, without any outside call.
  virtual core::Result<VerifiedVoiceIdentity> Extract(const core::Context& ctx,
                                                      const Request& req) const = 0;
  // The claim, once proven.
  virtual core::Result<VerifiedVoiceIdentity> Authenticate(const core::Context& ctx,
                                                           const Request& req) const = 0;
};

// An authenticator whose proof needs the device binding the backend returned.
class BindingAuthenticator {
 public:
  virtual ~BindingAuthenticator() = default;
  virtual core::Result<VerifiedVoiceIdentity> AuthenticateBinding(
      const core::Context& ctx, const Request& req,
      const clients::kavel::Binding& binding) const = 0;
};

class XiaoduAuthenticator final : public VoiceAuthenticator {
 public:
  XiaoduAuthenticator(std::string bot_id, std::shared_ptr<const IOTTokenChecker> checker)
      : BotID(std::move(bot_id)), Checker(std::move(checker)) {}

  core::Result<VerifiedVoiceIdentity> Extract(const core::Context& ctx,
                                              const Request& req) const override;
  core::Result<VerifiedVoiceIdentity> Authenticate(const core::Context& ctx,
                                                   const Request& req) const override;

  const std::string BotID;
  const std::shared_ptr<const IOTTokenChecker> Checker;  // may be absent: never ready
};

class TCLAuthenticator final : public VoiceAuthenticator, public BindingAuthenticator {
 public:
  explicit TCLAuthenticator(std::shared_ptr<const IOTTokenChecker> checker)
      : Checker(std::move(checker)) {}

  core::Result<VerifiedVoiceIdentity> Extract(const core::Context& ctx,
                                              const Request& req) const override;
  // Always ErrRouteSourceNotReady: an X2BOS claim is proven only against its binding.
  core::Result<VerifiedVoiceIdentity> Authenticate(const core::Context& ctx,
                                                   const Request& req) const override;
  core::Result<VerifiedVoiceIdentity> AuthenticateBinding(
      const core::Context& ctx, const Request& req,
      const clients::kavel::Binding& binding) const override;

  const std::shared_ptr<const IOTTokenChecker> Checker;  // may be absent: never ready
};

class TmallAuthenticator final : public VoiceAuthenticator {
 public:
  TmallAuthenticator(std::string app_name, std::string app_key)
      : AppName(std::move(app_name)), AppKey(std::move(app_key)) {}

  core::Result<VerifiedVoiceIdentity> Extract(const core::Context& ctx,
                                              const Request& req) const override;
  core::Result<VerifiedVoiceIdentity> Authenticate(const core::Context& ctx,
                                                   const Request& req) const override;

  const std::string AppName;
  const std::string AppKey;  // shared with the platform: never logged
};

// Picks the authenticator a request calls for: "aligenie" is Tmall; "XiaoDu" is Xiaodu or
// TCL by the directive's namespace; the TCL/TV routes are claimed here and never proven;
// anything else is not ready. Any of the three may be absent, which makes its requests
// not ready.
class AuthDispatcher final : public VoiceAuthenticator, public BindingAuthenticator {
 public:
  AuthDispatcher(std::shared_ptr<const XiaoduAuthenticator> xiaodu,
                 std::shared_ptr<const TCLAuthenticator> tcl,
                 std::shared_ptr<const TmallAuthenticator> tmall)
      : Xiaodu(std::move(xiaodu)), TCL(std::move(tcl)), Tmall(std::move(tmall)) {}

  core::Result<VerifiedVoiceIdentity> Extract(const core::Context& ctx,
                                              const Request& req) const override;
  core::Result<VerifiedVoiceIdentity> Authenticate(const core::Context& ctx,
                                                   const Request& req) const override;
  core::Result<VerifiedVoiceIdentity> AuthenticateBinding(
      const core::Context& ctx, const Request& req,
      const clients::kavel::Binding& binding) const override;

  const std::shared_ptr<const XiaoduAuthenticator> Xiaodu;
  const std::shared_ptr<const TCLAuthenticator> TCL;
  const std::shared_ptr<const TmallAuthenticator> Tmall;

 private:
  core::Result<const VoiceAuthenticator*> Select(const Request& req) const;
};

}  // namespace kavel::bootstrap
