#include "internal/testsupport/redisserver/redis_sentinel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#include "internal/testsupport/loopback.h"
#include "internal/testsupport/redisserver/child_process.h"
#include "internal/testsupport/redisserver/redis_server.h"

namespace kavel::testsupport {
namespace {

using namespace std::chrono_literals;

// Reads one value from `in` at `at`; false while more bytes are needed.
bool Parse(const std::string& in, std::size_t& at, RespValue& out) {
  const std::size_t eol = in.find("\r\n", at);
  if (eol == std::string::npos || eol == at) return false;
  const char type = in[at];
  const std::string line = in.substr(at + 1, eol - at - 1);
  std::size_t next = eol + 2;
  switch (type) {
    case '+':
    case '-':
      out.kind = type == '+' ? RespValue::Kind::kString : RespValue::Kind::kError;
      out.text = line;
      break;
    case ':':
      out.kind = RespValue::Kind::kInteger;
      out.integer = std::atoll(line.c_str());
      break;
    case '$': {
      const long long len = std::atoll(line.c_str());
      if (len < 0) {
        out.kind = RespValue::Kind::kNil;
        break;
      }
      if (in.size() < next + static_cast<std::size_t>(len) + 2) return false;
      out.kind = RespValue::Kind::kString;
      out.text = in.substr(next, static_cast<std::size_t>(len));
      next += static_cast<std::size_t>(len) + 2;
      break;
    }
    case '*': {
      const long long n = std::atoll(line.c_str());
      out.kind = n < 0 ? RespValue::Kind::kNil : RespValue::Kind::kArray;
      out.items.clear();
      for (long long i = 0; i < n; ++i) {
        RespValue item;
        if (!Parse(in, next, item)) return false;
        out.items.push_back(std::move(item));
      }
      break;
    }
    default:
      return false;
  }
  at = next;
  return true;
}

}  // namespace

std::string RespValue::Field(const std::string& name) const {
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].text == name) return items[i + 1].text;
  }
  return "";
}

std::optional<RespValue> RespAsk(std::uint16_t port, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely about "x" + std::to_string(n).
  std::string command(1, '*');
  command.append(std::to_string(args.size())).append("\r\n");
  for (const std::string& a : args) {
    command.append(1, '$').append(std::to_string(a.size())).append("\r\n");
    command.append(a).append("\r\n");
  }
  LoopbackSocket socket;
  if (!socket.Connect(port) || !socket.Send(command)) return std::nullopt;
  const auto deadline = LoopbackSocket::Clock::now() + limit;
  std::string in;
  for (;;) {
    std::size_t at = 0;
    RespValue value;
    if (Parse(in, at, value)) return value;
    if (socket.ReadSome(in, deadline) != LoopbackSocket::ReadStatus::kData) return std::nullopt;
  }
}

std::string RedisSentinel::Binary() { return FindProgram("redis-sentinel"); }

RedisSentinel::RedisSentinel(std::filesystem::path dir, std::string master,
                             std::uint16_t primary_port, int quorum, SentinelTiming timing)
    : dir_(std::move(dir)),
      master_(std::move(master)),
      primary_port_(primary_port),
      quorum_(quorum),
      timing_(timing) {}

RedisSentinel::~RedisSentinel() { Stop(); }

core::Error RedisSentinel::Start() {
  const std::string binary = Binary();
  if (binary.empty()) return core::Error::New("redis-sentinel is not installed");
  core::Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = static_cast<std::uint16_t>(FreePort());
    std::string name("sentinel-");
    name.append(std::to_string(port_)).append(".conf");
    const std::filesystem::path conf = dir_ / name;
    {
      std::ofstream out(conf);
      out << "port " << port_ << "\nbind 127.0.0.1\ndaemonize no\nlogfile \"\"\n"
          << "dir " << dir_.string() << "\n"
          << "sentinel monitor " << master_ << " 127.0.0.1 " << primary_port_ << " " << quorum_
          << "\nsentinel down-after-milliseconds " << master_ << " " << timing_.down_after.count()
          << "\nsentinel failover-timeout " << master_ << " " << timing_.failover_timeout.count()
          << "\nsentinel parallel-syncs " << master_ << " 1\n";
    }
    const pid_t pid = SpawnQuiet({binary, conf.string()}, dir_.string());
    if (pid < 0) return core::Error::New("fork failed");
    pid_ = pid;
    const Started started = AwaitStart(
        pid_, [this] { return RespAsk(port_, {"PING"}, 500ms).has_value(); }, 10s);
    if (started == Started::kAnswered) return {};
    if (started == Started::kTimedOut) Stop();
    err = core::Error::New("redis-sentinel did not start");
  }
  return err;
}

void RedisSentinel::Stop() { KillAndReap(pid_); }

std::uint16_t RedisSentinel::PrimaryPort() const {
  auto reply = RespAsk(port_, {"SENTINEL", "get-master-addr-by-name", master_});
  if (!reply || reply->kind != RespValue::Kind::kArray || reply->items.size() != 2) return 0;
  return static_cast<std::uint16_t>(std::atoi(reply->items[1].text.c_str()));
}

std::string RedisSentinel::MasterField(const std::string& name) const {
  auto reply = RespAsk(port_, {"SENTINEL", "master", master_});
  if (!reply || reply->kind != RespValue::Kind::kArray) return "";
  return reply->Field(name);
}

}  // namespace kavel::testsupport
