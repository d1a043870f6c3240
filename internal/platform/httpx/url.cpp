/*
 * Parses URL text into its parts, escapes raw bytes in a URL's path, and reduces an origin to one
 * normal form. ParseURL cuts the text from the outside in: fragment, scheme, query, authority,
 * then path, checking each escape by the rules of its part. EscapePath and ParseOrigin both call
 * it first and rely on what it has accepted. PathSpan repeats its splitting rules to find the path
 * in the original text, so the two must change together. No state is kept between calls, and
 * refused input comes back as nullopt.
 */
#include "internal/platform/httpx/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "internal/core/ascii.h"

namespace kavel::platform::httpx {
namespace {

using core::ascii::IsAlpha;
using core::ascii::IsDigit;

// The part of the URL a byte stands in, which decides what may appear there bare and which escapes
// are accepted.
enum class Encoding { kPath, kUserPassword, kHost, kZone, kFragment };

bool IsHex(char c) { return core::ascii::HexDigitValue(c) >= 0; }
int Unhex(char c) { return core::ascii::HexDigitValue(c); }

bool In(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Tells whether a byte must be percent-encoded in the given part. Whatever no rule lets through
// ends in true, including "%", space and non-ASCII bytes. Unescape also uses it to refuse bare
// bytes in hosts, so widening a set here widens what ParseURL accepts.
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
        // Of these reserved bytes only "?" would end the path, so "/a:b@c" stays as it is.
        return c == '?';
      case Encoding::kUserPassword:
        // These four would end the user information or split it in the wrong place.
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

// Works in two passes: the first checks the whole text, the second decodes. The second can
// therefore read the two digits after each "%" without checking bounds. A malformed or disallowed
// escape gives nullopt, never a partly decoded string.
std::optional<std::string> Unescape(std::string_view s, Encoding mode) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two hex digits must follow: "%4" at the end of the text is refused, "%41" is not.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      // Hosts may escape only non-ASCII bytes, apart from the "%25" of an IPv6 zone.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::nullopt;
      }
      if (mode == Encoding::kZone) {
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // In a zone, an escape may stand for "%", a space or a byte a host could carry bare: "%41"
        // passes as "A", "%2F" is refused.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
          return std::nullopt;
        }
      }
      i += 3;
      continue;
    }
    // Bare non-ASCII bytes pass here; ParseOrigin is stricter and refuses them.
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return std::nullopt;
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // The first digit gives the high four bits: "%2F" is 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

// Expects decoded text: a "%" is itself escaped, so "%20" given here becomes "%2520".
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

// Takes the port with its colon. Nothing at all and a lone ":" both pass, and the range is not
// checked; ParseOrigin does that for itself.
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
    // "%" is let through for Unescape to check afterwards, and "@" because the authority is split
    // at its last one.
    if (!In(static_cast<unsigned char>(c), "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

bool IsIPv6(std::string_view text) {
  std::array<unsigned char, 16> addr{};
  // inet_pton needs a NUL-terminated string, which a view does not promise.
  const std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), addr.data()) == 1;
}

// Returns the decoded host with its brackets and port still on it. Callers that want them apart,
// such as ParseOrigin, must split the result.
std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return std::nullopt;
    // Only an IPv6 address may stand in brackets (RFC 3986), as current Go enforces.
    const std::size_t zone = host.substr(0, close).find("%25");
    // The literal is what lies between "[" and the zone or, without one, the "]". In
    // "[fe80::1%25eth0]" the zone starts at 8, so 7 bytes are taken: "fe80::1".
    const std::string_view literal =
        host.substr(1, (zone == std::string_view::npos ? close : zone) - 1);
    auto literal_text = Unescape(literal, Encoding::kHost);
    if (!literal_text || !IsIPv6(*literal_text)) return std::nullopt;
    if (zone != std::string_view::npos) {
      // Each piece has its own escape rules, so they are decoded apart and joined:
      // "[fe80::1%25eth0]:80" becomes "[fe80::1%eth0]:80".
      auto host1 = Unescape(host.substr(0, zone), Encoding::kHost);
      auto host2 = Unescape(host.substr(zone, close - zone), Encoding::kZone);
      auto host3 = Unescape(host.substr(close), Encoding::kHost);
      if (!host1 || !host2 || !host3) return std::nullopt;
      return *host1 + *host2 + *host3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Everything after the last colon must be digits, so "host:80" passes and "host:http" does
    // not.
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
      // A scheme starts with a letter; "1a:b" is treated as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      rest = raw.substr(i + 1);
      return raw.substr(0, i);
    }
    // Another byte before the first colon means there is no scheme, as in "/a:b".
    break;
  }
  rest = raw;
  return std::string_view();
}

// Where the path of a URL that ParseURL accepted stands in its text: after the scheme and
// authority, before the query and fragment. Empty for opaque URLs, which have none.
std::pair<std::size_t, std::size_t> PathSpan(std::string_view raw) {
  const std::size_t end_of_url = std::min(raw.find('#'), raw.size());
  std::string_view head = raw.substr(0, end_of_url);
  if (head == "*") return {0, 0};
  std::string_view rest;
  if (!GetScheme(head, rest)) return {0, 0};
  const std::size_t scheme_bytes = head.size() - rest.size();
  const bool has_scheme = scheme_bytes > 0;
  rest = rest.substr(0, std::min(rest.find('?'), rest.size()));
  std::size_t begin = scheme_bytes;
  if (!rest.starts_with('/') && has_scheme) return {0, 0};
  // Without a scheme, text starting with "///" is a path and not an empty authority, as in
  // ParseURL.
  if ((has_scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    const std::size_t slash = rest.find('/', 2);
    // An authority with no slash after it has no path. {0, 0} makes EscapePath copy the text
    // unchanged.
    if (slash == std::string_view::npos) return {0, 0};
    begin += slash;
    rest.remove_prefix(slash);
  }
  return {begin, begin + rest.size()};
}

// What a path may carry as it is (RFC 3986 pchar and "/"), "%" included: ParseURL has
// already checked every escape. "[" and "]" stay, as browsers leave them.
bool PathByteAsIs(unsigned char c) {
  return IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) ||
         In(c, "-_.~!$&'()*+,;=:@/[]%");
}

// A host name an origin may have: ASCII letters, digits, "-", "." and "_". An
// internationalised name is written in its ASCII ("xn--") form: the transfer layer does
// not convert names itself in the service's C locale, so any other text could never be
// reached.
bool HostNameByte(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::optional<URL> ParseURL(std::string_view raw) {
  URL url;
  std::string_view fragment;
  if (const std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    // Kept apart from the fragment text so that "x#" can be told from "x"; ParseOrigin refuses
    // both kinds of fragment by it.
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
    url.Scheme.reserve(scheme->size());
    for (char c : *scheme) {
      url.Scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }

    const bool ends_with_mark = rest.ends_with('?');
    const std::size_t first_mark = rest.find('?');
    // Only a single "?" at the very end sets ForceQuery. "a?" does so with an empty RawQuery,
    // while "a?b?" has the query "b?".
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
        // After a scheme, text without a leading slash is kept undecoded, and host and path stay
        // empty: "mailto:x" gives Opaque "x".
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
        // The first slash ends the authority and stays with the path. Without one the path is
        // empty.
        if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        // The last "@" separates user information from host: "a@b@h" has host "h".
        const std::size_t at = authority.rfind('@');
        auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
        if (!host) return std::nullopt;
        url.Host = std::move(*host);
        if (at != std::string_view::npos) {
          const std::string_view userinfo = authority.substr(0, at);
          if (!ValidUserinfo(userinfo)) return std::nullopt;
          const std::size_t colon = userinfo.find(':');
          // Decoded only to check the escapes. The values are dropped, and just the presence of
          // user information is recorded.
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
      // RawPath is set only when escaping the decoded path does not give back the original.
      // "/a%20b" survives the round trip and leaves it empty; "/a%2Fb" decodes to "/a/b", so its
      // original text is kept.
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

// Rewrites only the path and leaves escapes already there alone: "/a b%20c" becomes "/a%20b%20c".
// Scheme, authority, query and fragment are copied byte for byte.
std::optional<std::string> EscapePath(std::string_view text) {
  // PathSpan may only be given text that ParseURL accepts, so this check has to come first.
  if (!ParseURL(text)) return std::nullopt;
  const auto [begin, end] = PathSpan(text);
  constexpr std::string_view kUpperHex = core::ascii::kUpperHexDigits;
  std::string out(text.substr(0, begin));
  out.reserve(text.size());
  for (char ch : text.substr(begin, end - begin)) {
    const auto c = static_cast<unsigned char>(ch);
    if (PathByteAsIs(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  out += text.substr(end);
  return out;
}

std::optional<std::string> ParseOrigin(std::string_view text, bool https_only) {
  auto url = ParseURL(text);
  if (!url) return std::nullopt;
  const bool scheme_ok = url->Scheme == "https" || (!https_only && url->Scheme == "http");
  // ForceQuery and HasFragmentMark catch a bare "?" or "#", which leave the query and fragment
  // empty. An opaque URL such as "https:h" fails on its empty host.
  if (!scheme_ok || url->Host.empty() || url->HasUser || url->ForceQuery ||
      !url->RawQuery.empty() || url->HasFragmentMark || !url->RawPath.empty() ||
      (!url->Path.empty() && url->Path != "/")) {
    return std::nullopt;
  }
  std::string_view host = url->Host;
  std::string_view port;
  if (host.starts_with('[')) {
    // The brackets stay with the host; the port view keeps its colon, as in the branch for plain
    // names.
    const std::size_t close = host.find(']');
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    // ParseURL has checked the literal; a zone has no place in an origin.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  std::string port_text;
  if (port.size() > 1) {
    // ParseURL has checked that only digits follow the colon.
    const std::string_view digits = port.substr(1);
    // More than five digits become 0 and are refused below, which also keeps stoi from
    // overflowing. The limit counts leading zeros: "00443" is 443, "000443" is refused.
    const int number = digits.size() > 5 ? 0 : std::stoi(std::string(digits));
    if (number < 1 || number > 65535) return std::nullopt;
    port_text = ":" + std::to_string(number);
  }
  if (!host.starts_with('[') &&
      (host.empty() || !std::all_of(host.begin(), host.end(), HostNameByte))) {
    return std::nullopt;
  }
  return url->Scheme + "://" + std::string(host) + port_text;
}

}  // namespace kavel::platform::httpx
