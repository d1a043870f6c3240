/*
 * Checks the signer against two fixed vectors, then against small changes, then its byte encoding
 * alone. The vectors compare the stages in the order in which Sign derives them, so the first
 * mismatch points to the step that went wrong. The change test needs no outside values, since it
 * only asks that signatures differ from a reference made by the same code.
 */
#include "internal/modules/voice/providers/tmall/aligenie/sign.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/crypto/crypto.h"

namespace kavel::modules::voice::providers::tmall::aligenie {
namespace {

// The expected values were worked out with the openssl command line, not with this code:
// the canonical request was written byte for byte with printf into a file, then
//   openssl dgst -sha256 -r body               -> the body hash
//   openssl dgst -sha256 -r canonical_request  -> the hash inside the string to sign
//   printf 'ACS3-HMAC-SHA256\n%s' <hash> > sts
//   openssl dgst -sha256 -hmac 'test-secret-do-not-use' -r sts  -> the signature
constexpr const char* kSecret = "test-secret-do-not-use";
constexpr const char* kKeyID = "test-key-id";
// Sign copies the body hash as given and never hashes a body itself, so tests can pass this
// constant without having a body.
constexpr const char* kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Covers a request with a form body and no query. The headers are already in lower case but not in
// order: host is passed first, while content-type has to lead the canonical text.
TEST(SignTest, FormBodyVector) {
  const std::string body = "HotelId=h-100&RoomNo=8001&WelcomeText=Welcome+home%21";
  const std::string body_sha256 =
      "72d3340814a14cb6f5a72fb38c37b687e93d994762ff5c31fd91c5ab5a277c39";
  // An ASSERT and not an EXPECT: the hash goes into a signed header and into the last canonical
  // line, so if it were wrong every later comparison would fail without telling anything new.
  ASSERT_EQ(platform::crypto::SHA256Hex(body), body_sha256);

  const Signature s = Sign({.method = "POST",
                            .path = "/v1.0/ip/pushWelcome",
                            .query = {},
                            .headers = {{"host", "openapi.aligenie.com"},
                                        {"x-acs-action", "PushWelcome"},
                                        {"x-acs-version", "ip_1.0"},
                                        {"x-acs-date", "2025-03-01T08:30:00Z"},
                                        {"x-acs-signature-nonce", "6a8f0c2e9b7d41a3"},
                                        {"x-acs-content-sha256", body_sha256},
                                        {"content-type", "application/x-www-form-urlencoded"}},
                            .body_sha256 = body_sha256},
                           kKeyID, kSecret);

  // The empty query still takes up its line, which is why two newlines follow the path. The two
  // newlines after x-acs-version are that header's own line end and the blank line that closes the
  // header block.
  EXPECT_EQ(s.canonical_request,
            "POST\n/v1.0/ip/pushWelcome\n\n"
            "content-type:application/x-www-form-urlencoded\n"
            "host:openapi.aligenie.com\n"
            "x-acs-action:PushWelcome\n"
            "x-acs-content-sha256:" +
                body_sha256 +
                "\n"
                "x-acs-date:2025-03-01T08:30:00Z\n"
                "x-acs-signature-nonce:6a8f0c2e9b7d41a3\n"
                "x-acs-version:ip_1.0\n\n"
                "content-type;host;x-acs-action;x-acs-content-sha256;x-acs-date;"
                "x-acs-signature-nonce;x-acs-version\n" +
                body_sha256);
  EXPECT_EQ(s.string_to_sign,
            "ACS3-HMAC-SHA256\ne9c3f913e21c2d84d4d15afb6411855b2a4313970400410a36b13c6a3b67a029");
  EXPECT_EQ(s.signature, "0a3caa17c6e73d702776d070226a1360335a9812529b1476bfad11580df3d845");
  // The authorization value repeats the signed header list and the signature, so it can only match
  // when those two do.
  EXPECT_EQ(s.authorization,
            "ACS3-HMAC-SHA256 Credential=test-key-id,SignedHeaders=content-type;host;"
            "x-acs-action;x-acs-content-sha256;x-acs-date;x-acs-signature-nonce;x-acs-version,"
            "Signature=0a3caa17c6e73d702776d070226a1360335a9812529b1476bfad11580df3d845");
}

// The query vector also has the signer put things in order: header names in mixed case and
// out of order with padded values, query members out of order and needing escapes.
TEST(SignTest, QueryVectorNormalisesNamesOrderAndEscapes) {
  // In the query "/" is escaped, unlike in the path: "hotel 7/a" becomes "hotel%207%2Fa". In
  // "80~1+x" the tilde stays and the plus becomes "%2B". The blanks before "ip_1.0" and after the
  // host name must vanish, and "X-Acs-Version" must sort by its lower-case form, after
  // x-acs-signature-nonce.
  const Signature s = Sign({.method = "POST",
                            .path = "/v1.0/ip/getHotelRoomDevice",
                            .query = {{"RoomNo", "80~1+x"}, {"HotelId", "hotel 7/a"}},
                            .headers = {{"X-Acs-Version", " ip_1.0"},
                                        {"x-acs-signature-nonce", "0000ffff"},
                                        {"Host", "openapi.aligenie.com "},
                                        {"x-acs-date", "2025-03-01T08:30:00Z"},
                                        {"X-ACS-Action", "GetHotelRoomDevice"},
                                        {"x-acs-content-sha256", kEmptySHA256}},
                            .body_sha256 = kEmptySHA256},
                           kKeyID, kSecret);

  EXPECT_EQ(s.canonical_request,
            std::string("POST\n/v1.0/ip/getHotelRoomDevice\n"
                        "HotelId=hotel%207%2Fa&RoomNo=80~1%2Bx\n"
                        "host:openapi.aligenie.com\n"
                        "x-acs-action:GetHotelRoomDevice\n"
                        "x-acs-content-sha256:") +
                kEmptySHA256 +
                "\n"
                "x-acs-date:2025-03-01T08:30:00Z\n"
                "x-acs-signature-nonce:0000ffff\n"
                "x-acs-version:ip_1.0\n\n"
                "host;x-acs-action;x-acs-content-sha256;x-acs-date;x-acs-signature-nonce;"
                "x-acs-version\n" +
                kEmptySHA256);
  EXPECT_EQ(s.string_to_sign,
            "ACS3-HMAC-SHA256\n6d7f92d4902226c5649c724b6ddbe1697b66bc230c2aee532ff6405fcc7904c4");
  EXPECT_EQ(s.signature, "20eda4a214882325c6013603b1b23babf06d327d28623bd08566e0ca9de5ee60");
}

// The key id has no case here because it goes into the authorization value only, not into the
// string to sign; changing it would leave the signature as it is.
TEST(SignTest, EveryCoveredPartChangesTheSignature) {
  const SigningInput base{.method = "POST",
                          .path = "/v1.0/ip/checkoutWithAK",
                          .query = {{"a", "1"}},
                          .headers = {{"host", "h"}, {"x-acs-action", "CheckoutWithAK"}},
                          .body_sha256 = kEmptySHA256};
  // Every case is compared with this one value, so a case must differ from base in something that
  // is signed or in the secret.
  const std::string reference = Sign(base, kKeyID, kSecret).signature;

  struct Case {
    const char* name;
    SigningInput input;
    const char* secret;
  };
  // Changes a copy, so base stays intact and each case differs from it in one part only.
  auto with = [&](auto change) {
    SigningInput in = base;
    change(in);
    return in;
  };
  // Both header cases touch x-acs-action, the second and last header of base: one alters its
  // value, the other drops it, which shortens the signed header list as well. The secret case
  // keeps the input and changes the key alone.
  const Case cases[] = {
      {"method", with([](SigningInput& in) { in.method = "GET"; }), kSecret},
      {"path", with([](SigningInput& in) { in.path = "/v1.0/ip/pushWelcome"; }), kSecret},
      {"query value", with([](SigningInput& in) { in.query[0].second = "2"; }), kSecret},
      {"header value", with([](SigningInput& in) { in.headers[1].second = "PushWelcome"; }),
       kSecret},
      {"one header less", with([](SigningInput& in) { in.headers.pop_back(); }), kSecret},
      {"body", with([](SigningInput& in) { in.body_sha256 = platform::crypto::SHA256Hex("x"); }),
       kSecret},
      {"secret", base, "another-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the loop go on after a failure, and the trace above names the case that failed.
    EXPECT_NE(Sign(c.input, kKeyID, c.secret).signature, reference);
  }
}

TEST(SignTest, PercentEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Encoding works on bytes, not characters, so the three bytes of one UTF-8 character give three
  // escapes. The last input needs its explicit length: built from the bare literal, the string
  // would end at the NUL byte and be empty.
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"+&=/?#%*", "%2B%26%3D%2F%3F%23%25%2A"},
      {"\xE4\xB8\xAD", "%E4%B8%AD"},
      {std::string("\0\x7F", 2), "%00%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in), c.want);
  }
}

}  // namespace
}  // namespace kavel::modules::voice::providers::tmall::aligenie
