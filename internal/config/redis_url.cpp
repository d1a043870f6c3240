#include "internal/config/redis_url.h"

#include <arpa/inet.h>

#include <array>

#include "internal/config/parse.h"
#include "internal/core/ascii.h"

namespace kavel::config {
namespace {

namespace ascii = core::ascii;

constexpr std::string_view kScheme = "redis://";

// The cast matters where char is signed: without it bytes from 0x80 up would be negative and count
// as control characters.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool IsGraphic(char c) { return c > 0x20 && c < 0x7f; }

// Written bytes are visible ASCII; any other byte, a space included, must be escaped, and no
// escape may stand for a control character.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!IsGraphic(c)) return std::nullopt;
    if (c == '%') {
      // Both digits must lie inside the text: "%40" has size 3 and passes at i = 0, while "%4"
      // stops here before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = ascii::HexDigitValue(s[i + 1]);
      const int lo = ascii::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi << 4 | lo);
      // Checked again after decoding, since "%0A" is written in visible characters but yields a
      // line feed.
      if (IsControl(c)) return std::nullopt;
      i += 2;
    }
    out.push_back(c);
  }
  return out;
}

bool IsIPv6(std::string_view text) {
  std::array<unsigned char, 16> addr{};
  // inet_pton takes a null-terminated string, which a view into a longer text does not provide.
  const std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), addr.data()) == 1;
}

bool IsHostName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ascii::IsAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool ReadHostPort(std::string_view s, RedisURL& url) {
  std::string_view host;
  std::string_view port;
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    // close + 1 is at most the size, so substr cannot throw; with nothing after the bracket it
    // gives an empty view, which differs from ":".
    if (close == std::string_view::npos || s.substr(close + 1, 1) != ":") return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (!IsIPv6(host)) return false;
  } else {
    // Splitting at the first colon leaves any further one in the port, where ParseDigits refuses
    // it; an unbracketed IPv6 address fails this way.
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (!IsHostName(host)) return false;
  }
  auto number = ParseDigits(port, 65535);
  if (!number || *number == 0) return false;
  url.Host = std::string(host);
  url.Port = static_cast<std::uint16_t>(*number);
  return true;
}

bool ReadUserInfo(std::string_view s, RedisURL& url) {
  // The first colon ends the user, so "u:a:b" gives user "u" and password "a:b"; a colon in the
  // user has to be escaped.
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  auto user = PercentDecode(s.substr(0, colon));
  auto password = PercentDecode(s.substr(colon + 1));
  if (!user || !password || password->empty()) return false;
  url.User = std::move(*user);
  url.Password = std::move(*password);
  return true;
}

constexpr std::size_t kMaxSentinels = 16;

// Reads the scheme, the user information and the database into `url` and returns what names
// the hosts, or nullopt.
std::optional<std::string_view> Split(std::string_view text, RedisURL& url) {
  if (text.size() < kScheme.size() || !ascii::EqualFold(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  // The first slash ends the authority, so a slash in the password must be written as %2F.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  // The password may hold a raw "@"; the host never does.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!ReadUserInfo(authority.substr(0, at), url)) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  // Digits only, so a query, a fragment or a second slash fails here. The bound of 2^30 keeps the
  // cast to int lossless.
  auto db = ParseDigits(rest.substr(slash + 1), 1 << 30);
  if (!db) return std::nullopt;
  url.DB = static_cast<int>(*db);
  return authority;
}

}  // namespace

std::optional<RedisURL> ParseRedisSentinels(std::string_view text) {
  RedisURL url;
  auto split = Split(text, url);
  if (!split) return std::nullopt;
  std::string_view hosts = *split;
  for (;;) {
    const std::size_t comma = hosts.find(',');
    RedisURL one;
    // For the last entry comma is npos and substr takes all that remains. A trailing comma leaves
    // an empty entry, which is refused.
    if (!ReadHostPort(hosts.substr(0, comma), one)) return std::nullopt;
    for (const RedisAddress& seen : url.Sentinels) {
      if (seen.Host == one.Host && seen.Port == one.Port) return std::nullopt;
    }
    url.Sentinels.push_back({std::move(one.Host), one.Port});
    if (url.Sentinels.size() > kMaxSentinels) return std::nullopt;
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return url;
}

std::optional<RedisURL> ParseRedisURL(std::string_view text) {
  RedisURL url;
  auto hosts = Split(text, url);
  // A Sentinel list fails here: in "a:1,b:2" the port would be "1,b:2".
  if (!hosts || !ReadHostPort(*hosts, url)) return std::nullopt;
  return url;
}

}  // namespace kavel::config
