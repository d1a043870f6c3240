#pragma once

// The provider-neutral core of outbound voice actions: the vocabulary shared by the
// provider clients and voice management (targets, results, the voice errors), the check of
// a CUID list, the per-CUID delivery loop, and the service that routes an action to the
// platform's sender.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/platform/jsonx/decode.h"
#include "internal/platform/jsonx/encode.h"
#include "internal/platform/jsonx/fields.h"
#include "internal/platform/jsonx/value.h"

namespace kavel::modules::voice {

// The voice errors. Callers tell them apart with core::Is; the HTTP edge maps them to codes.
inline const core::Error ErrNotConfigured = core::Error::New("voice dependencies not configured");
inline const core::Error ErrNoActiveBinding =
    core::Error::New("no unambiguous active voice binding");
inline const core::Error ErrInvalidRequest = core::Error::New("invalid voice request");
inline const core::Error ErrUnsupportedOperation = core::Error::New("unsupported voice operation");
inline const core::Error ErrProviderRejected = core::Error::New("provider rejected request");
inline const core::Error ErrResultUnknown =
    core::Error::New("provider result unknown; do not automatically retry");
inline const core::Error ErrAccessDenied = core::Error::New("hotel configuration access denied");

// The backend holds no single active binding for a target: both ErrNotConfigured and
// ErrNoActiveBinding, so callers that only know "not ready" still classify it.
const core::Error& ErrNoBinding();

// A voice platform's name.
using Provider = std::string;
inline constexpr std::string_view kXiaodu = "xiaodu";
inline constexpr std::string_view kTCL = "tcl";
inline constexpr std::string_view kTmall = "tmall";

// The body of an outbound action.
struct Action {
  std::string RoomID;        // optional; must then match the target's room
  std::string DeploymentID;  // optional; must then match the target's deployment
  std::string Provider;
  std::string HotelID;
  std::string DeviceID;  // required for device actions, forbidden for hotel configuration
  std::string Operation;
  std::string RequestID;                   // the caller's idempotency id, 1 to 128 bytes
  platform::jsonx::RawMessage Parameters;  // handed to the provider unread

  // "tmall" with "PostCustomScene" or "AddOrUpdateWelcomeText": aimed at the hotel, not a room.
  bool IsHotelConfiguration() const;
  bool Valid() const;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("room_id", &Action::RoomID),
        jsonx::Field("deployment_id", &Action::DeploymentID),
        jsonx::Field("provider", &Action::Provider), jsonx::Field("hotel_id", &Action::HotelID),
        jsonx::Field("device_id", &Action::DeviceID), jsonx::Field("operation", &Action::Operation),
        jsonx::Field("request_id", &Action::RequestID),
        jsonx::Field("parameters", &Action::Parameters));
  }
};

inline constexpr std::size_t kMaxRequestIDBytes = 128;

// Where a device action is delivered.
struct Target {
  std::string BindingFingerprint;
  std::string RoomID;
  std::string DeploymentID;
  std::string HotelID;
  std::string DeviceID;
  std::string Protocol;  // only "mqtt" is delivered
  std::string ExternalHotelID;
  std::string RoomNo;
  std::vector<std::string> CUIDs;  // 1 to 32 voice endpoints
  std::string SkillID;             // required for "tcl"

  friend bool operator==(const Target&, const Target&) = default;
  // Marshal gives the canonical text of a target: every member under its field name, in
  // this order, so any change of binding, room, deployment, CUIDs or skill changes it.
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("BindingFingerprint", &Target::BindingFingerprint),
        jsonx::Field("RoomID", &Target::RoomID),
        jsonx::Field("DeploymentID", &Target::DeploymentID),
        jsonx::Field("HotelID", &Target::HotelID), jsonx::Field("DeviceID", &Target::DeviceID),
        jsonx::Field("Protocol", &Target::Protocol),
        jsonx::Field("ExternalHotelID", &Target::ExternalHotelID),
        jsonx::Field("RoomNo", &Target::RoomNo), jsonx::Field("CUIDs", &Target::CUIDs),
        jsonx::Field("SkillID", &Target::SkillID));
  }
};

// Where a hotel configuration action is delivered.
struct HotelTarget {
  std::string HotelID;
  std::string ExternalHotelID;  // the platform's id of the hotel
  std::string Protocol;

  friend bool operator==(const HotelTarget&, const HotelTarget&) = default;
};

// What became of one CUID. Written as "accepted", "rejected", "unknown" or "not_sent".
enum class Outcome { kAccepted, kRejected, kUnknown, kNotSent };
std::string_view OutcomeName(Outcome outcome);
void JsonEncode(platform::jsonx::Encoder& e, const Outcome& outcome);
core::Error JsonDecode(platform::jsonx::Decoder& d, Outcome& outcome);

struct Delivery {
  int Index = 0;  // position of the CUID in the target's list, from 0
  voice::Outcome Outcome = voice::Outcome::kNotSent;

  friend bool operator==(const Delivery&, const Delivery&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("index", &Delivery::Index),
                           jsonx::Field("outcome", &Delivery::Outcome));
  }
};

// The outcome of a delivery as internal callers see it.
struct Result {
  bool Accepted = false;  // only when every CUID was accepted
  std::string RequestID;  // the platform's request id, when it reports one
  std::vector<Delivery> Deliveries;

  friend bool operator==(const Result&, const Result&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("accepted", &Result::Accepted),
                           jsonx::Field("request_id", &Result::RequestID, jsonx::kOmitEmpty),
                           jsonx::Field("deliveries", &Result::Deliveries, jsonx::kOmitEmpty));
  }
};

// A Result together with the error that goes with it: a delivery can fail and still have
// per-CUID outcomes worth reporting.
struct [[nodiscard]] Report {
  Result result;
  core::Error error;
};

// Delivers to one platform. Implemented by the provider clients.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Report Send(const core::Context& ctx, const Target& target, std::string_view operation,
                      const platform::jsonx::RawMessage& parameters) const = 0;
};

// Finds the target of a device action.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual core::Result<Target> Resolve(const core::Context& ctx, std::string_view provider,
                                       std::string_view hotel_id,
                                       std::string_view device_id) const = 0;
};

// Finds the target of a hotel configuration action, once the caller may act on the hotel.
class HotelDirectory {
 public:
  virtual ~HotelDirectory() = default;
  virtual core::Result<HotelTarget> AuthorizeHotelConfiguration(
      const core::Context& ctx, std::string_view provider, std::string_view hotel_id) const = 0;
};

using Senders = std::map<Provider, std::shared_ptr<const Sender>, std::less<>>;

// Routes actions to their platform. Built once at start and shared read-only.
struct Service {
  bool HotelConfigurationEnabled = false;
  std::shared_ptr<const voice::Directory> Directory;            // may be absent
  std::shared_ptr<const voice::HotelDirectory> HotelDirectory;  // may be absent
  voice::Senders Senders;

  // Checks the action, finds its target and sends it. Errors found before the sender is
  // called come with an empty Result; the sender's own Report is returned unchanged.
  Report Execute(const core::Context& ctx, const Action& action) const;
  // The same, telling whether the sender was called: until then no platform was asked to act.
  Report Execute(const core::Context& ctx, const Action& action, bool& sent) const;
};

// Execute on a service that may be absent (ErrNotConfigured once the action is valid).
Report Execute(const Service* service, const core::Context& ctx, const Action& action);
Report Execute(const Service* service, const core::Context& ctx, const Action& action, bool& sent);

inline constexpr std::size_t kMaxCUIDs = 32;
inline constexpr std::size_t kMaxCUIDBytes = 512;

// 1 to 32 distinct CUIDs, each non-empty, without surrounding white space, CR, LF or ",",
// at most 512 bytes. Anything else is ErrInvalidRequest.
core::Error ValidateCUIDs(std::span<const std::string> cuids);

// Sends to one CUID: no error, an error that Is ErrProviderRejected, or anything else
// (taken as an unknown outcome).
using SendOne = std::function<core::Error(const core::Context& ctx, const std::string& cuid)>;

// The delivery loop of every provider: one CUID after another in list order, none once
// `ctx` has ended. The error is ErrResultUnknown when any outcome is unknown or not sent,
// else ErrProviderRejected when any was rejected, else none.
Report Deliver(const core::Context& ctx, std::span<const std::string> cuids, const SendOne& send);

// True when a sender's report shows that no platform was asked to act: it refused the
// operation, its parameters or its target, or had no token, before its first send (an empty
// Result with ErrInvalidRequest, ErrUnsupportedOperation or ErrNotConfigured, which no sender
// reports once it has sent), or its loop reached no speaker (every CUID "not_sent"). Anything
// else may have acted.
bool NothingSent(const Report& report);

// Each speaker's outcome by position, "0:accepted,1:unknown", for audit records; empty when
// nothing was tried.
std::string DeliveriesText(const Result& result);

// Counts each speaker's outcome of a delivery through `provider` in the process metrics.
void CountDeliveries(std::string_view provider, const Result& result);

}  // namespace kavel::modules::voice
