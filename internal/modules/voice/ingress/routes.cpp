#include "internal/modules/voice/ingress/routes.h"

#include <string>

#include "internal/platform/jsonx/reader.h"

namespace kavel::modules::voice::ingress {

namespace {

bool EqualLower(std::string_view lowered, std::string_view action) {
  if (lowered.size() != action.size()) return false;
  for (std::size_t i = 0; i < action.size(); ++i) {
    char c = action[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (lowered[i] != c) return false;
  }
  return true;
}

}  // namespace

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
    if (route.controller == controller && EqualLower(action, route.action)) return route;
  }
  return std::nullopt;
}

}  // namespace kavel::modules::voice::ingress
