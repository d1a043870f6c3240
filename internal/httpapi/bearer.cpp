/*
 * Lets a request through to the wrapped handler only when its Authorization header equals "Bearer
 * " plus the token; any other gets a 401 with a JSON error.
 */
#include "internal/httpapi/bearer.h"

#include <string>
#include <utility>

#include "internal/httpapi/json.h"
#include "internal/platform/crypto/crypto.h"

namespace kavel::httpapi {

namespace web = platform::web;
namespace crypto = platform::crypto;

web::Handler protect(std::string_view token, web::Handler next) {
  // Hashing both sides gives the comparison equal lengths, whatever the header holds.
  std::string want = crypto::SHA256("Bearer " + std::string(token));
  return [want = std::move(want), next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
    if (!crypto::ConstantTimeEqual(crypto::SHA256(r.header.Get("Authorization")), want)) {
      writeJSON(w, 401, ErrorBody{"UNAUTHORIZED"});
      return;
    }
    next(w, r);
  };
}

}  // namespace kavel::httpapi
