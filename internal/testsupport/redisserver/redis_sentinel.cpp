/*
 * Runs a real redis-sentinel as a child process and asks it questions through hiredis. Start
 * writes a configuration file for a fresh port, spawns the program on it and polls with PING until
 * it answers. That poll and the later queries go through RespAsk, which opens a connection for one
 * command and returns a copied reply tree. The queries use the port of the last Start attempt, so
 * they need a Start that succeeded.
 */
#include "internal/testsupport/redisserver/redis_sentinel.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>

#include "internal/testsupport/loopback.h"
#include "internal/testsupport/redisserver/child_process.h"
#include "internal/testsupport/redisserver/redis_server.h"

namespace kavel::testsupport {
namespace {

using namespace std::chrono_literals;

// Copies hiredis's reply into values that own their text, going into arrays recursively, so the
// original can be freed straight after. Reply types without a case of their own become kNil.
RespValue FromReply(const redisReply& r) {
  RespValue v;
  switch (r.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      v.kind = RespValue::Kind::kString;
      v.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      v.kind = RespValue::Kind::kError;
      v.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      v.kind = RespValue::Kind::kInteger;
      v.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      v.kind = RespValue::Kind::kArray;
      for (std::size_t i = 0; i < r.elements; ++i) v.items.push_back(FromReply(*r.element[i]));
      break;
    default:
      v.kind = RespValue::Kind::kNil;
  }
  return v;
}

}  // namespace

// Steps over names at even places and values at odd ones. The bound `i + 1` leaves out a last name
// without a value, and makes an empty array give "".
std::string RespValue::Field(const std::string& name) const {
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].text == name) return items[i + 1].text;
  }
  return "";
}

std::optional<RespValue> RespAsk(std::uint16_t port, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  // A timeval wants whole seconds and the remainder apart: 2500 ms is 2500000 us, hence 2 s and
  // 500000 us.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  const timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000),
                   .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  // The limit is set for connecting and then again for reads and writes, so a slow call may last
  // longer than one limit in all. redisFree takes a null context, so one exit serves every
  // failure.
  if (c == nullptr || c->err != 0 || redisSetTimeout(c, tv) != REDIS_OK) {
    redisFree(c);
    return std::nullopt;
  }
  // The pointers borrow from `args`, which outlives the call. Lengths go along with them, so an
  // argument may hold spaces or zero bytes.
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  std::optional<RespValue> value;
  if (reply != nullptr) value = FromReply(*reply);
  freeReplyObject(reply);
  redisFree(c);
  return value;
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
  // Another process may take the free port before the Sentinel binds it, so each attempt picks a
  // new port and writes a configuration named after it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = static_cast<std::uint16_t>(FreePort());
    std::string name("sentinel-");
    name.append(std::to_string(port_)).append(".conf");
    const std::filesystem::path conf = dir_ / name;
    {
      // The stream lives in a block of its own: leaving it flushes and closes the file before the
      // child reads it.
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
    // After kExited the child is already reaped and pid_ is -1; only a child that is still running
    // needs killing before the next attempt.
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
