#pragma once

// The Lua scripts that make each record call one atomic step on the server.

#include <array>
#include <cstddef>
#include <string>

namespace kavel::platform::idempotency::redis {

enum Script : std::size_t { kBeginScript, kCompleteScript, kAbandonScript, kScripts };

// Each script's whole text, as loaded and, when the server forgot it, sent.
const std::array<std::string, kScripts>& ScriptTexts();

}  // namespace kavel::platform::idempotency::redis
