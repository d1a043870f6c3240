/*
 * Decodes percent-escapes and splits form text into pairs. One broken escape fails the whole
 * input, so callers never see a partial result.
 */
#include "internal/testsupport/fake_form.h"

#include "internal/core/ascii.h"

namespace kavel::testsupport {

std::optional<std::string> PercentDecode(std::string_view s, bool plus) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must be present: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = core::ascii::HexDigitValue(s[i + 1]);
      const int lo = core::ascii::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<FormPairs> ParseFormPairs(std::string_view text, bool keep_empty) {
  FormPairs pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() && !keep_empty) continue;
    // Splitting comes before decoding, so an escaped "&" or "=" stays data. Only the first "="
    // separates: "a=b=c" gives "a" and "b=c".
    const std::size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq));
    auto value =
        PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

}  // namespace kavel::testsupport
