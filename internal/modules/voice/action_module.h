#pragma once

// The "voice" module: the internal endpoints in front of the action service.
//   POST /internal/api/v1/voice/actions      runs an Action once per caller request id and
//                                            replays the answer to a repeat for 5 minutes
//   GET  /internal/api/v1/voice/eligibility  tells for which platforms a control unit has a
//                                            deliverable target, with a fingerprint of each
// Both take the internal API token and share one bound of operations in progress.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/result.h"
#include "internal/modules/voice/voice.h"
#include "internal/platform/idempotency/idempotency.h"
#include "internal/platform/module.h"

namespace kavel::modules::voice {

// Remembered actions, finished and pending together.
inline constexpr std::size_t kMaxActionRecords = 2048;
// Of those, what one hotel may hold, so that one hotel's flood leaves the others served.
inline constexpr std::size_t kMaxActionRecordsPerHotel = kMaxActionRecords / 2;
// How long a finished action is replayed, counted from its completion.
inline constexpr std::chrono::seconds kActionRecordTTL{300};
// Actions and eligibility checks running at once; one more is refused, never queued.
inline constexpr int kMaxOperations = 16;
inline constexpr std::chrono::seconds kActionTimeout{10};
inline constexpr std::chrono::seconds kEligibilityTimeout{6};
// How long a shared action record belongs to the instance running it: past this its owner
// counts as lost and the action's outcome as unknown.
inline constexpr std::chrono::seconds kActionRecordLease = kActionTimeout + std::chrono::seconds{2};
inline constexpr std::size_t kMaxActionBodyBytes = 65536;
// Eligibility lookups running beside their requests at once: two per operation.
inline constexpr std::size_t kLookupWorkers = 2 * kMaxOperations;
inline constexpr std::size_t kMinTokenBytes = 32;

struct ModuleOptions {
  // The time the action records age by; the process's clocks when absent.
  std::shared_ptr<const core::TimeSource> clock;
  // Where the action records are kept; when absent, an in-memory store of the bounds below,
  // each record kept `retention` from its completion.
  std::shared_ptr<platform::idempotency::RecordStore> records;
  std::size_t max_records = kMaxActionRecords;
  std::size_t max_per_hotel = kMaxActionRecordsPerHotel;  // 0: no share
  std::chrono::milliseconds retention = kActionRecordTTL;
  // The bound of eligibility lookups running beside their requests; a request that would pass
  // it is answered 503.
  std::size_t lookup_workers = kLookupWorkers;
};

// Needs a service with a Directory or a HotelDirectory and at least one sender, and an
// internal API token of at least kMinTokenBytes; otherwise ErrNotConfigured. Only the
// token's digest is kept.
core::Result<std::shared_ptr<platform::Module>> New(std::shared_ptr<const Service> service,
                                                    std::string_view token,
                                                    ModuleOptions options = {});

}  // namespace kavel::modules::voice
