#pragma once

// The process logger's threshold, read and changed at run time by an internal caller, so an
// outage can be looked into at DEBUG without a restart.

#include "internal/platform/web/response.h"

namespace kavel::httpapi {

// "GET /internal/log-level": 200 {"level":"INFO"}, the threshold as the log writes levels.
void ReadLogLevel(platform::web::ResponseWriter& w, platform::web::Request& r);

// "PUT /internal/log-level" with {"level":"debug"} (a LOG_LEVEL value): the new threshold,
// answered as the read is; anything else is 400 "INVALID_LOG_LEVEL" and changes nothing.
void ChangeLogLevel(platform::web::ResponseWriter& w, platform::web::Request& r);

}  // namespace kavel::httpapi
