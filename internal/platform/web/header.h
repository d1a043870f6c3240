#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/ascii.h"

namespace kavel::platform::web {

// HTTP header fields: names compare case-insensitively, a name may carry several values, and
// iteration yields one field per value in the order they were added.
class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  // The first value of `name`, or "" when it has none.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of `name` by `value`; the field keeps the place of its first value.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Header names and tokens compare ASCII case-insensitively.
using core::ascii::EqualFold;

}  // namespace kavel::platform::web
