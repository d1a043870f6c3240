#include "internal/config/parse.h"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/core/ascii.h"

namespace kavel::config {
namespace {

constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

using core::ascii::HexDigitValue;
using core::ascii::IsAlpha;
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
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  return negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                  : static_cast<std::int64_t>(magnitude);
}

// --- time.ParseDuration -------------------------------------------------------------

// leadingInt: consumes [0-9]*; nullopt on overflow past 1<<63.
std::optional<std::uint64_t> LeadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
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
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<std::uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return std::uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return std::uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

// --- net/url ------------------------------------------------------------------------

enum class Encoding { kPath, kUserPassword, kHost, kZone, kFragment };

bool In(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return false;
  // Hosts allow the sub-delimiters, ":" and "[ ]" of ports and IPv6 literals, and "< > \""
  // (which cannot be percent-encoded there).
  if ((mode == Encoding::kHost || mode == Encoding::kZone) && In(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (In(c, "-_.~")) return false;
  if (In(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Encoding::kPath:
        return c == '?';
      case Encoding::kUserPassword:
        return In(c, "@/?:");
      case Encoding::kFragment:
        return false;
      default:
        break;
    }
  }
  if (mode == Encoding::kFragment && In(c, "!()*")) return false;
  return true;
}

std::optional<std::string> Unescape(std::string_view s, Encoding mode) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return std::nullopt;
      }
      // Hosts may escape only non-ASCII bytes, apart from the "%25" of an IPv6 zone.
      if (mode == Encoding::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::nullopt;
      }
      if (mode == Encoding::kZone) {
        const auto v =
            static_cast<unsigned char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
          return std::nullopt;
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return std::nullopt;
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 3;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

std::string Escape(std::string_view s, Encoding mode) {
  constexpr std::string_view kUpperHex = core::ascii::kUpperHexDigits;
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// validUserinfo ranges over runes, so any non-ASCII byte makes it fail.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (!In(static_cast<unsigned char>(c), "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

bool IsIPv6(std::string_view text) {
  std::array<unsigned char, 16> addr{};
  const std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), addr.data()) == 1;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return std::nullopt;
    // Only an IPv6 address may stand in brackets (RFC 3986), as current Go enforces.
    const std::size_t zone = host.substr(0, close).find("%25");
    const std::string_view literal =
        host.substr(1, (zone == std::string_view::npos ? close : zone) - 1);
    auto literal_text = Unescape(literal, Encoding::kHost);
    if (!literal_text || !IsIPv6(*literal_text)) return std::nullopt;
    if (zone != std::string_view::npos) {
      auto host1 = Unescape(host.substr(0, zone), Encoding::kHost);
      auto host2 = Unescape(host.substr(zone, close - zone), Encoding::kZone);
      auto host3 = Unescape(host.substr(close), Encoding::kHost);
      if (!host1 || !host2 || !host3) return std::nullopt;
      return *host1 + *host2 + *host3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Encoding::kHost);
}

bool ContainsCTLByte(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// getScheme: nullopt only for a leading ":"; an empty scheme when there is none.
std::optional<std::string_view> GetScheme(std::string_view raw, std::string_view& rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      rest = raw.substr(i + 1);
      return raw.substr(0, i);
    }
    break;
  }
  rest = raw;
  return std::string_view();
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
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
    if (!pre && !post) return std::nullopt;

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
  if (a[0] == '[') {
    const std::size_t end = a.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != last_colon) return std::nullopt;  // missing port or too many colons
    host = a.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = a.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (a.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (a.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{host, a.substr(last_colon + 1)};
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  auto n = Atoi(text);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::int64_t> ParseLogLevel(std::string_view text) {
  std::string_view name = text;
  std::int64_t offset = 0;
  if (const std::size_t sign = text.find_first_of("+-"); sign != std::string_view::npos) {
    name = text.substr(0, sign);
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
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                   static_cast<std::uint64_t>(offset));
}

std::optional<URL> ParseURL(std::string_view raw) {
  URL url;
  std::string_view fragment;
  if (const std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    url.HasFragmentMark = true;
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }

  if (ContainsCTLByte(raw)) return std::nullopt;
  if (raw == "*") {
    url.Path = "*";
  } else {
    std::string_view rest;
    auto scheme = GetScheme(raw, rest);
    if (!scheme) return std::nullopt;
    url.Scheme = core::ascii::ToLower(*scheme);

    const bool ends_with_mark = rest.ends_with('?');
    const std::size_t first_mark = rest.find('?');
    if (ends_with_mark && first_mark == rest.size() - 1) {
      url.ForceQuery = true;
      rest.remove_suffix(1);
    } else if (first_mark != std::string_view::npos) {
      url.RawQuery = std::string(rest.substr(first_mark + 1));
      rest = rest.substr(0, first_mark);
    }

    bool opaque = false;
    if (!rest.starts_with('/')) {
      if (!url.Scheme.empty()) {
        url.Opaque = std::string(rest);
        opaque = true;
      } else {
        // A relative path's first segment cannot hold a colon.
        const std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos) return std::nullopt;
      }
    }
    if (!opaque) {
      if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = std::string_view();
        if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        const std::size_t at = authority.rfind('@');
        auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
        if (!host) return std::nullopt;
        url.Host = std::move(*host);
        if (at != std::string_view::npos) {
          const std::string_view userinfo = authority.substr(0, at);
          if (!ValidUserinfo(userinfo)) return std::nullopt;
          const std::size_t colon = userinfo.find(':');
          if (!Unescape(userinfo.substr(0, colon), Encoding::kUserPassword)) return std::nullopt;
          if (colon != std::string_view::npos &&
              !Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword)) {
            return std::nullopt;
          }
          url.HasUser = true;
        }
      }
      auto path = Unescape(rest, Encoding::kPath);
      if (!path) return std::nullopt;
      url.Path = std::move(*path);
      if (Escape(url.Path, Encoding::kPath) != rest) url.RawPath = std::string(rest);
    }
  }

  if (!fragment.empty()) {
    auto decoded = Unescape(fragment, Encoding::kFragment);
    if (!decoded) return std::nullopt;
    url.Fragment = std::move(*decoded);
  }
  return url;
}

}  // namespace kavel::config
