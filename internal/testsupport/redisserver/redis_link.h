#pragma once

// A loopback stand-in between a client and a redis-server that can lose or stall the server's
// replies: it forwards every command, and passes the replies, drops them (a reply lost on the
// way) or replaces them with an endless reply trickled one byte at a time (a server that
// accepts and never finishes answering). With no server behind it, nothing is ever answered
// except by the trickle.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/error.h"

namespace kavel::testsupport {

class RedisLink {
 public:
  enum class Mode { kPass, kSwallow, kTrickle };

  // `upstream_port` 0: no server behind.
  explicit RedisLink(std::uint16_t upstream_port);
  ~RedisLink();

  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  core::Error Start();
  void SetMode(Mode mode) { mode_ = mode; }
  std::uint16_t Port() const { return port_; }
  // Bytes of commands received from clients so far.
  std::size_t Received() const { return received_; }

 private:
  void AcceptLoop();
  void Serve(int client);

  const std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> links_;
};

}  // namespace kavel::testsupport
