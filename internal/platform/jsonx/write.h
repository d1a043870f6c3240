#pragma once

// Low-level JSON writing shared by the encoder and by writers that build JSON by hand
// (the logger). Output matches Go's encoding/json byte for byte.

#include <string>
#include <string_view>

#include "internal/platform/jsonx/utf8.h"

namespace kavel::platform::jsonx {

namespace detail {

// Bytes below 0x80 that are written as they are inside a string.
constexpr bool PlainAscii(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace detail

// Appends `text` as a quoted JSON string. "<", ">", "&", U+2028 and U+2029 are escaped
// as \u003c, \u003e, \u0026, \u2028 and \u2029; control characters as \n, \r, \t or
// \u00XX; every byte that is not part of valid UTF-8 becomes \ufffd.
void AppendQuoted(std::string& out, std::string_view text);

// True when AppendQuoted writes `text` unchanged between its quotes: valid UTF-8 holding
// nothing it escapes. Lets names known at compile time be quoted at compile time.
constexpr bool WrittenAsIs(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!detail::PlainAscii(b)) return false;
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text, i);
    if (!r.valid || r.code == 0x2028 || r.code == 0x2029) return false;
    i += r.size;
  }
  return true;
}

namespace detail {
// AppendQuoted one byte at a time, without skipping whole words of plain ASCII: the
// reference the word-at-a-time path is checked against.
void AppendQuotedBytewise(std::string& out, std::string_view text);
}  // namespace detail

// Appends a finite double the way Go's encoding/json writes float64: the shortest text
// that reads back as the same value, in plain notation when 1e-6 <= |x| < 1e21 and in
// exponent form otherwise ("1e+21", "1e-7"). Returns false, appending nothing, for NaN
// and infinities, which JSON cannot carry.
bool AppendNumber(std::string& out, double value);
// The same for float, with float's shortest form, as Go writes float32.
bool AppendNumber(std::string& out, float value);

// Appends an integer in decimal.
void AppendInteger(std::string& out, long long value);
void AppendUnsigned(std::string& out, unsigned long long value);

// Appends one JSON value given as text without its insignificant white space, with the
// string escapes of AppendQuoted applied to "<", ">", "&", U+2028, U+2029 and bytes that
// are not UTF-8 (existing escapes are kept). Returns false, appending nothing, when
// `json` is not exactly one well-formed value.
bool AppendCompact(std::string& out, std::string_view json);

}  // namespace kavel::platform::jsonx
