/*
 * Turns a decoded URL path into a row of the legacy route table. The path is lower-cased first,
 * then a "/sky" alias is replaced or the plain prefix dropped, and the rest is split into
 * controller and action. The row comes back with the table's own spelling of the action, not the
 * caller's.
 */
#include "internal/modules/voice/ingress/routes.h"

#include <string>

#include "internal/core/ascii.h"
#include "internal/platform/jsonx/reader.h"

namespace kavel::modules::voice::ingress {

std::optional<legacyRoute> lookupRoute(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Unicode lower-casing code point by code point, so "/İOT/XIAODU" names XiaoDu too.
  std::string lowered;
  lowered.reserve(path.size());
  platform::jsonx::AppendLower(path, lowered);

  std::string_view rest = lowered;
  bool aliased = false;
  for (const skyAlias& alias : skyAliases) {
    if (rest == alias.path) {
      rest = alias.replacement;
      aliased = true;
      break;
    }
  }
  // Removes four of the five matched characters to keep the slash: "/sky/iot/xiaodu" becomes
  // "/iot/xiaodu".
  if (!aliased && rest.size() >= 5 && rest.substr(0, 5) == "/sky/") rest.remove_prefix(4);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

  const std::size_t first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view controller = rest.substr(0, first);
  std::string_view action = rest.substr(first + 1);
  if (const std::size_t second = action.find('/'); second != std::string_view::npos) {
    // A third part is ignored; a fourth means no route.
    if (action.find('/', second + 1) != std::string_view::npos) return std::nullopt;
    action = action.substr(0, second);
  }

  for (const legacyRoute& route : legacyRoutes) {
    if (route.controller == controller && core::ascii::EqualFold(action, route.action)) {
      return route;
    }
  }
  return std::nullopt;
}

}  // namespace kavel::modules::voice::ingress
