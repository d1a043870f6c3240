#pragma once

// The device dialogue of rooms whose control unit is reached over MQTT or UDP: the records it
// works with, its error kinds, and the two narrow doors to the backend (catalog and control)
// with their adapters over the backend client.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clients/kavel/kavel.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/modules/voice/ingress/ingress.h"

namespace kavel::modules::voice::mqtt {

// The request asks for something the device vocabulary or the room cannot do, or the backend
// refused the control as unsupported.
inline const core::Error ErrUnsupportedControl = core::Error::New("unsupported control");
// Malformed control parameters, or an adapter asked for a route that is not MQTT.
inline const core::Error ErrInvalidControl = core::Error::New("invalid control");
// The answer needs a device state that is not known now.
inline const core::Error ErrFreshStateRequired = core::Error::New("fresh state required");
// No adapter, or a backend catalog that disagrees with the resolved route.
inline const core::Error ErrControlContextNotReady =
    core::Error::New("authoritative control context not ready");

// Provider names as the backend knows them.
inline constexpr std::string_view kProviderXiaodu = "xiaodu";
inline constexpr std::string_view kProviderX2BOS = "tcl-x2bos";
inline constexpr std::string_view kProviderTmall = "tmall";
inline constexpr std::string_view kProviderTCL = "tcl";

struct PowerResult {
  std::string Status;         // "known", "unknown" or "unavailable"
  std::optional<bool> Value;  // present exactly when Status is "known"; true for on
};

struct CatalogDevice {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Model;
  std::string Kind;  // "light", "curtain", "sheer", "switch", "service", "door", "air", "scene"
  std::string Group;
  std::vector<std::string> Aliases;
  bool Reachable = false;
  // "power", "brightness", "temperature", "fan", "mode", "stop"; order carries no meaning
  std::vector<std::string> Capabilities;
  std::optional<PowerResult> Power;
};

// One control unit's catalog as read for one request.
struct CatalogSnapshot {
  std::string HotelID;
  std::string DeviceID;
  std::string Protocol;  // "mqtt" or "udp"
  bool Allowed = false;
  std::vector<CatalogDevice> Devices;  // backend order
};

// The device, or the AliGenie scene mode, a change is aimed at.
struct Selector {
  std::string ID;
  std::string Kind;
  std::string Mode;
  std::string ModeType;
  std::string ModeName;

  friend bool operator==(const Selector&, const Selector&) = default;
};

struct Change {
  Selector Target;
  std::string Property;  // "power", "brightness", "temperature", "fan", "mode" or "stop"
  double Value = 0;      // the new level, or the signed step when Relative
  bool Relative = false;
  bool PowerOn = false;  // switch the device on as part of the change

  friend bool operator==(const Change&, const Change&) = default;
};

struct ControlValue {
  double Value = 0;                // after the change
  std::optional<double> Previous;  // before it, when reported
};

struct ControlResult {
  std::string HotelID;
  std::string DeviceID;
  std::string Outcome;  // "sent", "unknown", "accepted", "rejected", "processing", "acknowledged"
  std::optional<ControlValue> Value;
};

// Reads a control unit's catalog. Shared read-only by concurrent requests.
class CatalogSource {
 public:
  virtual ~CatalogSource() = default;
  virtual core::Result<CatalogSnapshot> ReadCatalog(const core::Context& ctx,
                                                    const ingress::Decision& decision,
                                                    std::string_view provider) const = 0;
};

// Sends control changes and reports what the backend made of them. Shared read-only by
// concurrent requests.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual core::Result<ControlResult> Control(const core::Context& ctx,
                                              const ingress::Decision& decision,
                                              std::string_view provider,
                                              const std::vector<Change>& changes,
                                              std::string_view idempotency_key) const = 0;
};

// The catalog over the backend client; without a client every read is "not ready".
class RemoteCatalog final : public CatalogSource {
 public:
  RemoteCatalog(std::shared_ptr<const clients::kavel::Client> client,
                clients::kavel::Identity identity)
      : Client(std::move(client)), Identity(std::move(identity)) {}

  core::Result<CatalogSnapshot> ReadCatalog(const core::Context& ctx,
                                            const ingress::Decision& decision,
                                            std::string_view provider) const override;

  std::shared_ptr<const clients::kavel::Client> Client;
  clients::kavel::Identity Identity;
};

// Controls over the backend client; without a client every control is "not ready".
class RemoteController final : public Controller {
 public:
  RemoteController(std::shared_ptr<const clients::kavel::Client> client,
                   clients::kavel::Identity identity)
      : Client(std::move(client)), Identity(std::move(identity)) {}

  core::Result<ControlResult> Control(const core::Context& ctx, const ingress::Decision& decision,
                                      std::string_view provider, const std::vector<Change>& changes,
                                      std::string_view idempotency_key) const override;

  std::shared_ptr<const clients::kavel::Client> Client;
  clients::kavel::Identity Identity;
};

// The changes as the backend is sent them.
std::vector<clients::kavel::VoiceChange> ToVoiceChanges(const std::vector<Change>& changes);

// Only units reached over these two are served by the dialogue.
inline bool IsDialogueProtocol(std::string_view protocol) {
  return protocol == "mqtt" || protocol == "udp";
}

}  // namespace kavel::modules::voice::mqtt
