/*
 * Reads and writes the two trace headers as strict text: a value is accepted whole or refused with
 * nullopt, never repaired beyond dropping white space and empty list members. ParseTraceParent
 * cuts a fixed layout by position, and FormatTraceParent builds the same layout. JoinTraceState
 * checks each list member before copying it, so the joined text holds nothing unchecked.
 */
#include "internal/httpapi/trace_context.h"

#include <algorithm>

#include "internal/core/ascii.h"

namespace kavel::httpapi {

namespace {

// True for an empty string as well; ParseTraceParent fixes the lengths before calling this.
bool LowerHex(std::string_view s) {
  return s.find_first_not_of(core::ascii::kLowerHexDigits) == std::string_view::npos;
}

bool AllZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

constexpr std::size_t kMaxTraceStateBytes = 512;
constexpr std::size_t kMaxTraceStateMembers = 32;

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool KeyChar(char c) {
  return core::ascii::IsLower(c) || core::ascii::IsDigit(c) || c == '_' || c == '-' || c == '*' ||
         c == '/' || c == '@';
}

// key=value of one list member, white space around it already gone.
bool ValidMember(std::string_view member) {
  // Splits at the first '=', so "rojo=a=b" gives the value "a=b", which the character check below
  // refuses. The position of '=' is also the key's length, hence the bound of 256.
  const std::size_t eq = member.find('=');
  if (eq == 0 || eq == std::string_view::npos || eq > 256) return false;
  const std::string_view key = member.substr(0, eq);
  const std::string_view value = member.substr(eq + 1);
  if (!std::all_of(key.begin(), key.end(), KeyChar)) return false;
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E && c != ',' && c != '='; });
}

}  // namespace

std::optional<std::string> JoinTraceState(const std::vector<std::string>& values) {
  std::string joined;
  // Counts over all header values together, so splitting a list across headers does not raise the
  // limit.
  std::size_t members = 0;
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view member = TrimSpaces(rest.substr(0, comma));
      if (!member.empty()) {
        if (!ValidMember(member) || ++members > kMaxTraceStateMembers) return std::nullopt;
        if (!joined.empty()) joined.push_back(',');
        joined.append(member);
        // The commas count too: two members of 257 bytes join to 515 and are refused.
        if (joined.size() > kMaxTraceStateBytes) return std::nullopt;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Input without any member gives an empty string, not nullopt.
  return joined;
}

std::optional<TraceParent> ParseTraceParent(std::string_view value) {
  // 2 + 1 + 32 + 1 + 16 + 1 + 2
  if (value.size() != 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') {
    return std::nullopt;
  }
  // The slices cover offsets 0-1, 3-34, 36-51 and 53-54; the length check above keeps each one in
  // range.
  const std::string_view version = value.substr(0, 2);
  const std::string_view trace = value.substr(3, 32);
  const std::string_view parent = value.substr(36, 16);
  const std::string_view flags = value.substr(53, 2);
  if (version != "00" || !LowerHex(trace) || !LowerHex(parent) || !LowerHex(flags) ||
      AllZero(trace) || AllZero(parent)) {
    return std::nullopt;
  }
  // The parent id is validated but not returned.
  return TraceParent{std::string(trace), std::string(flags)};
}

// Checks nothing: the result is well formed only if the caller passes ids of 32 and 16 digits and
// 2 flag digits.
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
