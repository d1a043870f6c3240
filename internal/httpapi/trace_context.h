#pragma once

// W3C trace context for the front: which trace a request belongs to and the "traceparent"
// value its outbound calls send.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::httpapi {

struct TraceParent {
  std::string trace_id;  // 32 lower-case hex digits, not all zero
  std::string flags;     // 2 lower-case hex digits
};

// The trace id and flags of a version "00" traceparent value; nullopt for anything else
// (another length or version, upper-case or non-hex digits, an all-zero trace or parent id).
std::optional<TraceParent> ParseTraceParent(std::string_view value);

// The "tracestate" values of a request joined into one list, when they form a valid W3C list:
// at most 32 members of key=value (keys of lower-case letters, digits and "_-*/@", values of
// printable ASCII without "," and "="), 512 bytes in all; nullopt otherwise, and then nothing is
// passed on, so a caller cannot make our calls carry text of its own.
std::optional<std::string> JoinTraceState(const std::vector<std::string>& values);

// "00-<trace id>-<span id>-<flags>".
std::string FormatTraceParent(std::string_view trace_id, std::string_view span_id,
                              std::string_view flags);

}  // namespace kavel::httpapi
