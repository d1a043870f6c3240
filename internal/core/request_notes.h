#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavel::core {

// What the code serving one request learns about it on the way (platform, hotel, room, why it
// was refused, the outbound calls it made), gathered for the request's access line. Carried by
// the request's Context, so code deep in a module adds to it without knowing who reads it.
// Values are short texts of our own or identifiers the caller sent; never a secret or a body.
// Thread-safe: a request may fan out to several threads.
class RequestNotes {
 public:
  // Sets `name` (a fixed name such as "platform", "hotel", "room", "reason"); a later Set of
  // the same name replaces the value.
  void Set(std::string_view name, std::string_view value);
  // One outbound exchange finished, successful or not.
  void AddCall(std::chrono::nanoseconds elapsed);

  // The W3C "traceparent" value every outbound call of this request sends (this service's span
  // within the caller's trace); empty sends none. Set by the front before the handler runs.
  void SetTraceParent(std::string value);
  std::string TraceParent() const;
  // The caller's W3C "tracestate", sent on beside the trace parent; empty sends none.
  void SetTraceState(std::string value);
  std::string TraceState() const;

  // What the route pattern alone cannot tell: a catch-all that found nothing to serve says
  // "(not found)" here, and the access line names that instead of the pattern.
  void SetRoute(std::string_view route);

  // How an outbound call of this request failed ("xiaodu status 503"); only the first is
  // kept, since later failures usually follow from it. The access line's reason says it after
  // the service's own words ("iot token check unavailable: xiaodu status 503"), or alone when
  // the service gave none.
  void AddUpstreamFailure(std::string_view failure);

  struct Snapshot {
    std::vector<std::pair<std::string, std::string>> fields;  // in the order first set
    std::uint32_t calls = 0;
    std::chrono::nanoseconds call_time{0};
    std::string route;  // empty: the router's pattern stands
  };
  Snapshot Read() const;

 private:
  mutable std::mutex mu_;
  Snapshot notes_;
  std::string trace_parent_;
  std::string trace_state_;
  std::string upstream_failure_;
};

}  // namespace kavel::core
