/*
 * Turns the backend's answer to one outbound lookup into a voice::Target, checking it before
 * anything is copied, or its failure into a voice error.
 */
#include "internal/bootstrap/outbound_directory.h"

namespace kavel::bootstrap {

namespace voice = modules::voice;

core::Result<voice::Target> OutboundDirectory::Resolve(const core::Context& ctx,
                                                       std::string_view provider,
                                                       std::string_view hotel_id,
                                                       std::string_view device_id) const {
  // Without a client there is nobody to ask, so this must come before the call that dereferences
  // it.
  if (!client_) return voice::ErrNotConfigured;
  auto answer = client_->VoiceOutbound(ctx, identity_, provider, hotel_id, device_id);
  if (!answer) {
    const core::Error err = answer.error();
    if (const auto* refused = core::As<clients::kavel::HTTPError>(err)) {
      switch (refused->Status) {
        case 401:
        case 403:
          return voice::ErrAccessDenied;
        case 404:
        case 409:
          return voice::ErrNoBinding();
        default:
          break;
      }
    }
    // Reached by the remaining statuses, such as 500, and by failures that carry no HTTPError,
    // such as a cut connection.
    return voice::ErrNotConfigured;
  }
  const clients::kavel::VoiceOutboundTarget& got = *answer;
  if (voice::ValidateCUIDs(got.CUIDs) || (provider == voice::kTCL && got.SkillID.empty())) {
    return voice::ErrInvalidRequest;
  }
  voice::Target target;
  target.BindingFingerprint = got.BindingFingerprint;
  target.RoomID = got.RoomID;
  target.DeploymentID = got.DeploymentID;
  // Hotel and device are the caller's own arguments; the rest comes from the answer.
  target.HotelID = std::string(hotel_id);
  target.DeviceID = std::string(device_id);
  target.Protocol = got.Protocol;
  target.CUIDs = got.CUIDs;
  target.SkillID = got.SkillID;
  return target;
}

}  // namespace kavel::bootstrap
