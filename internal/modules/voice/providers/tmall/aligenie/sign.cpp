/*
 * Builds the signature in stages, each resting on the text before it: encoded and normalised
 * copies of the query and headers are sorted, joined into the canonical request, hashed into the
 * string to sign, and keyed with the secret. Each stage stays in the returned Signature, so two
 * sides that disagree can compare stage by stage. No state is kept between calls.
 */
#include "internal/modules/voice/providers/tmall/aligenie/sign.h"

#include <algorithm>

#include "internal/core/ascii.h"
#include "internal/platform/crypto/crypto.h"

namespace kavel::modules::voice::providers::tmall::aligenie {

namespace {

namespace ascii = core::ascii;
namespace crypto = platform::crypto;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Each segment encoded, the separating "/" kept.
std::string EncodePath(std::string_view path) {
  // An empty path is signed as "/", the same as an explicit root.
  if (path.empty()) return "/";
  std::string out;
  while (true) {
    const auto slash = path.find('/');
    out += PercentEncode(path.substr(0, slash));
    // At npos the substr above has already taken the last segment, so "/a/b" yields "", "a" and
    // "b"; a trailing slash survives because its last segment is empty.
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, 0xE4 would be negative and index before the digit table; as unsigned
    // it gives 14 and 4, hence "%E4".
    const auto u = static_cast<unsigned char>(c);
    if (ascii::IsAlnum(c) || u == '-' || u == '_' || u == '.' || u == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(ascii::kUpperHexDigits[u >> 4]);
      out.push_back(ascii::kUpperHexDigits[u & 0x0F]);
    }
  }
  return out;
}

Signature Sign(const SigningInput& input, std::string_view access_key_id,
               std::string_view access_key_secret) {
  Pairs query;
  query.reserve(input.query.size());
  for (const auto& [name, value] : input.query) {
    query.emplace_back(PercentEncode(name), PercentEncode(value));
  }
  // Sorted after encoding, so the order is that of the encoded text; equal names fall back to
  // their values.
  std::sort(query.begin(), query.end());

  Pairs headers;
  headers.reserve(input.headers.size());
  for (const auto& [name, value] : input.headers) {
    headers.emplace_back(ascii::ToLower(TrimBlanks(name)), std::string(TrimBlanks(value)));
  }
  std::sort(headers.begin(), headers.end());

  Signature out;
  std::string& c = out.canonical_request;
  c += input.method;
  c += '\n';
  c += EncodePath(input.path);
  c += '\n';
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (i > 0) c += '&';
    c += query[i].first;
    c += '=';
    c += query[i].second;
  }
  c += '\n';
  for (const auto& [name, value] : headers) {
    c += name;
    c += ':';
    c += value;
    c += '\n';
    // Built in the same loop as the header lines, so both keep one order.
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
  }
  c += '\n';
  c += out.signed_headers;
  c += '\n';
  c += input.body_sha256;

  out.string_to_sign = std::string(kSignatureAlgorithm) + "\n" + crypto::SHA256Hex(c);
  out.signature = crypto::HMACSHA256Hex(access_key_secret, out.string_to_sign);
  out.authorization = std::string(kSignatureAlgorithm) +
                      " Credential=" + std::string(access_key_id) +
                      ",SignedHeaders=" + out.signed_headers + ",Signature=" + out.signature;
  return out;
}

}  // namespace kavel::modules::voice::providers::tmall::aligenie
