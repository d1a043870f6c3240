#pragma once

// The "voice-management" module: the endpoints through which the hotel management backend,
// on behalf of one of its users, looks at and acts on the voice platforms' side of a hotel.
//   POST /internal/api/v1/voice-management/devices        a platform's devices of the project
//   POST /internal/api/v1/voice-management/device-detail  one associated device's status
//   POST /internal/api/v1/voice-management/tmall/rooms    adds rooms to the Tmall project
//   POST /internal/api/v1/voice-management/actions        one operation on one associated device
// Every request carries the internal API token and the user's own credential; the credential
// is forwarded to the hotel management backend, which says what the user may see and do,
// before any platform is asked. Room creation and actions count each request id once.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/modules/voice/voice.h"
#include "internal/modules/voicemanagement/records.h"
#include "internal/platform/idempotency/idempotency.h"
#include "internal/platform/module.h"

namespace kavel::modules::voicemanagement {

// Requests waiting on outside systems at once; one more is refused, never queued.
inline constexpr int kSlots = 4;
// One deadline for a request's authority lookup and platform call together.
inline constexpr std::chrono::seconds kRequestDeadline{7};
// Limit of one exchange with the hotel management backend.
inline constexpr std::chrono::seconds kAuthorityTimeout{6};
// Remembered room creations and actions, pending and finished together.
inline constexpr std::size_t kMaxRecords = 128;
// Of those, what one user may hold, so that one user's burst leaves the others served.
inline constexpr std::size_t kMaxRecordsPerUser = kMaxRecords / 2;
// How long a request id is remembered, counted from its first request.
inline constexpr std::chrono::minutes kRecordTTL{30};
// How long a shared record belongs to the instance carrying its request out: past this its
// owner counts as lost and the outcome as unknown.
inline constexpr std::chrono::seconds kRecordLease = kRequestDeadline + std::chrono::seconds{2};

// Provider clients by provider name ("xiaodu", "tcl", "tmall").
using Readers = std::map<std::string, std::shared_ptr<const Reader>, std::less<>>;

struct Options {
  // The time records age by and listings are stamped with; the process's clocks when absent.
  std::shared_ptr<const core::TimeSource> clock;
  // Where room creations and actions are remembered; when absent, an in-memory store of the
  // bounds below, each record kept `retention` from its first request.
  std::shared_ptr<platform::idempotency::RecordStore> records;
  std::size_t max_records = kMaxRecords;
  std::size_t max_per_user = kMaxRecordsPerUser;  // 0: no share
  std::chrono::milliseconds retention = kRecordTTL;
};

// `origin` is the hotel management backend's origin (trailing "/" ignored). Only the
// digest of "Bearer " + `internal_token` is kept. Providers missing from `readers` or
// `senders` are answered "not configured" per request; building never fails.
platform::ModulePtr New(std::string_view origin, std::string_view internal_token, Readers readers,
                        voice::Senders senders = {}, Options options = {});

}  // namespace kavel::modules::voicemanagement
