#pragma once

// Sentinels of the test's own, each a redis-sentinel on a free loopback port watching one
// primary, and a small client to ask them (or any redis-server) things.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace kavel::testsupport {

// A reply as RESP gives it: a string (simple, bulk or error), an integer or an array.
struct RespValue {
  enum class Kind { kString, kError, kInteger, kNil, kArray } kind = Kind::kNil;
  std::string text;
  long long integer = 0;
  std::vector<RespValue> items;

  // For a flat array of names and values (SENTINEL MASTER): the value after `name`, or "".
  std::string Field(const std::string& name) const;
};

// One command to the server on the loopback `port`; nullopt when it did not answer within
// `limit`.
std::optional<RespValue> RespAsk(std::uint16_t port, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = std::chrono::seconds(2));

struct SentinelTiming {
  std::chrono::milliseconds down_after{1000};
  std::chrono::milliseconds failover_timeout{3000};
};

class RedisSentinel {
 public:
  // The redis-sentinel program on PATH, or "" when it is not installed.
  static std::string Binary();

  // Watches the primary on 127.0.0.1:`primary_port` as `master`, agreeing on a failure with
  // `quorum` Sentinels; its configuration (which it rewrites) lives under `dir`.
  RedisSentinel(std::filesystem::path dir, std::string master, std::uint16_t primary_port,
                int quorum, SentinelTiming timing = {});
  ~RedisSentinel();

  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  core::Error Start();
  void Stop();
  std::uint16_t Port() const { return port_; }

  // The primary's port as this Sentinel names it now, or 0.
  std::uint16_t PrimaryPort() const;
  // SENTINEL MASTER's fields, e.g. "num-slaves", "num-other-sentinels", "flags".
  std::string MasterField(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  std::string master_;
  std::uint16_t primary_port_;
  int quorum_;
  SentinelTiming timing_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kavel::testsupport
