/*
 * Plays a Sentinel over RESP without running one. Serve feeds the bytes it receives to hiredis's
 * reader, takes out each complete command, counts it and replies as the mode says, without looking
 * at the command's words. Mode, primary and count are atomics shared with the test's thread, so a
 * script can change while a connection is open.
 */
#include "internal/testsupport/redisserver/scripted_sentinel.h"

#include <hiredis/hiredis.h>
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

// A RESP bulk string, its length counted in bytes: "6379" becomes "$4\r\n6379\r\n".
std::string Bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

}  // namespace

ScriptedSentinel::ScriptedSentinel(std::uint16_t primary_port, Mode mode)
    : primary_(primary_port), mode_(mode) {}

void ScriptedSentinel::Serve(int client) {
  std::unique_ptr<redisReader, ReaderFree> reader(redisReaderCreate());
  std::array<char, 4096> buf{};
  while (!acceptor_.stopping() && reader) {
    pollfd p{.fd = client, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, 20);
    if (ready < 0) break;
    // Nothing came within 20 ms: go round again to look at stopping().
    if (ready == 0) continue;
    const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
    if (n <= 0 || redisReaderFeed(reader.get(), buf.data(), static_cast<std::size_t>(n)) != 0) {
      break;
    }
    bool broken = false;
    // One read may hold several commands or a part of one, so the reader is drained before the
    // next poll.
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
        broken = true;
        break;
      }
      // REDIS_OK with no object means the command is still incomplete; the reader keeps its bytes
      // until more arrive.
      if (raw == nullptr) break;
      std::unique_ptr<void, ReplyFree> command(raw);
      ++asked_;
      std::string answer;
      switch (mode_.load()) {
        case Mode::kAnswer:
          answer = "*2\r\n" + Bulk("127.0.0.1") + Bulk(std::to_string(primary_.load()));
          break;
        case Mode::kUnknown:
          // A null array, which is how a Sentinel answers for a name it does not watch.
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
