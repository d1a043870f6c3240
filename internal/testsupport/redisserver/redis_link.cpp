#include "internal/testsupport/redisserver/redis_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string_view>

namespace kavel::testsupport {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

RedisLink::RedisLink(std::uint16_t upstream_port) : upstream_(upstream_port) {}

RedisLink::~RedisLink() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  for (std::thread& t : links_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

core::Error RedisLink::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return core::Error::New("link: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void RedisLink::AcceptLoop() {
  while (!stop_) {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    links_.emplace_back([this, client] { Serve(client); });
  }
}

void RedisLink::Serve(int client) {
  int server = -1;
  if (upstream_ != 0) {
    server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(upstream_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
  }
  bool trickling = false;
  std::array<char, 16384> buf{};
  while (!stop_) {
    std::array<pollfd, 2> p = {pollfd{.fd = client, .events = POLLIN, .revents = 0},
                               pollfd{.fd = server, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(p.data(), server >= 0 ? 2 : 1, 20);
    if (ready < 0) break;
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received_ += static_cast<std::size_t>(n);
      if (server >= 0 && !SendAll(server, {buf.data(), static_cast<std::size_t>(n)})) break;
    }
    if (server >= 0 && p[1].revents != 0) {
      const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (mode_ == Mode::kPass && !SendAll(client, {buf.data(), static_cast<std::size_t>(n)})) {
        break;
      }
    }
    if (mode_ == Mode::kTrickle) {
      // A reply far longer than any call may wait for, one byte per turn.
      if (!SendAll(client, trickling ? "x" : "$1000000000\r\n")) break;
      trickling = true;
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace kavel::testsupport
