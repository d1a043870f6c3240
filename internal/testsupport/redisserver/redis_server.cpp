/*
 * Finds redis-server on PATH and runs it as a child process in a temporary directory. Start
 * chooses the port and Launch makes one attempt: it spawns the child, then polls Answers until a
 * PING gets a reply, the child exits or time runs out. pid_ says whether there is a child and
 * frozen_ whether it is suspended. The port outlives Stop, so clients can find a restarted server
 * where it was.
 */
#include "internal/testsupport/redisserver/redis_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "internal/testsupport/loopback.h"
#include "internal/testsupport/redisserver/child_process.h"

namespace kavel::testsupport {

using namespace std::chrono_literals;

// Tries the directories from left to right and returns the first match: with "/a:/b" it checks
// "/a/name", then "/b/name". Without a colon, substr takes all that is left and the loop ends
// after that candidate. The fallback list serves when PATH is unset, not when it is empty.
std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

std::string RedisServer::Binary() { return FindProgram("redis-server"); }

RedisServer::RedisServer(std::vector<std::string> args) : args_(std::move(args)) {
  std::string dir = (std::filesystem::temp_directory_path() / "kavel-redis-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `dir` holds the real name afterwards. On failure dir_
  // stays empty, which SpawnQuiet takes as /tmp and the destructor as nothing to remove.
  if (::mkdtemp(dir.data()) != nullptr) dir_ = dir;
}

RedisServer::~RedisServer() {
  // The server goes first, since the directory is its working directory. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

core::Error RedisServer::Start() {
  if (Running()) return {};
  // Once a port has been chosen it is kept, and a single launch is tried on it.
  if (port_ != 0) return Launch();
  // A port found free may be taken before the server binds it: try a few.
  core::Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = static_cast<std::uint16_t>(FreePort());
    err = Launch();
    if (!err) return {};
  }
  return err;
}

core::Error RedisServer::Launch() {
  const std::string binary = Binary();
  if (binary.empty()) return core::Error::New("redis-server is not installed");
  std::vector<std::string> argv = {
      binary, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly",
      "no", "--daemonize", "no", "--loglevel", "warning",
      // A replica of it is in step at once instead of after the default pause.
      "--repl-diskless-sync-delay", "0"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  const pid_t pid = SpawnQuiet(std::move(argv), dir_);
  if (pid < 0) return core::Error::New("fork failed");
  pid_ = pid;
  // A new process runs freely, whatever was done to the one before.
  frozen_ = false;
  switch (AwaitStart(
      pid_, [this] { return Answers(); }, 10s)) {
    case Started::kAnswered:
      return {};
    // AwaitStart has already reaped the child and set pid_ to -1, so Stop is needed only after a
    // timeout.
    case Started::kExited:
      return core::Error::New("redis-server exited at start");
    case Started::kTimedOut:
      break;
  }
  Stop();
  return core::Error::New("redis-server did not answer");
}

// Any reply to PING counts, an authentication demand included.
bool RedisServer::Answers() const {
  // A new connection serves each probe. The first byte decides: '+' as in "+PONG", or '-' as in an
  // error that demands a password.
  LoopbackSocket socket;
  std::string reply;
  return socket.Connect(port_) && socket.Send("PING\r\n") &&
         socket.ReadSome(reply, LoopbackSocket::Clock::now() + 1s) ==
             LoopbackSocket::ReadStatus::kData &&
         (reply[0] == '+' || reply[0] == '-');
}

void RedisServer::Stop() {
  if (!Running()) return;
  KillAndReap(pid_);
  frozen_ = false;
}

// SIGSTOP suspends the process but not the kernel, which still completes connections to the
// listening socket; clients connect and then wait. frozen_ makes a second call do nothing.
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
