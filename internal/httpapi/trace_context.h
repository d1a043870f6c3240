#pragma once

// W3C trace context for the front: which trace a request belongs to and the "traceparent"
// value its outbound calls send.

#include <optional>
#include <string>
#include <string_view>

namespace kavel::httpapi {

struct TraceParent {
  std::string trace_id;  // 32 lower-case hex digits, not all zero
  std::string flags;     // 2 lower-case hex digits
};

// The trace id and flags of a version "00" traceparent value; nullopt for anything else
// (another length or version, upper-case or non-hex digits, an all-zero trace or parent id).
std::optional<TraceParent> ParseTraceParent(std::string_view value);

// "00-<trace id>-<span id>-<flags>".
std::string FormatTraceParent(std::string_view trace_id, std::string_view span_id,
                              std::string_view flags);

}  // namespace kavel::httpapi
