#pragma once

// What every loopback stand-in of this folder shares: a listener on an ephemeral loopback port
// whose connections are each served on a thread of their own, all ended by the destructor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/error.h"

namespace kavel::testsupport {

class Acceptor {
 public:
  // `serve` is given each accepted socket and closes it; it should end once stopping() is
  // true, at the latest 20 ms after.
  explicit Acceptor(std::function<void(int client)> serve);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // `who` names the stand-in in the error.
  core::Error Start(std::string_view who);
  std::uint16_t Port() const { return port_; }
  bool stopping() const { return stop_; }

 private:
  void AcceptLoop();

  std::function<void(int)> serve_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> links_;  // guarded by mu_
};

// Writes all of `data`; false once the peer is gone.
bool SendAll(int fd, std::string_view data);

}  // namespace kavel::testsupport
