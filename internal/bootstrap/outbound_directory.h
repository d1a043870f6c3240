#pragma once

#include <memory>
#include <string_view>

#include "internal/clients/kavel/kavel.h"
#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/modules/voice/voice.h"

namespace kavel::bootstrap {

// The voice action service's Directory, backed by the backend's outbound target.
class OutboundDirectory final : public modules::voice::Directory {
 public:
  OutboundDirectory(std::shared_ptr<const clients::kavel::Client> client,
                    clients::kavel::Identity identity)
      : client_(std::move(client)), identity_(std::move(identity)) {}

  // Backend refusals become voice errors: 401/403 ErrAccessDenied, 404/409
  // voice::ErrNoBinding(), anything else ErrNotConfigured. A target with a bad CUID list,
  // or a "tcl" target without skill id, is ErrInvalidRequest.
  core::Result<modules::voice::Target> Resolve(const core::Context& ctx, std::string_view provider,
                                               std::string_view hotel_id,
                                               std::string_view device_id) const override;

 private:
  std::shared_ptr<const clients::kavel::Client> client_;
  clients::kavel::Identity identity_;
};

}  // namespace kavel::bootstrap
