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

RequestNotes::Snapshot RequestNotes::Read() const {
  std::lock_guard lock(mu_);
  return notes_;
}

}  // namespace kavel::core
