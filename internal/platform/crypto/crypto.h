#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/result.h"

// Digests, MACs, comparison of secrets and random bytes for the whole service. Digests work
// on bytes in memory and cannot fail short of a broken crypto library; such a failure ends
// the process rather than hand out a digest nobody could trust.
namespace kavel::platform::crypto {

inline constexpr std::size_t kSHA256Size = 32;
inline constexpr std::size_t kMD5Size = 16;

// The raw digest, kSHA256Size bytes.
std::string SHA256(std::string_view data);
// The digest as lower-case hexadecimal.
std::string SHA256Hex(std::string_view data);

// For signatures the other side defines with MD5; never for anything of our own.
std::string MD5Hex(std::string_view data);

// HMAC-SHA256 of `data` under `key`, raw (kSHA256Size bytes) and as lower-case hexadecimal.
std::string HMACSHA256(std::string_view key, std::string_view data);
std::string HMACSHA256Hex(std::string_view key, std::string_view data);

// Equality in time that depends on the lengths only, never on where the bytes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The random source failed; nothing that needed the bytes may go ahead.
extern const core::Error ErrRandomUnavailable;

// `n` bytes from the cryptographic random source.
core::Result<std::string> RandomBytes(std::size_t n);
// `n` random bytes as 2n lower-case hexadecimal characters.
core::Result<std::string> RandomHex(std::size_t n);

}  // namespace kavel::platform::crypto
