#include "internal/platform/idempotency/idempotency.h"

#include <utility>

namespace kavel::platform::idempotency {

namespace {

Begun Of(Outcome outcome) {
  Begun b;
  b.outcome = outcome;
  return b;
}

Options WithClock(Options options) {
  if (!options.clock) options.clock = core::RealTime();
  return options;
}

}  // namespace

Store::Store(Options options) : options_(WithClock(std::move(options))) {}

void Store::SweepLocked(std::chrono::steady_clock::time_point now) {
  // Finished records in the order they expire, so a sweep looks at the expired ones only.
  while (!expiry_.empty() && expiry_.begin()->first < now) {
    const auto node = expiry_.begin();
    const auto it = records_.find(node->second.key);
    if (it != records_.end() && it->second.id == node->second.id && !it->second.pending) {
      records_.erase(it);
    }
    expiry_.erase(node);
  }
}

Store::Record* Store::FindLocked(const Ticket& ticket) {
  auto it = records_.find(ticket.key);
  if (it == records_.end() || it->second.id != ticket.id || !it->second.pending) return nullptr;
  return &it->second;
}

Begun Store::Begin(std::string_view key, std::string_view digest,
                   const std::function<bool()>& admit) {
  const auto now = options_.clock->SteadyNow();
  std::lock_guard lock(mu_);
  SweepLocked(now);

  if (auto it = records_.find(std::string(key)); it != records_.end()) {
    const Record& r = it->second;
    if (r.digest != digest) return Of(Outcome::kConflict);
    if (r.pending) return Of(Outcome::kInProgress);
    Begun replay = Of(Outcome::kReplay);
    replay.answer = r.answer;
    return replay;
  }

  if (records_.size() >= options_.max_records) return Of(Outcome::kFull);
  if (admit && !admit()) return Of(Outcome::kFull);

  const std::uint64_t id = next_id_++;
  records_.emplace(std::string(key), Record{.id = id,
                                            .digest = std::string(digest),
                                            .pending = true,
                                            .created = now,
                                            .expires = {},
                                            .answer = {}});
  Begun started = Of(Outcome::kStarted);
  started.ticket = {std::string(key), id};
  return started;
}

bool Store::Complete(const Ticket& ticket, Answer answer) {
  const auto now = options_.clock->SteadyNow();
  std::lock_guard lock(mu_);
  Record* r = FindLocked(ticket);
  if (r == nullptr) return false;
  r->pending = false;
  r->answer = std::move(answer);
  r->expires = (options_.expiry_from == ExpiryFrom::kCreation ? r->created : now) + options_.ttl;
  expiry_.emplace(r->expires, Ticket{ticket.key, r->id});
  return true;
}

bool Store::Abandon(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  if (FindLocked(ticket) == nullptr) return false;
  records_.erase(ticket.key);
  return true;
}

std::size_t Store::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

core::Result<Begun> Store::Begin(const core::Context& /*ctx*/, std::string_view key,
                                 std::string_view digest, const Admission& admission) {
  return Begin(key, digest, admission.take);
}

core::Result<bool> Store::Complete(const core::Context& /*ctx*/, const Ticket& ticket,
                                   Answer answer) {
  return Complete(ticket, std::move(answer));
}

core::Result<bool> Store::Abandon(const core::Context& /*ctx*/, const Ticket& ticket) {
  return Abandon(ticket);
}

core::Error Store::Ready(const core::Context& /*ctx*/) { return {}; }

}  // namespace kavel::platform::idempotency
