/*
 * Keeps one record per key under a single mutex, so a repeat finds the first request's record
 * instead of running again. Begin sweeps, looks the key up and, for a new key, hands out a ticket
 * that Complete or Abandon must later bring back. The record map, the expiry order of finished
 * records and the tenant counts describe the same records and have to change together.
 */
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

// Needs mu_ held and must run before the record is erased, since it reads the tenant from it. An
// empty tenant means the record was never counted. Entries that reach 0 are erased, so held_ does
// not grow with every tenant seen.
void Store::ReleaseLocked(const Record& record) {
  if (record.tenant.empty()) return;
  auto it = held_.find(record.tenant);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

void Store::SweepLocked(std::chrono::steady_clock::time_point now) {
  // Finished records in the order they expire, so a sweep looks at the expired ones only.
  while (!expiry_.empty() && expiry_.begin()->first < now) {
    const auto node = expiry_.begin();
    const auto it = records_.find(node->second.key);
    // The id and state must match, so an entry can remove only the finished record it was made
    // for, never a later one under the same key.
    if (it != records_.end() && it->second.id == node->second.id && !it->second.pending) {
      ReleaseLocked(it->second);
      records_.erase(it);
    }
    expiry_.erase(node);
  }
}

// The pointer leads into records_, so it may be used only while mu_ is held and the record exists.
Store::Record* Store::FindLocked(const Ticket& ticket) {
  auto it = records_.find(ticket.key);
  if (it == records_.end() || it->second.id != ticket.id || !it->second.pending) return nullptr;
  return &it->second;
}

Begun Store::Begin(std::string_view key, std::string_view digest,
                   const std::function<bool()>& admit, std::string_view tenant) {
  const auto now = options_.clock->SteadyNow();
  std::lock_guard lock(mu_);
  SweepLocked(now);

  if (auto it = records_.find(std::string(key)); it != records_.end()) {
    const Record& r = it->second;
    // Compared before the state, so another digest is a conflict even while the first request is
    // running.
    if (r.digest != digest) return Of(Outcome::kConflict);
    if (r.pending) return Of(Outcome::kInProgress);
    Begun replay = Of(Outcome::kReplay);
    replay.answer = r.answer;
    return replay;
  }

  if (records_.size() >= options_.max_records) return Of(Outcome::kFull);
  // Only a share makes a tenant count: without one every record is nobody's.
  const bool counted = options_.max_per_tenant > 0 && !tenant.empty();
  std::unordered_map<std::string, std::size_t>::iterator held = held_.end();
  if (counted) {
    // A new entry starts at 0, below any share that is switched on, so the refusal below never
    // leaves an empty entry behind.
    held = held_.try_emplace(std::string(tenant), 0).first;
    if (held->second >= options_.max_per_tenant) return Of(Outcome::kFull);
  }
  // Asked last because it may take a slot: no later check can refuse the record. An entry just
  // added at 0 is removed again on refusal.
  if (admit && !admit()) {
    if (counted && held->second == 0) held_.erase(held);
    return Of(Outcome::kFull);
  }

  const std::uint64_t id = next_id_++;
  // Filled in place: no temporary record to move from and destroy.
  Record& record = records_.try_emplace(std::string(key)).first->second;
  record.id = id;
  record.digest = digest;
  record.created = now;
  if (counted) {
    record.tenant = tenant;
    ++held->second;
  }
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
  const Record* r = FindLocked(ticket);
  if (r == nullptr) return false;
  // A pending record has no entry in expiry_, so only the tenant's count and the record itself
  // have to go.
  ReleaseLocked(*r);
  records_.erase(ticket.key);
  return true;
}

std::size_t Store::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

// `give` is not needed here, because once `take` has agreed the record is made under the same
// lock.
core::Result<Begun> Store::Begin(const core::Context& /*ctx*/, std::string_view key,
                                 std::string_view digest, const Admission& admission) {
  return Begin(key, digest, admission.take, admission.tenant);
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
