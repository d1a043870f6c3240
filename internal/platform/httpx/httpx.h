#pragma once

// Outbound HTTP(S): one bounded exchange per call, no redirects, no retries, connections
// pooled per event loop and origin.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::platform::httpx {

inline const core::Error ErrTransportUnknown =
    core::Error::New("upstream transport failed; delivery may be unknown");
inline const core::Error ErrInvalidUpstreamResponse = core::Error::New("invalid upstream response");

// The answer body cap of Do; a body of exactly this size is accepted.
inline constexpr std::size_t kMaxResponseBytes = 1'048'576;

struct Header {
  std::string name{};
  std::string value{};
};
using Headers = std::vector<Header>;

// The first value of `name` (compared without regard to ASCII case), or "" when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url{};  // absolute http:// or https:// URL, already escaped
  Headers headers{};  // sent in this order; Content-Length and Transfer-Encoding are ours
  // Sent when not empty; POST, PUT and PATCH always carry a body (Content-Length: 0 when
  // empty), other methods none when it is empty.
  std::string body{};
  // This request's own limit for making the connection, in place of the client's.
  std::optional<core::Duration> connect_timeout{};
  // The call's route as the log names it, a pattern without ids
  // ("/api/external/v1/hotels/{hotel}/devices/{device}/catalog"); empty: the URL's path.
  std::string route{};
};

// The connection an answer came on, kept from every other call until its caller has judged the
// answer. Accept gives it back to the pool at once. Refuse closes it; so does dropping the last
// copy unaccepted, so that an answer its caller found wrong (undecodable, not what was asked
// for) leaves nothing on the connection for the next call. The first of them counts; an empty
// lease holds nothing.
class Lease {
 public:
  Lease() = default;
  void Accept() const;
  void Refuse() const;

  struct State;
  explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct Response {
  int status = 0;
  Headers headers;
  // At most max_body_bytes + 1 bytes: more than max_body_bytes means the answer was longer
  // and the rest was not read.
  std::string body;
  // Set when the answer's head arrived but reading its body failed (connection cut, time
  // limit, context ended) or its framing was refused. Is ErrInvalidUpstreamResponse, and also
  // the context's error when the context ended. `body` then holds what was read before the
  // failure.
  core::Error body_error;
  // Holds the connection when the answer was read whole and it may carry another request.
  Lease lease;
};

struct ClientOptions {
  // Limit of one whole exchange, connection to last body byte. Required.
  core::Duration timeout{};
  // Defaults to the smaller of `timeout` and 5 s.
  std::optional<core::Duration> connect_timeout{};
  // PEM bundle of trusted authorities. Defaults to SSL_CERT_FILE when that is set; read once,
  // when the client is built. Without either, the system store.
  std::optional<std::string> ca_file{};
  // Whom the calls go to, as the metrics count them.
  metrics::Target target = metrics::Target::kOther;
  // An idle connection that has waited longer than this is closed instead of used again.
  // Defaults to 118 s.
  std::optional<core::Duration> max_idle_age{};
};

// Ignores SIGPIPE. Call once before starting threads; Client::New calls it too, so tests and
// tools need not.
core::Error GlobalInit();

// Built once and shared by all threads. A call runs on the caller's event loop, in its
// coroutine; a caller outside the loops waits while it runs on a loop kept for such callers.
// Connections are used only on the loop that made them and kept there, a bounded number per
// client and origin (copies count as the same client); TLS sessions are resumed across loops.
// The proxy variables (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY) are read when the client
// is built; a proxy is passed through with a CONNECT tunnel. A request made under a context with
// notes counts as one call in them and sends their trace parent as "traceparent" (and their
// trace state as "tracestate") unless it carries one. Every exchange is observed as observe.h
// says. Redirects are never followed. Every request is sent at most once: when a reused
// connection dies before any answer byte, the call fails as ErrTransportUnknown instead of
// sending again.
class Client {
 public:
  static core::Result<Client> New(ClientOptions options);

  // Sends `request` and reads at most max_body_bytes + 1 bytes of the answer. Fails when no
  // answer head arrived: with the context's error when it ended, else with an error that
  // Is ErrTransportUnknown. An answer is framed as it says or refused: at most 8 interim (1xx)
  // answers before the final one, no transfer coding but "chunked" alone, a chunk extension of
  // at most 4 KiB and a trailer within the head's limit.
  core::Result<Response> Send(const core::Context& ctx, const Request& request,
                              std::size_t max_body_bytes) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

struct DoResult {
  std::string body{};
  int status = 0;
  core::Error error{};
  // As Response::lease: accepted here by a caller that found the body right.
  Lease lease{};
};

// One exchange with the 1 MiB answer cap. Outcomes:
//   answer read                      -> body, status, no error
//   no answer and `ctx` ended        -> status 0, ctx's error (Canceled, DeadlineExceeded)
//   no answer otherwise              -> status 0, ErrTransportUnknown
//   body unreadable or over the cap  -> status, ErrInvalidUpstreamResponse
// The status is never interpreted: a 3xx is the final answer.
DoResult Do(const core::Context& ctx, const Client& client, const Request& request);

}  // namespace kavel::platform::httpx
