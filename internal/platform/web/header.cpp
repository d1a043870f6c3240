/*
 * Keeps the fields in one flat vector in the order they were added and finds a name by scanning it
 * with EqualFold, so each field keeps its own spelling while lookups ignore case. Edits change
 * that same vector, so iterators taken earlier may no longer hold after one.
 */
#include "internal/platform/web/header.h"

#include <algorithm>

namespace kavel::platform::web {

std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  // A field whose value is empty gives the same result; Has tells the two apart.
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.name, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualFold(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::string(value)});
    return;
  }
  first->name = std::string(name);
  first->value = std::string(value);
  // The scan starts after `first`, which matches the name too and would otherwise be erased with
  // the duplicates.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

}  // namespace kavel::platform::web
