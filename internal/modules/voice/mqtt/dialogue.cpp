/*
 * Translates between the dialogue's own records and those of the backend client, in both
 * directions. Both adapters first check that they have a client and that the route is "mqtt" or
 * "udp", so a call that cannot be served costs no request. They then pass the route's hotel and
 * device ids with the stored identity to the client and hand its errors back unchanged. A control
 * adds one step: two rejection codes become the dialogue's own error kinds.
 */
#include "internal/modules/voice/mqtt/dialogue.h"

#include <utility>

namespace kavel::modules::voice::mqtt {

namespace backend = clients::kavel;

core::Result<CatalogSnapshot> RemoteCatalog::ReadCatalog(const core::Context& ctx,
                                                         const ingress::Decision& decision,
                                                         std::string_view provider) const {
  // The client is checked before the protocol, so a missing adapter is reported as "not ready"
  // whatever the route says.
  if (!Client) return ErrControlContextNotReady;
  if (!IsDialogueProtocol(decision.Protocol)) return ErrInvalidControl;
  auto catalog = Client->VoiceCatalog(ctx, Identity, decision.HotelID, decision.DeviceID, provider,
                                      std::string_view(decision.CUID));
  if (!catalog) return catalog.error();

  // The client has already refused catalogs for another unit, duplicate ids and power
  // states that do not hold together.
  backend::VoiceCatalog& in = *catalog;
  // The catalog is a local of this call, so its texts can be moved out instead of copied; nothing
  // reads them from it afterwards.
  CatalogSnapshot out{.HotelID = std::move(in.HotelID),
                      .DeviceID = std::move(in.DeviceID),
                      .Protocol = std::move(in.Protocol),
                      .Allowed = in.Allowed,
                      .Devices = {}};
  out.Devices.reserve(in.Devices.size());
  for (backend::VoiceCatalogDevice& d : in.Devices) {
    // Filled where it stays, so each text is moved once.
    CatalogDevice& device = out.Devices.emplace_back();
    device.ID = std::move(d.ID);
    device.Name = std::move(d.Name);
    device.Description = std::move(d.Description);
    device.Model = std::move(d.Model);
    device.Kind = std::move(d.Kind);
    device.Group = std::move(d.Group);
    device.Aliases = std::move(d.Aliases);
    device.Reachable = d.Reachable;
    device.Capabilities = std::move(d.Capabilities);
    // Power stays absent when the backend sent none, which is different from a Power whose Status
    // is "unknown".
    if (d.Power) device.Power = PowerResult{std::move(d.Power->Status), d.Power->Value};
  }
  return out;
}

// Copies the changes one for one and in order, leaving the caller's list intact. ControlKey hashes
// the output of this same function, so a member added here also changes the idempotency keys.
std::vector<backend::VoiceChange> ToVoiceChanges(const std::vector<Change>& changes) {
  std::vector<backend::VoiceChange> out;
  out.reserve(changes.size());
  for (const Change& c : changes) {
    out.push_back({.Target = {.ID = c.Target.ID,
                              .Kind = c.Target.Kind,
                              .Mode = c.Target.Mode,
                              .ModeType = c.Target.ModeType,
                              .ModeName = c.Target.ModeName},
                   .Property = c.Property,
                   .Value = c.Value,
                   .Relative = c.Relative,
                   .PowerOn = c.PowerOn});
  }
  return out;
}

core::Result<ControlResult> RemoteController::Control(const core::Context& ctx,
                                                      const ingress::Decision& decision,
                                                      std::string_view provider,
                                                      const std::vector<Change>& changes,
                                                      std::string_view idempotency_key) const {
  if (!Client) return ErrControlContextNotReady;
  if (!IsDialogueProtocol(decision.Protocol)) return ErrInvalidControl;

  backend::VoiceControlRequest request{.CUID = decision.CUID,
                                       .Provider = std::string(provider),
                                       .Changes = {},
                                       .Key = std::string(idempotency_key)};
  request.Changes = ToVoiceChanges(changes);
  auto result = Client->VoiceControl(ctx, Identity, decision.HotelID, decision.DeviceID, request);
  if (!result) return result.error();

  backend::VoiceControlResult& in = *result;
  // Error codes count just for a "rejected" outcome: "processing" with STATE_UNAVAILABLE is still
  // returned as a result, not as an error.
  if (in.Outcome == "rejected") {
    if (in.ErrorCode == "STATE_UNAVAILABLE") return ErrFreshStateRequired;
    if (in.ErrorCode == "UNSUPPORTED_CONTROL") return ErrUnsupportedControl;
    // Any other reason stays a plain "rejected", which the handler never confirms.
  }
  ControlResult out{.HotelID = std::move(in.HotelID),
                    .DeviceID = std::move(in.DeviceID),
                    .Outcome = std::move(in.Outcome),
                    .Value = std::nullopt};
  // Two layers may be empty, the value record and the number in it. Without the number the whole
  // value is dropped, even if a previous one was reported.
  if (in.Value && in.Value->Value) {
    out.Value = ControlValue{.Value = *in.Value->Value, .Previous = in.Value->Previous};
  }
  return out;
}

}  // namespace kavel::modules::voice::mqtt
