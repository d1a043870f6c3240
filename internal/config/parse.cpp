/*
 * Turns configuration text into typed values: durations, booleans, host and port pairs, bounded
 * integers, port numbers and log levels. Each parser is a stateless function that reports bad
 * input by returning nullopt. The integer and duration helpers collect magnitudes in unsigned
 * 64-bit variables and apply the sign last, so the most negative int64 value can be parsed. Ports
 * and log level offsets share the signed integer parser, while durations use helpers that consume
 * their input view from the front.
 */
#include "internal/config/parse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "internal/core/ascii.h"

namespace kavel::config {
namespace {

// Magnitude of the smallest int64 value, one more than the largest positive one.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

using core::ascii::IsDigit;

// strconv.Atoi with base 10 and 64-bit int: an optional sign and at least one digit.
std::optional<std::int64_t> Atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? kTwo63 : kTwo63 - 1;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. With a last digit of 8,
    // 9223372036854775808 passes under the negative limit, but under the positive limit the
    // quotient drops to 922337203685477579 and it is rejected.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Negating in unsigned arithmetic keeps a magnitude of 2^63 well defined, where negating it as
  // int64 would overflow.
  return negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                  : static_cast<std::int64_t>(magnitude);
}

// --- time.ParseDuration -------------------------------------------------------------

// leadingInt: consumes [0-9]*; nullopt on overflow past 1<<63.
std::optional<std::uint64_t> LeadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // This bound keeps the next step within 64 bits; the check after it then enforces the exact
    // 2^63 limit.
    if (x > kTwo63 / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kTwo63) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// leadingFraction: consumes [0-9]*, keeping as many digits as fit and ignoring the rest.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits that no longer fit are still consumed, so the unit that follows is found in the right
    // place.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with digits kept, so x / scale is the fraction: "25" gives 25 and 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<std::uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // The two byte sequences are the UTF-8 forms of the micro sign U+00B5 and the Greek letter mu
  // U+03BC.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return std::uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return std::uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also when signed, as in "-0".
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  // Each pass consumes one number and unit pair. For "1.5h", v becomes 3600000000000, f is 5 and
  // scale is 10, so the fraction adds 1800000000000.
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;
    const std::size_t before = s.size();
    auto whole = LeadingInt(s);
    if (!whole) return std::nullopt;
    std::uint64_t v = *whole;
    const bool pre = before != s.size();

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits may be missing on one side of the point, as in "1.s" or ".5s", but not on both.
    if (!pre && !post) return std::nullopt;

    // The unit runs to the next digit or point, which splits "1h30m" correctly and makes "1h-30m"
    // fail on the unknown unit "h-".
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return std::nullopt;
    auto unit = UnitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return std::nullopt;

    if (v > kTwo63 / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      // Go computes the fraction in float64; the same arithmetic keeps results identical.
      v +=
          static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kTwo63) return std::nullopt;
    }
    total += v;
    if (total > kTwo63) return std::nullopt;
  }
  if (negative) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::uint64_t{0} - total));
  }
  // A total of exactly 2^63 is representable only when negative.
  if (total > kTwo63 - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<HostPort> SplitHostPort(std::string_view a) {
  const std::size_t last_colon = a.rfind(':');
  if (last_colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  // Indexing is valid because a colon was found, so the input is not empty.
  if (a[0] == '[') {
    const std::size_t end = a.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" the bracket is at 4 and the last colon at 5, giving host "::1".
    if (end + 1 != last_colon) return std::nullopt;  // missing port or too many colons
    host = a.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = a.substr(0, last_colon);
    // An IPv6 literal without brackets is refused, since its last colon would be ambiguous.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k step past the brackets already matched, so any other bracket in the host or port is an
  // error.
  if (a.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (a.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  // Either part may be empty: ":80" and "host:" both succeed.
  return HostPort{host, a.substr(last_colon + 1)};
}

std::optional<std::uint64_t> ParseDigits(std::string_view text, std::uint64_t max) {
  // Rejects signs and spaces up front; leading zeros are allowed.
  if (text.empty() || !std::ranges::all_of(text, IsDigit)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  auto n = Atoi(text);
  // Going through Atoi means "+80" and "0080" are accepted. The range check makes the narrowing
  // cast lossless.
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::int64_t> ParseLogLevel(std::string_view text) {
  std::string_view name = text;
  std::int64_t offset = 0;
  if (const std::size_t sign = text.find_first_of("+-"); sign != std::string_view::npos) {
    name = text.substr(0, sign);
    // The sign stays in the substring, so "INFO-4" passes "-4" to Atoi, and a bare "INFO+" fails
    // for lack of a digit.
    auto n = Atoi(text.substr(sign));
    if (!n) return std::nullopt;
    offset = *n;
  }
  // strings.ToUpper; the only non-ASCII letters that upper-case into ASCII are
  // U+0131 (dotless i, to "I") and U+017F (long s, to "S").
  std::string upper;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      upper.push_back(core::ascii::ToUpper(c));
    } else if (name.substr(i, 2) == "\xC4\xB1") {
      upper.push_back('I');
      // Skips the second byte of the two-byte character.
      ++i;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      upper.push_back('S');
      ++i;
    } else {
      return std::nullopt;
    }
  }
  std::int64_t base = 0;
  if (upper == "DEBUG") {
    base = kLevelDebug;
  } else if (upper == "INFO") {
    base = kLevelInfo;
  } else if (upper == "WARN") {
    base = kLevelWarn;
  } else if (upper == "ERROR") {
    base = kLevelError;
  } else {
    return std::nullopt;
  }
  // Adding as unsigned makes an extreme offset wrap instead of causing signed overflow, which is
  // undefined behaviour.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                   static_cast<std::uint64_t>(offset));
}

}  // namespace kavel::config
