#pragma once

// Misbehaviour on demand for the provider fakes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "internal/platform/jsonx/value.h"
#include "internal/testsupport/fake_json.h"

namespace kavel::testsupport::providerfakes {

// What to do instead of, or on top of, the model's answer. `cut` drops the connection
// without an answer; otherwise `edit` changes the model's JSON answer (with the helpers of
// fake_json.h), `body` replaces the bytes, `status` the status (with {"error":"fault"}
// unless `body` is given), and `body_size` sends that many filler bytes (oversize). `delay`
// holds back whatever is answered.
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

}  // namespace kavel::testsupport::providerfakes
