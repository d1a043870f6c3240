#include "internal/httpapi/trace_context.h"

#include <algorithm>

#include "internal/core/ascii.h"

namespace kavel::httpapi {

namespace {

bool LowerHex(std::string_view s) {
  return s.find_first_not_of(core::ascii::kLowerHexDigits) == std::string_view::npos;
}

bool AllZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::optional<TraceParent> ParseTraceParent(std::string_view value) {
  // 2 + 1 + 32 + 1 + 16 + 1 + 2
  if (value.size() != 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') {
    return std::nullopt;
  }
  const std::string_view version = value.substr(0, 2);
  const std::string_view trace = value.substr(3, 32);
  const std::string_view parent = value.substr(36, 16);
  const std::string_view flags = value.substr(53, 2);
  if (version != "00" || !LowerHex(trace) || !LowerHex(parent) || !LowerHex(flags) ||
      AllZero(trace) || AllZero(parent)) {
    return std::nullopt;
  }
  return TraceParent{std::string(trace), std::string(flags)};
}

std::string FormatTraceParent(std::string_view trace_id, std::string_view span_id,
                              std::string_view flags) {
  std::string out;
  out.reserve(55);
  out.append("00-").append(trace_id).push_back('-');
  out.append(span_id).push_back('-');
  out.append(flags);
  return out;
}

}  // namespace kavel::httpapi
