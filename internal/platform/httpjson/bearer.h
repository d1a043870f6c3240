#pragma once

#include <string_view>

#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/web/response.h"

namespace kavel::platform::httpjson {

// Runs `next` only when the request's "Authorization" value (the first one, exactly as
// received) is "Bearer " plus `token`; otherwise answers 401 {"error":"UNAUTHORIZED"}.
// The two are compared as SHA-256 digests in constant time, and only the digest of the
// expected value is kept. The refusal is written under `framing`.
web::Handler protect(std::string_view token, web::Handler next,
                     const Framing& framing = kServiceFraming);

}  // namespace kavel::platform::httpjson
