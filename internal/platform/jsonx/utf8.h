#pragma once

// UTF-8 decoding with Go's rules (package-internal): a byte that does not start a
// valid, shortest-form, non-surrogate sequence decodes as U+FFFD of length one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kavel::platform::jsonx::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t code;
  std::size_t size;  // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the rune starting at s[i]; requires i < s.size(). Also usable at compile time.
constexpr Rune Decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  auto is_cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && is_cont(cont(1)))
      return {char32_t((b0 & 0x1F) << 6 | (cont(1) & 0x3F)), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3) {
      const std::uint8_t b1 = cont(1);
      const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
      const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
      if (b1 >= lo && b1 <= hi && is_cont(cont(2))) {
        return {char32_t((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (cont(2) & 0x3F)), 3, true};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4) {
      const std::uint8_t b1 = cont(1);
      const std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
      const std::uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (b1 >= lo && b1 <= hi && is_cont(cont(2)) && is_cont(cont(3))) {
        return {char32_t((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (cont(2) & 0x3F) << 6 |
                         (cont(3) & 0x3F)),
                4, true};
      }
    }
  }
  return {kReplacement, 1, false};
}

inline bool Valid(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Whole words of ASCII at a time: most JSON is.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = Decode(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// Appends the UTF-8 form of a Unicode scalar value (surrogates become U+FFFD).
template <class String>
void Append(String& out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
  if (c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kavel::platform::jsonx::utf8
