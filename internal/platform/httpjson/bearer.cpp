/*
 * Guards a handler with a bearer token: the expected header value is hashed once, when the handler
 * is built, and a request's value is hashed and compared with it before `next` runs.
 */
#include "internal/platform/httpjson/bearer.h"

#include <string>
#include <utility>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpjson/httpjson.h"

namespace kavel::platform::httpjson {

web::Handler protect(std::string_view token, web::Handler next, const Framing& framing) {
  std::string want = crypto::SHA256("Bearer " + std::string(token));
  return [want = std::move(want), next = std::move(next), framing](web::ResponseWriter& w,
                                                                   web::Request& r) {
    // Both sides are 32-byte digests, so the length of the received value does not affect the
    // comparison.
    if (!crypto::ConstantTimeEqual(crypto::SHA256(r.header.Get("Authorization")), want)) {
      WriteErrorBody(w, 401, "UNAUTHORIZED", framing);
      return;
    }
    next(w, r);
  };
}

}  // namespace kavel::platform::httpjson
