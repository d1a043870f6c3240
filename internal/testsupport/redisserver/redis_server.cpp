#include "internal/testsupport/redisserver/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace kavel::testsupport {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::string RedisServer::Binary() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/redis-server";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

RedisServer::RedisServer(std::vector<std::string> args) : args_(std::move(args)) {}

RedisServer::~RedisServer() { Stop(); }

core::Error RedisServer::Start() {
  if (Running()) return {};
  if (port_ != 0) return Launch();
  // A port found free may be taken before the server binds it: try a few.
  core::Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    err = Launch();
    if (!err) return {};
  }
  return err;
}

core::Error RedisServer::Launch() {
  const std::string binary = Binary();
  if (binary.empty()) return core::Error::New("redis-server is not installed");
  std::vector<std::string> argv = {
      binary,         "--port", std::to_string(port_), "--bind", "127.0.0.1",  "--save", "",
      "--appendonly", "no",     "--daemonize",         "no",     "--loglevel", "warning"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return core::Error::New("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::chdir("/tmp");
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  pid_ = pid;
  frozen_ = false;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return core::Error::New("redis-server exited at start");
    }
    if (Answers()) return {};
    std::this_thread::sleep_for(10ms);
  }
  Stop();
  return core::Error::New("redis-server did not answer");
}

// Any reply to PING counts, an authentication demand included.
bool RedisServer::Answers() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port_);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    constexpr std::string_view kPing = "PING\r\n";
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    char c = 0;
    ok = ::send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(kPing.size()) &&
         ::poll(&p, 1, 1000) == 1 && ::recv(fd, &c, 1, 0) == 1 && (c == '+' || c == '-');
  }
  ::close(fd);
  return ok;
}

void RedisServer::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  frozen_ = false;
}

void RedisServer::Freeze() {
  if (Running() && !frozen_) {
    ::kill(pid_, SIGSTOP);
    frozen_ = true;
  }
}

void RedisServer::Thaw() {
  if (Running() && frozen_) {
    ::kill(pid_, SIGCONT);
    frozen_ = false;
  }
}

}  // namespace kavel::testsupport
