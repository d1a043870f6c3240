#include "internal/core/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavel::core {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},            // no-break and ideographic space
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\xA8", ""},  // NEL, ogham, line separator
      {"\xE2\x81\x9Fx\xE2\x80\xAF", "x"},        // medium mathematical, narrow no-break
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},        // nor is the byte-order mark
      {"\x1C\x1D", "\x1C\x1D"},                  // nor the information separators
      {"\x85", "\x85"},                          // a lone continuation byte
      {"x\xC2", "x\xC2"},                        // a truncated sequence
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
}

TEST(IsSpace, MatchesTheTrimmedSet) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'x', U'\u200B', U'\uFEFF', U'\u001C', U'\u180E', U'\0'}) {
    EXPECT_FALSE(IsSpace(c)) << static_cast<unsigned>(c);
  }
}

TEST(ValidUTF8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII", true},
      {std::string("nul\0inside", 10), true},
      {"\xC2\x80\xDF\xBF", true},                  // 2-byte ends
      {"\xE0\xA0\x80\xEF\xBF\xBF", true},          // 3-byte ends
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},  // 4-byte ends
      {"\xE6\x88\xBF\xE9\x97\xB4 101", true},      // "room" in Chinese
      {"\x80", false},                             // lone continuation byte
      {"\xC0\xAF", false},                         // overlong "/"
      {"\xC1\xBF", false},                         // overlong
      {"\xE0\x9F\xBF", false},                     // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", false},                 // overlong 4-byte
      {"\xED\xA0\x80", false},                     // surrogate
      {"\xF4\x90\x80\x80", false},                 // past U+10FFFF
      {"\xF5\x80\x80\x80", false},                 // invalid lead
      {"\xFF", false},
      {"x\xE6\x88", false},  // truncated at the end
      {"\xE6\x88x", false},  // truncated in the middle
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(ValidUTF8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace kavel::core
