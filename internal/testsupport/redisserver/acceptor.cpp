/*
 * Runs a loopback TCP listener with one accepting thread and one more thread per connection. Start
 * must succeed before Port() means anything; AcceptLoop then hands each socket to serve_ on a
 * thread kept in links_ until the destructor joins it.
 */
#include "internal/testsupport/redisserver/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace kavel::testsupport {

Acceptor::Acceptor(std::function<void(int client)> serve) : serve_(std::move(serve)) {}

Acceptor::~Acceptor() {
  stop_ = true;
  // Joined first, so that nothing is added to links_ while its threads are joined. Those joins
  // wait for serve_ to return, however long it takes.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  for (std::thread& t : links_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

core::Error Acceptor::Start(std::string_view who) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return core::Error::New(std::string(who) + ": cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void Acceptor::AcceptLoop() {
  while (!stop_) {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    // The 20 ms timeout lets the loop notice stop_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    links_.emplace_back([this, client] { serve_(client); });
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kavel::testsupport
