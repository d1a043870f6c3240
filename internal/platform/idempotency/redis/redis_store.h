#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/result.h"
#include "internal/platform/idempotency/idempotency.h"

// Idempotency records shared by several instances through one Redis server, so that a retry
// reaching another instance is answered from the first one's record instead of running again.
// The server is either named directly or found through Sentinels, which follow it across a
// failover; with replicas, a claim counts only once enough of them hold it.
//
// Each call is one Lua script, so looking a key up and claiming it is one atomic step: of two
// instances beginning the same key at once, exactly one starts. Expiries are counted in the
// server's clock, the same for every instance. A pending record belongs to its owner for
// `lease` (the operation's deadline and a margin); after that the owner counts as lost and
// Begin answers kInProgress with owner_lost for the record's remaining `ttl`: the request may
// or may not have taken effect, and it is never run again under that key.
//
// A claim whose call failed on this side (no answer in time, the reply lost) never outlives
// the failure: the script refuses to claim once the caller's deadline has passed in the
// server's clock, and a claim that may have been made is abandoned as soon as the server
// answers again.
namespace kavel::platform::idempotency::redis {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string user;      // empty: the server's default user
  std::string password;  // empty: no authentication; never logged
  int db = 0;
};

struct Address {
  std::string host;
  std::uint16_t port = 0;
};

struct Options {
  // The server, or with `sentinels` only its user, password and database.
  Endpoint endpoint;
  std::string prefix;  // names this store's keys on the server, e.g. "kavel:voice-actions:"
  // Records under the prefix, shared by every instance; 0 leaves the bound to the server.
  std::size_t max_records = 0;
  // Records one tenant (Admission::tenant) may hold at once, on every instance; 0: no share.
  std::size_t max_per_tenant = 0;
  std::chrono::milliseconds ttl{0};  // how long a finished (or lost) record is kept
  ExpiryFrom expiry_from = ExpiryFrom::kCompletion;
  std::chrono::milliseconds lease{0};  // the operation's deadline plus a margin
  // Every call ends within this as a whole (or the caller's deadline if sooner): asking the
  // Sentinels, connecting, writing, waiting for replicas and reading together.
  std::chrono::milliseconds call_timeout{250};
  std::size_t max_connections = 4;
  // After a failure, calls are refused at once for a while, doubling up to the maximum, so a
  // server that is down is not hammered and callers do not wait for it.
  std::chrono::milliseconds backoff_min{50};
  std::chrono::milliseconds backoff_max{2000};
  // Sentinels asked in turn for the address of the primary they monitor as `master`; empty:
  // the server is endpoint.host and endpoint.port.
  std::vector<Address> sentinels;
  std::string master;
  // Replicas that must acknowledge a claim or a completion (WAIT) before it counts.
  int min_replicas = 0;
};

inline const core::Error ErrInvalidOptions = core::Error::New("invalid idempotency store options");

// Connects lazily: a server that is down at start makes Ready fail, not New. Ready asks ROLE:
// ready only at a primary with at least min_replicas replicas in step. Admission slots
// are taken before the server is asked (a repeat gives its slot straight back), so a repeat
// holds one for the length of one call.
core::Result<std::shared_ptr<RecordStore>> New(Options options);

}  // namespace kavel::platform::idempotency::redis
