/*
 * Gathers what is learned about one request under a single mutex and hands it out as copies. The
 * upstream failure is kept apart from the other fields and joined to the reason only when Read
 * builds its snapshot.
 */
#include "internal/core/request_notes.h"

#include <utility>

namespace kavel::core {

void RequestNotes::Set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  for (auto& [n, v] : notes_.fields) {
    if (n == name) {
      v.assign(value);
      return;
    }
  }
  notes_.fields.emplace_back(std::string(name), std::string(value));
}

void RequestNotes::AddCall(std::chrono::nanoseconds elapsed) {
  std::lock_guard lock(mu_);
  ++notes_.calls;
  notes_.call_time += elapsed;
}

void RequestNotes::SetTraceParent(std::string value) {
  std::lock_guard lock(mu_);
  trace_parent_ = std::move(value);
}

std::string RequestNotes::TraceParent() const {
  std::lock_guard lock(mu_);
  return trace_parent_;
}

void RequestNotes::SetTraceState(std::string value) {
  std::lock_guard lock(mu_);
  trace_state_ = std::move(value);
}

std::string RequestNotes::TraceState() const {
  std::lock_guard lock(mu_);
  return trace_state_;
}

void RequestNotes::SetRoute(std::string_view route) {
  std::lock_guard lock(mu_);
  notes_.route.assign(route);
}

void RequestNotes::AddUpstreamFailure(std::string_view failure) {
  std::lock_guard lock(mu_);
  // Empty stands for no failure yet, so an empty text leaves the place open for the next one.
  if (upstream_failure_.empty()) upstream_failure_.assign(failure);
}

RequestNotes::Snapshot RequestNotes::Read() const {
  std::lock_guard lock(mu_);
  Snapshot out = notes_;
  if (upstream_failure_.empty()) return out;
  for (auto& [name, value] : out.fields) {
    if (name == "reason") {
      // Changes the copy only; done on notes_, a second Read would append the failure again.
      value += ": " + upstream_failure_;
      return out;
    }
  }
  out.fields.emplace_back("reason", upstream_failure_);
  return out;
}

}  // namespace kavel::core
