#pragma once

// Client of the TCL open-platform API: IoT token checks for inbound skill calls, scene
// triggers on devices ("SIP", "SLEEP", "DOORBELL"), and a project's devices with their
// information for voice management.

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

namespace kavel::modules::voice::providers::tcl {

// No public host is known: a reserved name that never resolves, so calls fail closed
// until an operator sets the real one.
inline constexpr std::string_view kDefaultOrigin = "https://tcl-api-origin.invalid";

inline constexpr std::string_view kTokenPath = "/oauth/token";
inline constexpr std::string_view kRestfulPath = "/open/restful";
inline constexpr std::string_view kScenePath = "/open/countercontrol/scene_trigger";
inline constexpr std::string_view kListPath = "/openapi/data_provide/project_device/list";
inline constexpr std::string_view kInfoPath = "/openapi/data_provide/project_device/info";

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

  // None when the platform accepts `access_token` for the device and skill;
  // voice::ErrAccessDenied when it or the input is refused; voice::ErrNotConfigured when no
  // verdict could be had.
  core::Error CheckIOTToken(const core::Context& ctx, std::string_view cuid,
                            std::string_view skill_id,
                            std::string_view access_token) const override;

  // Triggers the scene on the target's CUIDs with its skill id, one by one, under one
  // deadline.
  voice::Report Send(const core::Context& ctx, const voice::Target& target,
                     std::string_view operation,
                     const platform::jsonx::RawMessage& parameters) const override;

  // The project's devices (`Project` is the project code), 100 to a page.
  core::Result<voicemanagement::Page> Devices(const core::Context& ctx,
                                              const voicemanagement::Query& query) const override;

  // The information of device `Identity`, which must be in `Room` of `Project`.
  core::Result<voicemanagement::Detail> DeviceDetail(
      const core::Context& ctx, const voicemanagement::Query& query) const override;

  struct Private;
  Client(const Private&, common::Connection connection);

 private:
  common::Connection connection_;
};

}  // namespace kavel::modules::voice::providers::tcl
