#pragma once

// The legacy controllers still to be migrated, as the internal listing shows them.

#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::compatibility {

// Where a controller stands in the migration; written as its text.
struct Status {
  std::string_view text;
  friend bool operator==(Status a, Status b) { return a.text == b.text; }
};

inline constexpr Status kStatusInventory{"inventory"};

inline void JsonEncode(platform::jsonx::Encoder& e, const Status& s) { e.Encode(s.text); }

struct Surface {
  std::string_view Controller;
  std::string_view Owner;
  compatibility::Status Status;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("controller", &Surface::Controller),
                           jsonx::Field("owner", &Surface::Owner),
                           jsonx::Field("status", &Surface::Status));
  }
};

// The fixed inventory, in table order.
std::span<const Surface> Inventory();

}  // namespace kavel::compatibility
