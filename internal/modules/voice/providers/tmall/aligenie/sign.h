#pragma once

// Access-key request signing, scheme ACS3-HMAC-SHA256. Shared by the client, which signs
// what it sends, and the test fake, which signs what it received and compares.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavel::modules::voice::providers::tmall::aligenie {

inline constexpr std::string_view kSignatureAlgorithm = "ACS3-HMAC-SHA256";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the signature covers. Texts are plain (not percent-encoded); the signer encodes
// them itself, so the sender and the receiver meet on one canonical form.
struct SigningInput {
  std::string method;
  std::string path;         // e.g. "/v1.0/ip/pushWelcome"
  Pairs query;              // names and values, any order
  Pairs headers;            // the headers to sign, names in any case, any order
  std::string body_sha256;  // lower-case hex SHA-256 of the body
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "a;b;c"
  std::string signature;       // lower-case hex
  std::string authorization;   // the whole Authorization header value
};

// Canonical request: method, encoded path, sorted encoded query, sorted "name:value"
// lines of the lower-cased headers with trimmed values, the signed header list and the
// body hash, each on its own line. The string to sign is the algorithm name and the hex
// SHA-256 of that; the signature is its hex HMAC-SHA256 under the secret.
Signature Sign(const SigningInput& input, std::string_view access_key_id,
               std::string_view access_key_secret);

// RFC 3986 encoding: A-Z a-z 0-9 - _ . ~ stay, every other byte is "%XX" (upper-case).
std::string PercentEncode(std::string_view text);

}  // namespace kavel::modules::voice::providers::tmall::aligenie
