#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/core/clock.h"

// A bounded in-memory record of requests that must take effect once: the first request
// under a key runs and its answer is kept; a repeat with the same request digest gets that
// answer again, a repeat with another digest is a conflict.
namespace kavel::platform::idempotency {

// Where a record's lifetime is counted from.
enum class ExpiryFrom {
  kCompletion,  // a finished record lives `ttl` after it was completed
  kCreation,    // every record lives `ttl` after it was begun
};

struct Options {
  std::size_t max_records = 0;                // finished and pending together
  std::chrono::steady_clock::duration ttl{};  // how long a finished record is kept
  ExpiryFrom expiry_from = ExpiryFrom::kCompletion;
  std::shared_ptr<const core::TimeSource> clock;  // the real clocks when absent
};

// The answer that was sent, replayed byte for byte.
struct Answer {
  int status = 0;
  std::string body;

  friend bool operator==(const Answer&, const Answer&) = default;
};

// Names one pending record for Complete or Abandon; a record begun again later under the
// same key is another record and is not touched by an old ticket.
struct Ticket {
  std::string key;
  std::uint64_t id = 0;
};

enum class Outcome {
  kStarted,     // a new pending record: run the request, then Complete it
  kReplay,      // finished earlier with the same digest: answer with `answer`
  kConflict,    // the key is taken by a request with another digest
  kInProgress,  // the same request is still running
  kFull,        // no room for a new key (or the caller's admission refused it)
};

struct Begun {
  Outcome outcome = Outcome::kFull;
  Ticket ticket;                 // kStarted only
  std::optional<Answer> answer;  // kReplay only
};

// Thread-safe. The lock is held only inside each call, never while the caller works.
// Finished records past their expiry are swept by the next Begin; pending records are never
// swept, whatever their age.
class Store {
 public:
  explicit Store(Options options);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Looks `key` up after the sweep. A repeat is answered even when the store is full. A new
  // key gets a pending record when there is room and `admit` (called under the store's lock,
  // so it must only take a slot that never waits) agrees.
  Begun Begin(std::string_view key, std::string_view digest,
              const std::function<bool()>& admit = nullptr);

  // Stores the answer of a pending record and starts its expiry (from now or from its
  // creation, as configured). False when the ticket names no pending record.
  bool Complete(const Ticket& ticket, Answer answer);

  // Drops a pending record that will never be completed, so the key is free again.
  bool Abandon(const Ticket& ticket);

  // Records held, swept or not.
  std::size_t Size() const;

 private:
  struct Record {
    std::uint64_t id = 0;
    std::string digest;
    bool pending = true;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point expires;  // meaningful once finished
    Answer answer;
  };

  void SweepLocked(std::chrono::steady_clock::time_point now);
  Record* FindLocked(const Ticket& ticket);

  const Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
  std::uint64_t next_id_ = 1;
};

}  // namespace kavel::platform::idempotency
