#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavel::config {

// Where the idempotency records of several instances are shared.
struct RedisURL {
  std::string Host;  // a name or an address; an IPv6 address without its brackets
  std::uint16_t Port = 0;
  std::string User;      // empty: the server's default user
  std::string Password;  // a credential: never logged, never part of a message
  int DB = 0;
};

// redis://[user:password@]host:port/db, nothing more: the port and the database are required,
// user and password are percent-decoded (either may hold ":" or "@" written as %3A and %40;
// the user may be empty, the password may not), and no query or fragment follows. Only
// whether the text is valid is reported, so no caller can repeat the password.
std::optional<RedisURL> ParseRedisURL(std::string_view text);

}  // namespace kavel::config
