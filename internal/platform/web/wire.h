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

bool IsTokenChar(char c);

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

// Serialises a buffered answer: field names that are not tokens are dropped and line breaks
// inside values become spaces, so a handler cannot inject fields or a second response.
std::string Serialize(const ResponseRecorder& rec, const ResponseInfo& info);

}  // namespace kavel::platform::web
