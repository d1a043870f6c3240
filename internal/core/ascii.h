#pragma once

#include <optional>
#include <string>
#include <string_view>

// Byte-wise ASCII helpers: HTTP tokens, case folding that leaves every non-ASCII byte alone,
// and hexadecimal text. Nothing here depends on the C locale.
namespace kavel::core::ascii {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// An HTTP token character (tchar): letters, digits and !#$%&'*+-.^_`|~.
constexpr bool IsTokenChar(char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A non-empty run of token characters: a method or a header name.
bool IsToken(std::string_view s);

constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Equal once A-Z and a-z are folded together; every other byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// The value of one hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits per byte.
std::string HexLower(std::string_view bytes);
std::string HexUpper(std::string_view bytes);

// The bytes that `text` spells in hexadecimal of either case; nothing for an odd length or a
// byte that is not a hexadecimal digit.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace kavel::core::ascii
