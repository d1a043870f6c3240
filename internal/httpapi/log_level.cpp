/*
 * Reports and swaps the process-wide default logger's threshold over HTTP. Both handlers share one
 * JSON body shape, and a change goes through reading, bounded decoding and parsing before the
 * default logger is touched, so a refused request leaves logging as it was.
 */
#include "internal/httpapi/log_level.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "internal/config/parse.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/jsonx/decode.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/web/request.h"

namespace kavel::httpapi {

namespace logx = platform::logx;
namespace jsonx = platform::jsonx;
using platform::httpjson::writeJSON;

namespace {

struct LevelBody {
  std::string level;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("level", &LevelBody::level));
  }
};

// Far above {"level":"debug-4"}: nothing longer is a level.
constexpr std::size_t kMaxLevelBody = 1024;

}  // namespace

void ReadLogLevel(platform::web::ResponseWriter& w, platform::web::Request&) {
  writeJSON(w, 200, LevelBody{logx::LevelString(logx::Default().Threshold())});
}

void ChangeLogLevel(platform::web::ResponseWriter& w, platform::web::Request& r) {
  const core::Result<std::string> body = r.ReadBody();
  LevelBody wanted;
  std::optional<std::int64_t> threshold;
  // An unreadable body, a failed decode and an unknown level all leave `threshold` empty, so the
  // one check below refuses all three alike.
  if (body && !jsonx::DecodeBounded(*body, wanted, kMaxLevelBody)) {
    threshold = config::ParseLogLevel(wanted.level);
  }
  if (!threshold) {
    platform::httpjson::WriteRefusal(r.Context(), w, 400, "INVALID_LOG_LEVEL", "not a log level");
    return;
  }
  // Taken before the swap: the log line below needs the old threshold for "from", and may have to
  // be written through this logger.
  const logx::Logger before = logx::Default();
  const logx::Logger after = before.WithThreshold(*threshold);
  logx::SetDefault(after);
  // Through whichever of the two shows it, so the change is on record either way.
  (after.Enabled(logx::kLevelWarn) ? after : before)
      .Warn("log level changed", logx::Attr("from", logx::LevelString(before.Threshold())),
            logx::Attr("to", logx::LevelString(*threshold)));
  // Rendered from the parsed number, not echoed from the caller's spelling.
  writeJSON(w, 200, LevelBody{logx::LevelString(*threshold)});
}

}  // namespace kavel::httpapi
