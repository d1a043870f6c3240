/*
 * Tests the ASCII helpers where mistakes are likely: bytes above 0x7F, characters that border the
 * letter and digit ranges, and empty or odd-length text. Character classes and the hexadecimal
 * round trip run over all 256 byte values, the rest over chosen cases.
 */
#include "internal/core/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavel::core::ascii {
namespace {

TEST(IsTokenChar, AcceptsExactlyTheTokenSetOfAllBytes) {
  const std::string_view kToken =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // An int counter can reach 256 and end the loop; an 8-bit one would wrap first.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(IsTokenChar(c), kToken.find(c) != std::string_view::npos) << b;
  }
  EXPECT_TRUE(IsToken("X-Request-ID"));
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("GET "));
  EXPECT_FALSE(IsToken("Na\xC3\xAFve"));
}

TEST(Fold, TouchesOnlyASCIILetters) {
  // Each pair differs by 0x20 like a letter and its other case, but only the first is one.
  EXPECT_EQ(ToLower("AZaz@[`{\xC0\xE0\xDF"), "azaz@[`{\xC0\xE0\xDF");
  // 0xFF stands here in place of 0xDF because upper-casing by subtracting 0x20 would change it.
  EXPECT_EQ(ToUpper("AZaz@[`{\xC0\xE0\xFF"), "AZAZ@[`{\xC0\xE0\xFF");
  EXPECT_EQ(ToLower('Q'), 'q');
  EXPECT_EQ(ToUpper('q'), 'Q');
}

TEST(EqualFold, Cases) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Content-Length", "content-LENGTH", true},
      {"chunked", "chunked ", false},
      {"chunke", "chunked", false},
      {"@", "`", false},  // 0x40 and 0x60 are no letter pair
      {"[", "{", false},
      {"\xC0", "\xE0", false},  // Latin-1 capitals are not ASCII
      {"\xC3\xA9", "\xC3\x89", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // Run in both directions, since a comparison bounded by only one length could pass one way for
    // "chunke" and "chunked".
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(Hex, EncodesEveryByteAndDecodesBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string lower = HexLower(all);
  const std::string upper = HexUpper(all);
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 6), "000102");
  // Each byte takes two digits, so offset 0x7F * 2 begins at byte 0x7F and the six digits cross
  // into 0x80, where a signed char turns negative.
  EXPECT_EQ(lower.substr(0x7F * 2, 6), "7f8081");
  EXPECT_EQ(lower.substr(510), "ff");
  EXPECT_EQ(upper.substr(0x7F * 2, 6), "7F8081");
  EXPECT_EQ(HexDecode(lower), all);
  EXPECT_EQ(HexDecode(upper), all);
}

TEST(HexDecode, Cases) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The explicit length 2 is needed because the literal begins with a null byte, at which the
  // plain constructor would stop.
  const std::vector<Case> cases = {
      {"", std::string()},         {"00ff", std::string("\x00\xff", 2)},
      {"aB", std::string("\xab")}, {"abc", std::nullopt},
      {"0g", std::nullopt},        {"g0", std::nullopt},
      {" 0", std::nullopt},        {"0x", std::nullopt},
      {":0", std::nullopt},  // ':' follows '9', '@' precedes 'A', '`' precedes 'a'
      {"@0", std::nullopt},        {"`0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(HexDecode(c.text), c.want);
  }
}

}  // namespace
}  // namespace kavel::core::ascii
