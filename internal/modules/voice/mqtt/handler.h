#pragma once

// The device request handler: answers a resolved voice-platform call for a room reached over
// MQTT or UDP with a discovery or a control, in the platform's own envelope. Platforms get
// HTTP 200 for failures too; no internal error text ever reaches them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/modules/voice/ingress/ingress.h"
#include "internal/modules/voice/mqtt/dialogue.h"
#include "internal/modules/voice/protocol/inbound.h"
#include "internal/platform/web/request.h"
#include "internal/platform/web/response.h"

namespace kavel::modules::voice::mqtt {

// The backend answered, but not with the confirmed outcome this route needs.
inline const core::Error ErrControlNotConfirmed = core::Error::New("control result not confirmed");
// The backend confirmed with a value that is not a finite number.
inline const core::Error ErrInvalidControlValue =
    core::Error::New("invalid control response value");

// Either adapter may be absent; what needs it is then answered as not ready.
class Handler final : public ingress::MQTTHandler {
 public:
  Handler(std::shared_ptr<const mqtt::Controller> controller,
          std::shared_ptr<const CatalogSource> catalog)
      : Controller(std::move(controller)), Catalog(std::move(catalog)) {}

  void ServeMQTT(platform::web::ResponseWriter& w, platform::web::Request& r,
                 const protocol::Inbound& inbound,
                 const ingress::Decision& decision) const override;

  std::shared_ptr<const mqtt::Controller> Controller;
  std::shared_ptr<const CatalogSource> Catalog;

 private:
  // One dialect each: its discovery and its control, each in the platform's envelope.
  void ServeDuer(platform::web::ResponseWriter& w, const core::Context& ctx,
                 const protocol::DuerInbound& in, const ingress::Decision& decision) const;
  void ServeAli(platform::web::ResponseWriter& w, const core::Context& ctx,
                const protocol::AliInbound& in, const ingress::Decision& decision) const;
  void ServeTCL(platform::web::ResponseWriter& w, const core::Context& ctx,
                const protocol::TCLInbound& in, const ingress::Decision& decision) const;

  // The control sent, and confirmed by the backend as the decision's protocol requires.
  struct Sent;
  Sent Send(const core::Context& ctx, const ingress::Decision& decision, std::string_view provider,
            std::string request_id, const std::vector<Change>& changes) const;
  // The catalog, once it agrees with the decision.
  core::Result<CatalogSnapshot> Read(const core::Context& ctx, const ingress::Decision& decision,
                                     std::string_view provider) const;
};

// The idempotency key of a control: SHA-256 hex of the compact JSON array of provider,
// hotel, device, request id and the changes as they are sent, so a repeated platform
// request repeats the key and a reused request id with another directive does not.
std::string ControlKey(std::string_view provider, std::string_view hotel_id,
                       std::string_view device_id, std::string_view request_id,
                       const std::vector<Change>& changes);

}  // namespace kavel::modules::voice::mqtt
