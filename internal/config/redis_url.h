#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::config {

struct RedisAddress {
  std::string Host;  // a name or an address; an IPv6 address without its brackets
  std::uint16_t Port = 0;
};

// Where the idempotency records of several instances are shared: one server named by Host
// and Port, or the primary that Sentinels monitor under Master.
struct RedisURL {
  std::string Host;  // a name or an address; an IPv6 address without its brackets
  std::uint16_t Port = 0;
  std::string User;      // empty: the server's default user
  std::string Password;  // a credential: never logged, never part of a message
  int DB = 0;
  std::vector<RedisAddress> Sentinels;  // empty: Host and Port name the server
  std::string Master;
  // Replicas that must acknowledge a claim or a completion before it counts.
  int MinReplicas = 0;
};

// redis://[user:password@]host:port/db, nothing more: the port and the database are required,
// user and password are percent-decoded (either may hold ":" or "@" written as %3A and %40;
// the user may be empty, the password may not), and no query or fragment follows. Only
// whether the text is valid is reported, so no caller can repeat the password.
std::optional<RedisURL> ParseRedisURL(std::string_view text);

// The Sentinel form: redis://[user:password@]host:port[,host:port]/db, the same rules with one
// or more Sentinels (at most 16, each once) where the server would be. Host and Port stay
// empty; the credentials and the database are the primary's.
std::optional<RedisURL> ParseRedisSentinels(std::string_view text);

}  // namespace kavel::config
