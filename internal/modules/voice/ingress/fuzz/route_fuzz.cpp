// Route lookup on arbitrary paths: it must not crash, must only return table rows, and must
// not care about ASCII case or one trailing slash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/core/ascii.h"
#include "internal/modules/voice/ingress/routes.h"

namespace {

using kavel::modules::voice::ingress::legacyRoute;
using kavel::modules::voice::ingress::legacyRoutes;
using kavel::modules::voice::ingress::lookupRoute;

// Two misses are the same, a hit and a miss are not. Method and mqtt are left out of the
// comparison.
bool Same(const std::optional<legacyRoute>& a, const std::optional<legacyRoute>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->controller == b->controller && a->action == b->action);
}

bool InTable(const legacyRoute& r) {
  for (const legacyRoute& row : legacyRoutes) {
    // All four fields must match one row, so a result mixed from two rows is caught.
    if (row.controller == r.controller && row.action == r.action && row.method == r.method &&
        row.mqtt == r.mqtt) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built with the size because the input has no terminator and may contain zero bytes.
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::optional<legacyRoute> got = lookupRoute(path);
  if (got && !InTable(*got)) std::abort();

  const std::string upper = kavel::core::ascii::ToUpper(path);
  if (!Same(got, lookupRoute(upper))) std::abort();

  // Paths already ending in a slash are left out: another would make two, and only one is ignored.
  // The empty check must come first, since back() needs a character.
  if (path.empty() || path.back() != '/') {
    if (!Same(got, lookupRoute(path + "/"))) std::abort();
  }
  return 0;
}
