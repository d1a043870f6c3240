#include "internal/platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/core/ascii.h"

namespace kavel::platform::crypto {

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

std::string Digest(const EVP_MD* md, std::size_t size, std::string_view data, const char* what) {
  std::string out(size, '\0');
  unsigned int written = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &written,
                 md, nullptr) != 1 ||
      written != size) {
    Broken(what);
  }
  return out;
}

}  // namespace

const core::Error ErrRandomUnavailable = core::Error::New("random source unavailable");

std::string SHA256(std::string_view data) {
  return Digest(EVP_sha256(), kSHA256Size, data, "sha256");
}

std::string SHA256Hex(std::string_view data) { return core::ascii::HexLower(SHA256(data)); }

std::string MD5Hex(std::string_view data) {
  return core::ascii::HexLower(Digest(EVP_md5(), kMD5Size, data, "md5"));
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  if (key.size() > INT_MAX) Broken("hmac-sha256 key length");
  // Some libcrypto releases refuse a null key pointer even at length zero.
  static constexpr unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  std::string out(kSHA256Size, '\0');
  unsigned int written = 0;
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &written) == nullptr ||
      written != kSHA256Size) {
    Broken("hmac-sha256");
  }
  return out;
}

std::string HMACSHA256Hex(std::string_view key, std::string_view data) {
  return core::ascii::HexLower(HMACSHA256(key, data));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // With unequal lengths `a` is compared with itself, so the time still depends only on the
  // length of `a` and the answer is false either way.
  const bool same_size = a.size() == b.size();
  const char* other = same_size ? b.data() : a.data();
  const bool same_bytes = CRYPTO_memcmp(a.data(), other, a.size()) == 0;
  return same_size & same_bytes;
}

core::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return ErrRandomUnavailable;
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

core::Result<std::string> RandomHex(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return bytes.error();
  std::string hex = core::ascii::HexLower(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return hex;
}

}  // namespace kavel::platform::crypto
