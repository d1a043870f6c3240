#pragma once

// A loopback stand-in between a client and a redis-server that can lose or stall the server's
// replies: it forwards every command, and passes the replies, drops them (a reply lost on the
// way) or replaces them with an endless reply trickled one byte at a time (a server that
// accepts and never finishes answering). With no server behind it, nothing is ever answered
// except by the trickle.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "internal/core/error.h"
#include "internal/testsupport/redisserver/acceptor.h"

namespace kavel::testsupport {

class RedisLink {
 public:
  enum class Mode { kPass, kSwallow, kTrickle };

  // `upstream_port` 0: no server behind.
  explicit RedisLink(std::uint16_t upstream_port);

  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  core::Error Start() { return acceptor_.Start("link"); }
  void SetMode(Mode mode) { mode_ = mode; }
  std::uint16_t Port() const { return acceptor_.Port(); }
  // Bytes of commands received from clients so far.
  std::size_t Received() const { return received_; }

 private:
  void Serve(int client);

  const std::uint16_t upstream_;
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<std::size_t> received_{0};
  Acceptor acceptor_{[this](int client) { Serve(client); }};  // last: ends before the rest
};

}  // namespace kavel::testsupport
