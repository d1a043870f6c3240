#pragma once

// A loopback stand-in for one Sentinel. Every command it is sent is taken as the one question
// a client asks to find its primary (SENTINEL get-master-addr-by-name) and answered as
// scripted: with the address of a primary on 127.0.0.1, as one that knows no such primary, or
// not at all (it reads and never answers). It counts the questions, so a test can tell which
// Sentinels a client asked.

#include <atomic>
#include <cstdint>

#include "internal/core/error.h"
#include "internal/testsupport/redisserver/acceptor.h"

namespace kavel::testsupport {

class ScriptedSentinel {
 public:
  enum class Mode { kAnswer, kUnknown, kSilent };

  explicit ScriptedSentinel(std::uint16_t primary_port, Mode mode = Mode::kAnswer);

  ScriptedSentinel(const ScriptedSentinel&) = delete;
  ScriptedSentinel& operator=(const ScriptedSentinel&) = delete;

  core::Error Start() { return acceptor_.Start("scripted sentinel"); }
  std::uint16_t Port() const { return acceptor_.Port(); }
  void SetMode(Mode mode) { mode_ = mode; }
  void SetPrimary(std::uint16_t port) { primary_ = port; }
  // Questions received so far, answered or not.
  int Asked() const { return asked_; }

 private:
  void Serve(int client);

  std::atomic<std::uint16_t> primary_;
  std::atomic<Mode> mode_;
  std::atomic<int> asked_{0};
  Acceptor acceptor_{[this](int client) { Serve(client); }};  // last: ends before the rest
};

}  // namespace kavel::testsupport
