/*
 * Rebuilds the text a request claims to have signed and compares its MD5 digest with the request's
 * token. The cheap checks come first, then the fields are joined in a fixed order, and digest and
 * token are compared as decoded bytes.
 */
#include <charconv>
#include <string>

#include "internal/core/ascii.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/platform/crypto/crypto.h"

namespace kavel::modules::voice::protocol {
namespace {

// A field of the signed text: a "|" inside one would let two different requests sign the
// same text.
bool SignableField(std::string_view field) {
  // The length 4 is needed: without it the set would end at the NUL and lose CR and LF.
  return !field.empty() &&
         field.find_first_of(std::string_view("|\0\r\n", 4)) == std::string_view::npos;
}

}  // namespace

bool VerifyAliBase(std::string_view app_name, std::string_view app_key, const AliBase& base) {
  if (app_name.empty() || app_key.empty() || base.AppName != app_name) return false;
  if (base.AuthType != "MD5" || base.RequestTime <= 0) return false;

  // A 64-bit integer takes at most 20 characters. std::to_chars writes no terminator, so the
  // view's length comes from written.ptr.
  char time_digits[24];
  const auto written =
      std::to_chars(std::begin(time_digits), std::end(time_digits), base.RequestTime);
  const std::string_view request_time(time_digits,
                                      static_cast<std::size_t>(written.ptr - time_digits));
  const std::string_view fields[] = {base.AppName, base.HotelID, base.RequestID, request_time,
                                     base.RoomNo};
  std::string signed_text;
  for (const std::string_view field : fields) {
    if (!SignableField(field)) return false;
    // Fields are non-empty here, so an empty text means the first field.
    if (!signed_text.empty()) signed_text.push_back('|');
    signed_text.append(field);
  }
  signed_text.append(app_key);

  const auto token = core::ascii::HexDecode(base.Token);
  if (!token || token->size() != platform::crypto::kMD5Size) return false;
  const auto digest = core::ascii::HexDecode(platform::crypto::MD5Hex(signed_text));
  return digest && platform::crypto::ConstantTimeEqual(*digest, *token);
}

}  // namespace kavel::modules::voice::protocol
