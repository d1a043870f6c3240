#pragma once

// The device request handler: answers a resolved voice-platform call for a room reached over
// MQTT or UDP with a discovery or a control, in the platform's own envelope. Platforms get
// HTTP 200 for failures too; no internal error text ever reaches them.

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/modules/voice/ingress/ingress.h"
#include "internal/modules/voice/mqtt/dialogue.h"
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
                 const ingress::Decision& decision) const override;

  std::shared_ptr<const mqtt::Controller> Controller;
  std::shared_ptr<const CatalogSource> Catalog;

 private:
  // Answers the call when it is a discovery; otherwise writes nothing and returns false.
  bool serveCatalog(platform::web::ResponseWriter& w, const platform::web::Request& r,
                    const ingress::Decision& decision, std::string_view action,
                    std::string_view body) const;
};

// The idempotency key of a control: SHA-256 hex of the compact JSON array of provider,
// hotel, device and request id, so a repeated platform request repeats the key.
std::string ControlKey(std::string_view provider, std::string_view hotel_id,
                       std::string_view device_id, std::string_view request_id);

}  // namespace kavel::modules::voice::mqtt
