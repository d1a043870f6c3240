#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"

// Records of requests that must take effect once: the first request under a key runs and its
// answer is kept; a repeat with the same request digest gets that answer again, a repeat with
// another digest is a conflict. Kept in this process (Store) or shared by several instances
// (the Redis store), behind RecordStore.
namespace kavel::platform::idempotency {

// Where a record's lifetime is counted from.
enum class ExpiryFrom {
  kCompletion,  // a finished record lives `ttl` after it was completed
  kCreation,    // every record lives `ttl` after it was begun
};

struct Options {
  std::size_t max_records = 0;  // finished and pending together
  // Records one tenant (Admission::tenant) may hold at once; 0: no share, only the bound.
  std::size_t max_per_tenant = 0;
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
  // kInProgress only: the record's owner went away without completing it, so whether the
  // request took effect is unknown, and stays unknown until the record expires. Only a shared
  // store loses owners; read as plain "in progress" it still never runs the request again.
  bool owner_lost = false;
};

// The store cannot be reached or did not answer in time. Nothing is known about the record,
// so the request must be refused before it does anything.
inline const core::Error ErrUnavailable = core::Error::New("idempotency store unavailable");

// A bound of this instance on operations in progress, asked only for a new record.
struct Admission {
  std::function<bool()> take;  // takes a slot without waiting; false refuses the new record
  std::function<void()> give;  // returns a slot taken for a record that was not made after all
  // Whose share of the records a new one counts against (a hotel, a user); empty: nobody's.
  std::string tenant;
};

// One endpoint's records, wherever they are kept. The answers are those of Store below; a
// store outside the process may also fail a call with ErrUnavailable (every call is bounded by
// the context's deadline and the store's own short limit).
class RecordStore {
 public:
  virtual ~RecordStore() = default;

  virtual core::Result<Begun> Begin(const core::Context& ctx, std::string_view key,
                                    std::string_view digest, const Admission& admission) = 0;
  // False when the ticket names no pending record. After an error the answer may not have
  // been kept: a shared record then stays pending until its owner counts as lost, so retries
  // are told the outcome is unknown rather than running again.
  virtual core::Result<bool> Complete(const core::Context& ctx, const Ticket& ticket,
                                      Answer answer) = 0;
  virtual core::Result<bool> Abandon(const core::Context& ctx, const Ticket& ticket) = 0;
  // Success when calls can be served now.
  virtual core::Error Ready(const core::Context& ctx) = 0;
};

// The in-memory store, bounded by `max_records`. Thread-safe. The lock is held only inside
// each call, never while the caller works. Finished records past their expiry are swept by
// the next Begin; pending records are never swept, whatever their age.
class Store final : public RecordStore {
 public:
  explicit Store(Options options);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Looks `key` up after the sweep. A repeat is answered even when the store is full. A new
  // key gets a pending record when there is room, `tenant` (empty: nobody) holds fewer than
  // its share, and `admit` (called under the store's lock, so it must only take a slot that
  // never waits) agrees.
  Begun Begin(std::string_view key, std::string_view digest,
              const std::function<bool()>& admit = nullptr, std::string_view tenant = {});

  // Stores the answer of a pending record and starts its expiry (from now or from its
  // creation, as configured). False when the ticket names no pending record.
  bool Complete(const Ticket& ticket, Answer answer);

  // Drops a pending record that will never be completed, so the key is free again.
  bool Abandon(const Ticket& ticket);

  // Records held, swept or not.
  std::size_t Size() const;

  // RecordStore: the same calls, which never fail here.
  core::Result<Begun> Begin(const core::Context& ctx, std::string_view key, std::string_view digest,
                            const Admission& admission) override;
  core::Result<bool> Complete(const core::Context& ctx, const Ticket& ticket,
                              Answer answer) override;
  core::Result<bool> Abandon(const core::Context& ctx, const Ticket& ticket) override;
  core::Error Ready(const core::Context& ctx) override;

 private:
  struct Record {
    std::uint64_t id = 0;
    std::string digest;
    bool pending = true;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point expires;  // meaningful once finished
    Answer answer;
    std::string tenant;
  };

  void SweepLocked(std::chrono::steady_clock::time_point now);
  Record* FindLocked(const Ticket& ticket);
  void ReleaseLocked(const Record& record);

  const Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
  // Records held per tenant, for those holding any; kept only when there is a share.
  std::unordered_map<std::string, std::size_t> held_;
  std::multimap<std::chrono::steady_clock::time_point, Ticket> expiry_;  // finished records
  std::uint64_t next_id_ = 1;
};

}  // namespace kavel::platform::idempotency
