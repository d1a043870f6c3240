/*
 * Relays a client connection to a redis-server on loopback and tampers with the replies as the
 * mode demands. Each turn of the loop first forwards and counts what the client sent, then passes
 * or discards what the server sent, then adds a trickled piece if asked. The mode is read afresh
 * on each turn, so SetMode also acts on connections that are already open.
 */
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

}  // namespace

RedisLink::RedisLink(std::uint16_t upstream_port) : upstream_(upstream_port) {}

void RedisLink::Serve(int client) {
  int server = -1;
  // With port 0, `server` stays -1 and poll below is given the client's entry alone.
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
  while (!acceptor_.stopping()) {
    std::array<pollfd, 2> p = {pollfd{.fd = client, .events = POLLIN, .revents = 0},
                               pollfd{.fd = server, .events = POLLIN, .revents = 0}};
    // The 20 ms limit bounds how long an idle connection takes to notice a stop, and it also paces
    // the trickle.
    const int ready = ::poll(p.data(), server >= 0 ? 2 : 1, 20);
    if (ready < 0) break;
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received_ += static_cast<std::size_t>(n);
      if (server >= 0 && !SendAll(server, {buf.data(), static_cast<std::size_t>(n)})) break;
    }
    if (server >= 0 && p[1].revents != 0) {
      // Replies are read even when they are dropped; left unread, they would make every later poll
      // return at once.
      const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (mode_ == Mode::kPass && !SendAll(client, {buf.data(), static_cast<std::size_t>(n)})) {
        break;
      }
    }
    if (mode_ == Mode::kTrickle) {
      // A reply far longer than any call may wait for, one byte per turn.
      if (!SendAll(client, trickling ? "x" : "$1000000000\r\n")) break;
      // Set once the header is out, so a connection gets one header and then filler bytes.
      trickling = true;
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace kavel::testsupport
