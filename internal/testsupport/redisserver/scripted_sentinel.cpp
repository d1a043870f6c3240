#include "internal/testsupport/redisserver/scripted_sentinel.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string_view>

namespace kavel::testsupport {
namespace {

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// The command, as hiredis's reader builds it.
struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

}  // namespace

ScriptedSentinel::ScriptedSentinel(std::uint16_t primary_port, Mode mode)
    : primary_(primary_port), mode_(mode) {}

ScriptedSentinel::~ScriptedSentinel() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  for (std::thread& t : links_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

core::Error ScriptedSentinel::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return core::Error::New("scripted sentinel: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void ScriptedSentinel::AcceptLoop() {
  while (!stop_) {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    links_.emplace_back([this, client] { Serve(client); });
  }
}

void ScriptedSentinel::Serve(int client) {
  std::unique_ptr<redisReader, ReaderFree> reader(redisReaderCreate());
  std::array<char, 4096> buf{};
  while (!stop_ && reader) {
    pollfd p{.fd = client, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, 20);
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
    if (n <= 0 || redisReaderFeed(reader.get(), buf.data(), static_cast<std::size_t>(n)) != 0) {
      break;
    }
    bool broken = false;
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
        broken = true;
        break;
      }
      if (raw == nullptr) break;
      std::unique_ptr<void, ReplyFree> command(raw);
      ++asked_;
      std::string answer;
      switch (mode_.load()) {
        case Mode::kAnswer:
          answer = "*2\r\n" + Bulk("127.0.0.1") + Bulk(std::to_string(primary_.load()));
          break;
        case Mode::kUnknown:
          answer = "*-1\r\n";
          break;
        case Mode::kSilent:
          break;
      }
      if (!SendAll(client, answer)) broken = true;
    }
    if (broken) break;
  }
  ::close(client);
}

}  // namespace kavel::testsupport
