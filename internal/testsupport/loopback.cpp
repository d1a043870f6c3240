/*
 * Wraps one TCP descriptor on the loopback address, open from construction until Close, which the
 * destructor also calls. A socket either goes through Listen or goes through Connect and then Send
 * and the reads. ReadSome does a single poll and receive; ReadAll and WaitClosed repeat it against
 * a deadline fixed once at their start, so data trickling in does not stretch the limit.
 */
#include "internal/testsupport/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kavel::testsupport {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

LoopbackSocket::LoopbackSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}

LoopbackSocket::~LoopbackSocket() { Close(); }

int LoopbackSocket::Listen() {
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  sockaddr_in addr = Loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::listen(fd_, 4) != 0) return -1;
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

bool LoopbackSocket::Connect(int port) {
  sockaddr_in addr = Loopback(port);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool LoopbackSocket::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a gone peer into an error return; otherwise SIGPIPE would by
    // default end the test process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LoopbackSocket::ReadStatus LoopbackSocket::ReadSome(std::string& into, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative timeout would make poll wait forever. With 0, a deadline already past still gets
  // one look at data that has arrived.
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return ReadStatus::kTimeout;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // 0 is the peer's orderly end, -1 an error such as a reset.
  if (n <= 0) return ReadStatus::kClosed;
  into.append(buf, static_cast<std::size_t>(n));
  return ReadStatus::kData;
}

std::string LoopbackSocket::ReadAll(std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  while (ReadSome(out, deadline) == ReadStatus::kData) {
  }
  return out;
}

bool LoopbackSocket::WaitClosed(std::chrono::milliseconds limit, std::string* unread) {
  std::string ignored;
  std::string& into = unread ? *unread : ignored;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    switch (ReadSome(into, deadline)) {
      case ReadStatus::kData:
        continue;
      case ReadStatus::kClosed:
        return true;
      case ReadStatus::kTimeout:
        return false;
    }
  }
}

void LoopbackSocket::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void LoopbackSocket::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Linger on with zero seconds makes close drop unsent data and send RST.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  // Makes a later Close, including the destructor's, do nothing instead of closing a descriptor
  // number that may since belong to something else.
  fd_ = -1;
}

int FreePort() {
  LoopbackSocket s;
  return s.Listen();
}

bool WaitAccepting(int port, std::chrono::milliseconds limit) {
  const auto until = LoopbackSocket::Clock::now() + limit;
  for (;;) {
    // Each try takes a new socket, since POSIX leaves one unspecified after a failed connect. The
    // time is checked after the attempt, so even a zero limit tries once.
    LoopbackSocket s;
    if (s.Connect(port)) return true;
    if (LoopbackSocket::Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kavel::testsupport
