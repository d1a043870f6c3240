#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/platform/web/header.h"

namespace kavel::platform::web {

// Reading past the body limit set with Request::SetBodyLimit.
inline const core::Error ErrBodyTooLarge = core::Error::New("http: request body too large");
// A request target that is not origin-form, absolute-form or "*", or a malformed escape.
inline const core::Error ErrInvalidTarget = core::Error::New("http: invalid request target");

// Where a request body comes from. The server supplies one per request; SetBody supplies an
// in-memory one. Copies of a Request share it, so the body is read once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The rest of the body; fails with ErrBodyTooLarge once more than `limit` bytes would be
  // returned. Later calls return "" after a success and the same error after a failure.
  virtual core::Result<std::string> ReadAll(std::uint64_t limit) = 0;
};

// The parts of a request target the router and handlers use.
struct Target {
  std::string path;       // percent-decoded
  std::string raw_path;   // as received
  std::string raw_query;  // without "?", not decoded
  std::string host;       // from an absolute-form target, else ""
};

// Splits and decodes a request target. "*" gives the path "*".
core::Result<Target> ParseTarget(std::string_view target);

// An inbound request. The header is read before the handler runs; the body is read only when
// the handler asks for it, so a handler can refuse a request before any body byte arrives.
class Request {
 public:
  std::string method;
  std::string target;  // the request target exactly as received
  std::string path;    // decoded path
  std::string raw_query;
  std::string host;  // from the Host field (kept out of `header`) or an absolute-form target
  web::Header header;
  std::string remote_addr;  // "ip:port"
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  // -1 when unknown in advance (chunked).
  std::int64_t content_length = 0;

  // Ends when the handler returns, the client hangs up (end of stream or reset seen while the
  // handler runs) or the server is torn down.
  const core::Context& Context() const { return ctx_; }
  // A copy bound to `ctx`; it shares the body.
  Request WithContext(core::Context ctx) const;

  // True once the client has hung up on this request (end of stream or reset seen while it
  // was served). Its context has ended then too, but a context also ends for a deadline or
  // the server's own end: only this tells a hang-up.
  bool ClientGone() const { return client_gone_ != nullptr && client_gone_->load(); }
  // The flag the server sets when the client hangs up.
  void SetClientGone(std::shared_ptr<const std::atomic<bool>> flag) {
    client_gone_ = std::move(flag);
  }

  // Reads the whole remaining body. Blocks the calling thread while bytes arrive.
  core::Result<std::string> ReadBody();
  // Reading more than `n` bytes fails with ErrBodyTooLarge. Like nested limited readers, a
  // second call can only lower the limit.
  void SetBodyLimit(std::uint64_t n);
  // Replaces the body by `bytes` (not yet read) and sets content_length to match.
  void SetBody(std::string bytes);
  void SetBodySource(std::shared_ptr<BodySource> source) { body_ = std::move(source); }
  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }

 private:
  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<BodySource> body_;
  std::shared_ptr<const std::atomic<bool>> client_gone_;
  std::uint64_t body_limit_ = std::numeric_limits<std::uint64_t>::max();
};

// A request for handler tests, as an HTTP/1.1 client would send it to host "example.com".
core::Result<Request> NewRequest(std::string_view method, std::string_view target,
                                 std::string body = {});

}  // namespace kavel::platform::web
