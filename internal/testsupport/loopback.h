#pragma once

// Raw TCP on the loopback interface, for tests that must control every byte on the wire:
// malformed requests, half-sent headers, a client that hangs up mid-request.

#include <chrono>
#include <string>
#include <string_view>

namespace kavel::testsupport {

class LoopbackSocket {
 public:
  using Clock = std::chrono::steady_clock;

  LoopbackSocket();
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // Listens on an ephemeral loopback port and returns it, or -1.
  int Listen();
  bool Connect(int port);

  // Writes all of `data`; false when the connection is gone.
  bool Send(std::string_view data);

  enum class ReadStatus { kData, kClosed, kTimeout };
  // Appends what one receive brings to `into`, waiting until `deadline` for it. A reset
  // counts as closed.
  ReadStatus ReadSome(std::string& into, Clock::time_point deadline);
  // Everything that arrives until the peer closes or `limit` passes.
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True once the peer has closed within `limit`. Bytes that arrive first go to `unread`
  // when given.
  bool WaitClosed(std::chrono::milliseconds limit, std::string* unread = nullptr);

  // Sends FIN but keeps reading.
  void ShutdownWrite();
  // Closes at once; with `reset`, the peer sees a reset instead of an orderly end.
  void Close(bool reset = false);

 private:
  int fd_;
};

// A loopback port that was free a moment ago.
int FreePort();

// Whether something accepts connections on the loopback `port` within `limit`.
bool WaitAccepting(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kavel::testsupport
