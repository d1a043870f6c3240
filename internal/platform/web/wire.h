#pragma once

// Private to the web package: the bytes the server puts on the wire by itself.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "internal/platform/web/response.h"

namespace kavel::platform::web {

// An error code's message worded as Go's net package words it (lower-case first letter).
std::string GoStyle(const boost::system::error_code& ec);

// Whether the comma-separated `list` holds `token`, compared case-insensitively.
bool HasToken(std::string_view list, std::string_view token);

// The current time as a Date field value.
std::string_view HTTPDate();

// "ip:port", with brackets around an IPv6 address and IPv4-mapped addresses unmapped.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// A response the server writes on its own, before or instead of a handler, and then closes.
std::string PlainResponse(int code, std::string_view body_text);

struct ResponseInfo {
  bool head = false;
  int proto_minor = 1;
  bool close = false;
};

// Request lines. The version at the end of `line` (without its CRLF) decides: `status` 0
// means served, with `minor` the minor version to parse and answer as (any 1.x above 1.1 is
// served as 1.1); otherwise `status` is the answer: 400 for a line that does not end in an
// HTTP version (an HTTP/0.9 "GET /" among them), 505 for a major version other than 1.
struct RequestLineVersion {
  int status = 0;
  int minor = 1;
};
RequestLineVersion CheckRequestLine(std::string_view line);

// Whether `header` holds an LF not preceded by CR. Such a line end is refused rather than
// accepted, since a proxy in front may not split lines there and would read other fields.
bool HasBareLF(std::string_view header);

// The answer to a request whose Transfer-Encoding values, joined with commas, are `codings`:
// 0 when they are just "chunked", the one coding decoded here; 501 for codings known but not
// decoded ("gzip", "deflate", "compress", "identity" and their "x-" forms) ahead of a final
// chunked or alone; 400 when the list is malformed or empty, names an unknown coding, or has
// chunked anywhere but once at the end, since the body's length then cannot be known.
int TransferCodingStatus(std::string_view codings);

// Serialises a buffered answer: field names that are not tokens are dropped and line breaks
// inside values become spaces, so a handler cannot inject fields or a second response.
std::string Serialize(const ResponseRecorder& rec, const ResponseInfo& info);

}  // namespace kavel::platform::web
