/*
 * Implements the string-level helpers on top of the per-character functions of the header, one
 * byte at a time. Encoding to hexadecimal shares one routine that differs only in its digit table,
 * and decoding accepts either case.
 */
#include "internal/core/ascii.h"

#include <algorithm>

namespace kavel::core::ascii {

namespace {

// The unsigned value keeps both table indexes within 0 to 15; byte 0x7F gives '7' and then 'f'.
std::string Hex(std::string_view bytes, std::string_view digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace

bool IsToken(std::string_view s) {
  // all_of is true for an empty range, hence the separate test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The form with both end iterators also makes texts of different length unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ToLower(x) == ToLower(y); });
}

std::string HexLower(std::string_view bytes) { return Hex(bytes, kLowerHexDigits); }
std::string HexUpper(std::string_view bytes) { return Hex(bytes, kUpperHexDigits); }

std::optional<std::string> HexDecode(std::string_view text) {
  // An even length guarantees that text[i + 1] exists in the loop.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kavel::core::ascii
