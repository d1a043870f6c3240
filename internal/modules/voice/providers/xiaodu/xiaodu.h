#pragma once

// Client of the Xiaodu business open API: IoT token checks for inbound skill calls,
// outbound actions to speakers ("welcome", "deviceSync", "reset"), and the speakers of a
// shop with their status for voice management.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/modules/voice/iot_token.h"
#include "internal/modules/voice/providers/common/common.h"
#include "internal/modules/voice/voice.h"
#include "internal/modules/voicemanagement/records.h"

namespace kavel::modules::voice::providers::xiaodu {

// The public host of the platform's business API.
inline constexpr std::string_view kDefaultOrigin = "https://dueros.baidu.com";

inline constexpr std::string_view kTokenPath = "/business/oauth/v2/token";
inline constexpr std::string_view kRestfulPath = "/business/open/restful";
inline constexpr std::string_view kShopPath = "/business/open/rest/shopinfo";

struct Options {
  // https origin of the platform (scheme, host, optional port).
  std::string origin = std::string(kDefaultOrigin);
  // One limit for a whole IoT token check or Send: token fetch and every delivery.
  core::Duration call_deadline = std::chrono::seconds(8);
};

class Client final : public voice::Sender,
                     public voice::IOTTokenChecker,
                     public voicemanagement::Reader,
                     public voicemanagement::DetailReader {
 public:
  // Needs the application id and secret and an https origin; otherwise
  // voice::ErrNotConfigured. Makes no call.
  static core::Result<std::shared_ptr<const Client>> New(std::string app_id, std::string secret,
                                                         Options options = {});

  // None when the platform accepts `access_token` for the speaker and bot;
  // voice::ErrAccessDenied when it or the input is refused; voice::ErrNotConfigured when no
  // verdict could be had.
  core::Error CheckIOTToken(const core::Context& ctx, std::string_view cuid,
                            std::string_view bot_id, std::string_view access_token) const override;

  // Delivers to the target's CUIDs, one by one, under one deadline.
  voice::Report Send(const core::Context& ctx, const voice::Target& target,
                     std::string_view operation,
                     const platform::jsonx::RawMessage& parameters) const override;

  // The shop's speakers (`Project` is the shop id), 100 to a page, or every one whose
  // CUID is `Identity` when that is given.
  core::Result<voicemanagement::Page> Devices(const core::Context& ctx,
                                              const voicemanagement::Query& query) const override;

  // The status of the one listed speaker `Identity` in `Room`.
  core::Result<voicemanagement::Detail> DeviceDetail(
      const core::Context& ctx, const voicemanagement::Query& query) const override;

  struct Private;
  Client(const Private&, common::Connection connection);

 private:
  common::Connection connection_;
};

}  // namespace kavel::modules::voice::providers::xiaodu
