#pragma once

// Decoding of what clients send the fakes: percent-escapes, and the name-value pairs of a
// form body or a raw query.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavel::testsupport {

// Percent-decoding; with `plus` a "+" is a space, as in forms and queries. nullopt for a
// broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus = true);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The decoded pairs of "a=1&b=2" in order; a pair without "=" has an empty value. Empty
// pairs ("a=1&&b=2") are passed over, or with `keep_empty` kept as an empty name and value.
// nullopt for a broken escape.
std::optional<FormPairs> ParseFormPairs(std::string_view text, bool keep_empty = false);

}  // namespace kavel::testsupport
