#pragma once

// Client of the KAVEL backend's external REST API. Every call is one attempt and fails in
// one of three ways the callers keep apart: refused here before sending
// (ErrInvalidRequest), refused by the backend (HTTPError with its status), or outcome not
// known (ErrDeliveryUnknown).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/jsonx/fields.h"

namespace kavel::clients::kavel {

inline const core::Error ErrInvalidRequest = core::Error::New("invalid KAVEL request");
inline const core::Error ErrDeliveryUnknown =
    core::Error::New("KAVEL delivery or response unknown");

// A backend refusal; found with core::As<HTTPError> through any wrapping.
struct HTTPError {
  int Status = 0;
};
inline constexpr std::string_view kHTTPErrorMessage = "KAVEL request rejected";
core::Error MakeHTTPError(int status);

// The service's credentials at the backend.
struct Identity {
  std::string Token;
  std::string Source;
};

// 1 to 128 ASCII letters, digits, "_" or "-". Only such texts are placed into URL paths,
// and they go there unescaped.
bool IsSafeIdentifier(std::string_view s);

struct Binding {
  std::string Provider;
  std::string HotelID;
  std::string RoomID;
  std::string DeviceID;
  std::string DeploymentID;
  std::string CommType;
  std::string CUIDValue;
  std::string SkillID;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("provider", &Binding::Provider), jsonx::Field("hotel_id", &Binding::HotelID),
        jsonx::Field("room_id", &Binding::RoomID), jsonx::Field("device_id", &Binding::DeviceID),
        jsonx::Field("deployment_id", &Binding::DeploymentID),
        jsonx::Field("comm_type", &Binding::CommType),
        jsonx::Field("cuid_value", &Binding::CUIDValue),
        jsonx::Field("skill_id", &Binding::SkillID));
  }
};

struct VoiceOutboundTarget {
  std::string BindingFingerprint;
  std::string RoomID;
  std::string DeploymentID;
  std::string Provider;
  std::string HotelID;
  std::string DeviceID;
  std::string Protocol;
  std::vector<std::string> CUIDs;
  std::string SkillID;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = VoiceOutboundTarget;
    return std::make_tuple(
        jsonx::Field("binding_fingerprint", &T::BindingFingerprint),
        jsonx::Field("room_id", &T::RoomID), jsonx::Field("deployment_id", &T::DeploymentID),
        jsonx::Field("provider", &T::Provider), jsonx::Field("hotel_id", &T::HotelID),
        jsonx::Field("device_id", &T::DeviceID), jsonx::Field("protocol", &T::Protocol),
        jsonx::Field("cuids", &T::CUIDs), jsonx::Field("skill_id", &T::SkillID));
  }
};

struct VoicePower {
  std::string Status;         // "known", "unknown" or "unavailable"
  std::optional<bool> Value;  // present exactly when Status is "known"

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("status", &VoicePower::Status),
                           jsonx::Field("value", &VoicePower::Value));
  }
};

struct VoiceCatalogDevice {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Model;
  std::string Kind;
  std::string Group;
  std::vector<std::string> Aliases;
  std::vector<std::string> Capabilities;
  bool Reachable = false;
  std::optional<VoicePower> Power;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = VoiceCatalogDevice;
    return std::make_tuple(
        jsonx::Field("id", &T::ID), jsonx::Field("name", &T::Name),
        jsonx::Field("description", &T::Description), jsonx::Field("model", &T::Model),
        jsonx::Field("kind", &T::Kind), jsonx::Field("group", &T::Group),
        jsonx::Field("aliases", &T::Aliases), jsonx::Field("capabilities", &T::Capabilities),
        jsonx::Field("reachable", &T::Reachable), jsonx::Field("power", &T::Power));
  }
};

inline constexpr std::size_t kMaxCatalogDevices = 2048;

struct VoiceCatalog {
  std::string HotelID;
  std::string DeviceID;
  std::string Protocol;
  bool Allowed = false;
  std::vector<VoiceCatalogDevice> Devices;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = VoiceCatalog;
    return std::make_tuple(
        jsonx::Field("hotel_id", &T::HotelID), jsonx::Field("device_id", &T::DeviceID),
        jsonx::Field("protocol", &T::Protocol), jsonx::Field("allowed", &T::Allowed),
        jsonx::Field("devices", &T::Devices));
  }
};

// Which device or mode a change addresses; empty members are left out of the body.
struct VoiceSelector {
  std::string ID;
  std::string Kind;
  std::string Mode;
  std::string ModeType;
  std::string ModeName;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = VoiceSelector;
    return std::make_tuple(jsonx::Field("id", &T::ID, jsonx::kOmitEmpty),
                           jsonx::Field("kind", &T::Kind, jsonx::kOmitEmpty),
                           jsonx::Field("mode", &T::Mode, jsonx::kOmitEmpty),
                           jsonx::Field("mode_type", &T::ModeType, jsonx::kOmitEmpty),
                           jsonx::Field("mode_name", &T::ModeName, jsonx::kOmitEmpty));
  }
};

struct VoiceChange {
  VoiceSelector Target;
  std::string Property;  // "power", "brightness", "temperature", "mode", "fan" or "stop"
  double Value = 0;      // a level, or a step when Relative
  bool Relative = false;
  bool PowerOn = false;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = VoiceChange;
    return std::make_tuple(jsonx::Field("target", &T::Target),
                           jsonx::Field("property", &T::Property), jsonx::Field("value", &T::Value),
                           jsonx::Field("relative", &T::Relative),
                           jsonx::Field("power_on", &T::PowerOn));
  }
};

inline constexpr std::size_t kMaxControlChanges = 256;
inline constexpr std::size_t kMinIdempotencyKeyBytes = 8;

struct VoiceControlRequest {
  std::string CUID;  // left out when empty
  std::string Provider;
  std::vector<VoiceChange> Changes;
  std::string Key;  // lets the backend recognise a repeated control

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = VoiceControlRequest;
    return std::make_tuple(
        jsonx::Field("cuid", &T::CUID, jsonx::kOmitEmpty), jsonx::Field("provider", &T::Provider),
        jsonx::Field("changes", &T::Changes), jsonx::Field("idempotency_key", &T::Key));
  }
};

struct VoiceControlValue {
  std::optional<double> Value;     // the value now in effect
  std::optional<double> Previous;  // the value before the change

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("value", &VoiceControlValue::Value),
                           jsonx::Field("previous", &VoiceControlValue::Previous));
  }
};

struct VoiceControlResult {
  std::string RequestID;
  std::string HotelID;
  std::string DeviceID;
  // "sent", "unknown", "accepted", "rejected", "processing" or "acknowledged"
  std::string Outcome;
  std::string ErrorCode;
  std::optional<VoiceControlValue> Value;  // only with "acknowledged" of a single change

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = VoiceControlResult;
    return std::make_tuple(
        jsonx::Field("request_id", &T::RequestID), jsonx::Field("hotel_id", &T::HotelID),
        jsonx::Field("device_id", &T::DeviceID), jsonx::Field("outcome", &T::Outcome),
        jsonx::Field("error_code", &T::ErrorCode), jsonx::Field("value", &T::Value));
  }
};

// Built once and shared read-only by all request tasks.
class Client {
 public:
  // `base_url` is an http(s) origin: no user information, query, fragment or path beyond
  // "/". Anything else is ErrInvalidRequest.
  static core::Result<Client> New(std::string_view base_url);

  // The origin, without trailing "/".
  const std::string& base() const { return base_; }

  // Proves the identity is this service's: the readiness probe of the voice path.
  core::Error CheckIdentity(const core::Context& ctx, const Identity& identity) const;

  // The hotel, room and control unit the provider's voice endpoint is bound to. Whether the
  // stored CUID is the one asked for is the caller's to check.
  core::Result<Binding> ResolveBinding(const core::Context& ctx, const Identity& identity,
                                       std::string_view provider, std::string_view cuid) const;

  // The speakers of a provider that serve one control unit.
  core::Result<VoiceOutboundTarget> VoiceOutbound(const core::Context& ctx,
                                                  const Identity& identity,
                                                  std::string_view provider,
                                                  std::string_view hotel_id,
                                                  std::string_view device_id) const;

  // The control unit's device catalog. `cuid` is sent whenever given, even empty.
  core::Result<::kavel::clients::kavel::VoiceCatalog> VoiceCatalog(
      const core::Context& ctx, const Identity& identity, std::string_view hotel_id,
      std::string_view device_id, std::string_view provider,
      std::optional<std::string_view> cuid = std::nullopt) const;

  // Sends control changes. ErrDeliveryUnknown means the control may have been executed:
  // never report it as failed or repeat it blindly.
  core::Result<VoiceControlResult> VoiceControl(const core::Context& ctx, const Identity& identity,
                                                std::string_view hotel_id,
                                                std::string_view device_id,
                                                const VoiceControlRequest& control) const;

 private:
  Client(std::string base, platform::httpx::Client http)
      : base_(std::move(base)), http_(std::move(http)) {}

  // A 2xx answer's body and the connection it came on, closed unless Accept() was called on
  // `lease` first: a body this client refuses (undecodable, not about what was asked) may
  // be a stray answer, and the connection would hand the real one to the next call.
  struct Answered {
    std::string body;
    platform::httpx::Lease lease;
    Answered(std::string b, platform::httpx::Lease l) : body(std::move(b)), lease(std::move(l)) {}
  };

  // The one road of every backend call: identity check, headers, status mapping.
  core::Result<Answered> request(const core::Context& ctx, const Identity& identity,
                                 std::string_view method, std::string_view path_and_query,
                                 std::optional<std::string> body) const;

  std::string base_;
  platform::httpx::Client http_;
};

}  // namespace kavel::clients::kavel
