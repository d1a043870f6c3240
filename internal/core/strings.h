#pragma once

#include <string_view>

namespace kavel::core {

// Unicode white space as Go's unicode.IsSpace has it.
bool IsSpace(char32_t c);

// `text` without leading and trailing Unicode white space, as Go's strings.TrimSpace: only
// well-formed UTF-8 encodings of space count, other bytes are text.
std::string_view TrimSpace(std::string_view text);

// Well-formed UTF-8 throughout: shortest forms only, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view text);

}  // namespace kavel::core
