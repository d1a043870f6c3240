#pragma once

// A redis-server of the test's own: started on a free loopback port with nothing saved to
// disk, stopped (as abruptly as a crash) and started again on the same port, or frozen so that
// it accepts connections and answers nothing.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace kavel::testsupport {

// The program `name` on PATH, or "" when there is none.
std::string FindProgram(std::string_view name);

class RedisServer {
 public:
  // The redis-server program on PATH, or "" when it is not installed.
  static std::string Binary();

  // Extra configuration as redis-server reads it on its command line, e.g.
  // {"--requirepass", "secret"}.
  explicit RedisServer(std::vector<std::string> args = {});
  ~RedisServer();

  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (again, on the same port once it has had one) and waits until it
  // answers.
  core::Error Start();
  // Kills the server; its clients see their connections reset.
  void Stop();
  // SIGSTOP and SIGCONT: a server that hangs, and its return.
  void Freeze();
  void Thaw();

  // Configuration for the next Start, e.g. {"--replicaof", "127.0.0.1", "6380"} to bring a
  // stopped primary back as a replica.
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }

  bool Running() const { return pid_ > 0; }
  std::uint16_t Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }

 private:
  core::Error Launch();
  bool Answers() const;

  std::vector<std::string> args_;
  std::string dir_;  // the server's working directory
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool frozen_ = false;
};

}  // namespace kavel::testsupport
