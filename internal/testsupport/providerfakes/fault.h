#pragma once

// Misbehaviour on demand for the provider fakes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/jsonx/value.h"

namespace kavel::testsupport::providerfakes {

// What to do instead of, or on top of, the model's answer. `cut` drops the connection
// without an answer; otherwise `edit` changes the model's JSON answer, `body` replaces the
// bytes, `status` the status (with {"error":"fault"} unless `body` is given), and
// `body_size` sends that many filler bytes (oversize). `delay` holds back whatever is
// answered.
struct Fault {
  bool cut = false;
  std::optional<int> status;
  std::optional<std::string> body;
  std::optional<std::size_t> body_size;
  std::function<void(platform::jsonx::Value& answer)> edit;
  std::chrono::milliseconds delay{0};
  // 0: every matching request; otherwise only the next `times` of them.
  std::size_t times = 0;
};

// Sets member `name` of an object, replacing an earlier one; for Fault::edit.
void SetMember(platform::jsonx::Value& object, std::string_view name, platform::jsonx::Value value);
void RemoveMember(platform::jsonx::Value& object, std::string_view name);
// The member `name` of an object, made an object first when it is not one.
platform::jsonx::Value& Member(platform::jsonx::Value& object, std::string_view name);

}  // namespace kavel::testsupport::providerfakes
