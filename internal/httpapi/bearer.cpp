#include "internal/httpapi/bearer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <utility>

#include "internal/httpapi/json.h"

namespace kavel::httpapi {

namespace web = platform::web;

namespace {

using Digest = std::array<unsigned char, 32>;

// SHA-256 cannot fail for in-memory input short of memory exhaustion; a failed digest
// is left zeroed on one side only, so it never compares equal to a real one.
bool Sha256(std::string_view data, Digest& out) {
  unsigned int size = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) == 1 &&
         size == out.size();
}

}  // namespace

web::Handler protect(std::string_view token, web::Handler next) {
  Digest want{};
  const bool want_ok = Sha256("Bearer " + std::string(token), want);
  return [want, want_ok, next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
    Digest got{};
    const bool got_ok = Sha256(r.header.Get("Authorization"), got);
    if (!want_ok || !got_ok || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
      writeJSON(w, 401, ErrorBody{"UNAUTHORIZED"});
      return;
    }
    next(w, r);
  };
}

}  // namespace kavel::httpapi
