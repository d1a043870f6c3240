#pragma once

// What the operator sees of outbound calls: how a call failed, in words that tell one outage
// from another, a WARN line per target and kind of failure that stays readable when every call
// fails, and a DEBUG line per call. Built only on what Client::Send hands back, so it does not
// depend on how the client talks to the network.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::platform::httpx {

struct Failure {
  enum class Kind {
    kNone,
    kCanceled,     // our caller went away: not the upstream's failure
    kTimeout,      // no answer within the limit
    kRefused,      // the connection was refused or could not be made
    kUnresolved,   // the host name did not resolve
    kTLS,          // the TLS handshake or the certificate check failed
    kDropped,      // the connection ended without an answer
    kStatus,       // an answer whose status is a failure of the integration
    kUndecodable,  // an answer that could not be read as the upstream's format
  };
  Kind kind = Kind::kNone;
  int status = 0;  // for kStatus

  // "timeout", "refused connection", "name not resolved", "TLS", "connection dropped",
  // "status 503", "undecodable"; "canceled" and "" for the others.
  std::string Text() const;
  // Whether it speaks of the upstream (and is logged and noted as such).
  bool Upstream() const { return kind != Kind::kNone && kind != Kind::kCanceled; }
};

// An answer status that means the integration failed: every status from 400 on, except 404
// and 409, which are answers about the thing asked for (not there, in another state).
bool FailureStatus(int status);

// How one exchange ended. A transport failure is told by the context and by its message.
Failure Classify(const core::Context& ctx, const core::Result<Response>& sent,
                 std::size_t max_body_bytes);

// Called by Client::Send for every exchange that was put on the wire: the DEBUG line of the
// call and, for a failure, the rate-limited WARN line and the request's note.
void ObserveCall(const core::Context& ctx, metrics::Target target, const Request& request,
                 const core::Result<Response>& sent, std::size_t max_body_bytes,
                 std::chrono::nanoseconds elapsed);

// For callers whose answer arrived but could not be read as the upstream's format.
void ReportUndecodable(const core::Context& ctx, metrics::Target target);

// A WARN line names a target and kind at most this often; the line says how many failures of
// that kind there were since the last one.
inline constexpr std::chrono::seconds kFailureLogInterval{10};

// The failures of each target and kind since its last WARN line: the first one is logged at
// once, later ones wait for the next line after the interval. Bounded: a few targets, kinds and
// statuses.
class FailureCounter {
 public:
  // The count the line for this failure says, or 0 when it waits for a later line.
  std::uint64_t Count(metrics::Target target, const Failure& f,
                      std::chrono::steady_clock::time_point now);

 private:
  struct Key {
    metrics::Target target;
    Failure::Kind kind;
    int status;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    bool logged = false;
    std::chrono::steady_clock::time_point last;
    std::uint64_t unlogged = 0;
  };
  std::mutex mu_;
  std::map<Key, Entry> entries_;
};

}  // namespace kavel::platform::httpx
