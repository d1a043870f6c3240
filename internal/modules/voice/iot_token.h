#pragma once

#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace kavel::modules::voice {

// A platform's verdict on the access token of an inbound skill call. Implemented by the
// Xiaodu and TCL clients, used by the authenticators. Three outcomes: none (the platform
// accepted the token for that CUID and bot or skill), ErrAccessDenied (refused), anything
// else (no verdict could be had).
class IOTTokenChecker {
 public:
  virtual ~IOTTokenChecker() = default;
  virtual core::Error CheckIOTToken(const core::Context& ctx, std::string_view cuid,
                                    std::string_view bot_id,
                                    std::string_view access_token) const = 0;
};

}  // namespace kavel::modules::voice
