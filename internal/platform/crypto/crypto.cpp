#include "internal/platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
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

// Each digest is looked up once: with EVP_sha256() and the like, libcrypto looks the
// implementation up again on every call, which costs more than hashing a short text.
const EVP_MD* Fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) Broken(name);
  return md;  // kept for the life of the process
}
const EVP_MD* SHA256Method() {
  static const EVP_MD* const md = Fetched("SHA2-256");
  return md;
}
const EVP_MD* MD5Method() {
  static const EVP_MD* const md = Fetched("MD5");
  return md;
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

// Small random reads come from a per-thread buffer filled by one RAND_bytes call, so a request
// id costs no call into the library (which looks at the process id on every call). A child
// after fork must never hand out bytes its parent had buffered: each fork moves the
// generation on, and a buffer of an older generation is thrown away.
constexpr std::size_t kRandomBuffer = 512;
constexpr std::size_t kMaxBufferedRead = 64;
std::atomic<unsigned> fork_generation{0};
void OnFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int kForkHook = pthread_atfork(nullptr, nullptr, OnFork);

struct RandomBuffer {
  unsigned char bytes[kRandomBuffer];
  std::size_t used = kRandomBuffer;
  unsigned generation = 0;
  ~RandomBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};
thread_local RandomBuffer tls_random;

bool RandomDirect(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(out + done, chunk) != 1) return false;
    done += static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace

const core::Error ErrRandomUnavailable = core::Error::New("random source unavailable");

std::string SHA256(std::string_view data) {
  return Digest(SHA256Method(), kSHA256Size, data, "sha256");
}

std::string SHA256Hex(std::string_view data) { return core::ascii::HexLower(SHA256(data)); }

std::string MD5Hex(std::string_view data) {
  return core::ascii::HexLower(Digest(MD5Method(), kMD5Size, data, "md5"));
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  if (key.size() > INT_MAX) Broken("hmac-sha256 key length");
  // Some libcrypto releases refuse a null key pointer even at length zero.
  static constexpr unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  std::string out(kSHA256Size, '\0');
  unsigned int written = 0;
  if (HMAC(SHA256Method(), key_bytes, static_cast<int>(key.size()),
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
  auto* dest = reinterpret_cast<unsigned char*>(out.data());
  if (n > kMaxBufferedRead) {
    if (!RandomDirect(dest, n)) {
      OPENSSL_cleanse(out.data(), out.size());
      return ErrRandomUnavailable;
    }
    return out;
  }
  RandomBuffer& b = tls_random;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (b.generation != generation) {
    OPENSSL_cleanse(b.bytes, sizeof b.bytes);
    b.used = kRandomBuffer;
    b.generation = generation;
  }
  if (kRandomBuffer - b.used < n) {
    if (!RandomDirect(b.bytes, kRandomBuffer)) {
      b.used = kRandomBuffer;
      return ErrRandomUnavailable;
    }
    b.used = 0;
  }
  std::copy_n(b.bytes + b.used, n, dest);
  // Bytes handed out are not kept.
  OPENSSL_cleanse(b.bytes + b.used, n);
  b.used += n;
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
