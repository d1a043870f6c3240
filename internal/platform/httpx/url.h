#pragma once

// URLs as Go's net/url.Parse reads them, the notation operators and callers write them in,
// and the forms in which they are sent.

#include <optional>
#include <string>
#include <string_view>

namespace kavel::platform::httpx {

// The parts of a URL as net/url.Parse splits them; fields keep Go's names and meaning.
struct URL {
  std::string Scheme;  // lower-cased
  std::string Opaque;
  bool HasUser = false;  // an "@" in the authority; the user information itself is dropped
  std::string Host;      // decoded, with the port
  std::string Path;      // decoded
  std::string RawPath;   // set only when the plain path would not re-encode to the input
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;
  // Not in Go: the text had a "#", even an empty fragment that Go forgets.
  bool HasFragmentMark = false;
};
std::optional<URL> ParseURL(std::string_view text);

// `text` as it is sent: the bytes of its path that may not stand in a URL as they are
// (space, non-ASCII text, quotes, ...) percent-encoded, existing escapes and everything
// outside the path kept as written. nullopt when ParseURL refuses `text`.
std::optional<std::string> EscapePath(std::string_view text);

// The one rule for an origin setting: scheme "http" or "https" in any letter case ("https"
// only when `https_only`), a host, optionally a port from 1 to 65535 and a trailing "/";
// no user information, path, query or fragment. The host is a bracketed IPv6 address or a
// name of ASCII letters, digits, "-", "." and "_" (an internationalised name in its "xn--"
// form). Returns "scheme://host[:port]" as requests are sent to it: scheme lower-cased,
// port in plain decimal.
std::optional<std::string> ParseOrigin(std::string_view text, bool https_only);

}  // namespace kavel::platform::httpx
