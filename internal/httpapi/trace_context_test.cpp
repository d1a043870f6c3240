/*
 * Pins down which trace headers are accepted, using tables of named cases. Each rejected
 * traceparent is built from the same good parts with one thing changed, so a failure points at a
 * single rule. The tracestate cases compare whole optionals, which keeps a refused list apart from
 * an empty one.
 */
#include "internal/httpapi/trace_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavel::httpapi {
namespace {

constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kParent = "00f067aa0ba902b7";

// Joins the parts without checking them, so that a case can pass a malformed part.
std::string Value(std::string version, std::string trace, std::string parent, std::string flags) {
  return version + "-" + trace + "-" + parent + "-" + flags;
}

// Some cases keep the length at 55 so that a later check has to refuse them: "white space"
// replaces the first character, giving the version " 0", and "wrong separator" changes only offset
// 2.
TEST(TraceParentTest, OnlyAWellFormedVersionZeroValueIsContinued) {
  const std::string zeros32(32, '0');
  const std::string zeros16(16, '0');
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  } cases[] = {
      {"sampled", Value("00", kTrace, kParent, "01"), true},
      {"not sampled", Value("00", kTrace, kParent, "00"), true},
      {"other flag bits", Value("00", kTrace, kParent, "ff"), true},
      {"empty", "", false},
      {"later version", Value("01", kTrace, kParent, "01"), false},
      {"forbidden version", Value("ff", kTrace, kParent, "01"), false},
      {"upper-case trace id", Value("00", "4BF92F3577B34DA6A3CE929D0E0E4736", kParent, "01"),
       false},
      {"upper-case flags", Value("00", kTrace, kParent, "0A"), false},
      {"non-hex digit", Value("00", "4bf92f3577b34da6a3ce929d0e0e473g", kParent, "01"), false},
      {"zero trace id", Value("00", zeros32, kParent, "01"), false},
      {"zero parent id", Value("00", kTrace, zeros16, "01"), false},
      {"short trace id", Value("00", std::string(kTrace).substr(1), kParent, "01"), false},
      {"trailing text", Value("00", kTrace, kParent, "01") + "-extra", false},
      {"white space", " " + Value("00", kTrace, kParent, "01").substr(1), false},
      {"wrong separator", "00_" + std::string(kTrace) + "-" + kParent + "-01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseTraceParent(c.value);
    // Fatal on a mismatch, so the remaining cases are then not run.
    ASSERT_EQ(got.has_value(), c.valid);
    if (got) {
      EXPECT_EQ(got->trace_id, kTrace);
      // The flags start at offset 53, after 2 + 1 + 32 + 1 + 16 + 1 characters.
      EXPECT_EQ(got->flags, c.value.substr(53));
    }
  }
}

// The span id passed here sits where the parser expects the parent id, so it has to meet the
// parent's rules: 16 lower-case hex digits, not all zero.
TEST(TraceParentTest, FormatsWhatParseReads) {
  const std::string value = FormatTraceParent(kTrace, "b7ad6b7169203331", "01");
  EXPECT_EQ(value, "00-4bf92f3577b34da6a3ce929d0e0e4736-b7ad6b7169203331-01");
  ASSERT_TRUE(ParseTraceParent(value).has_value());
}

// A trace state reaches our calls only as a valid list: anything else is not passed on at all.
TEST(TraceStateTest, PassesOnOnlyAValidList) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::optional<std::string> want;
  } cases[] = {
      {"one member", {"congo=t61rcWkgMzE"}, "congo=t61rcWkgMzE"},
      {"members and white space",
       {" rojo=00f067aa0ba902b7 ,\tcongo=t61rcWkgMzE"},
       "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"two headers join in order", {"rojo=1", "congo=2"}, "rojo=1,congo=2"},
      {"empty members skipped", {"rojo=1,,", ""}, "rojo=1"},
      {"tenant key", {"t@vendor=x", "a*b/c_d-e=y"}, "t@vendor=x,a*b/c_d-e=y"},
      {"upper-case key", {"Rojo=1"}, std::nullopt},
      {"no value", {"rojo="}, std::nullopt},
      {"no key", {"=1"}, std::nullopt},
      {"equals in the value", {"rojo=a=b"}, std::nullopt},
      {"control in the value", {"rojo=a\x01b"}, std::nullopt},
      {"line feed in the value", {"rojo=a\nb"}, std::nullopt},
      {"33 members",
       {[] {
         // Ten members of 5 bytes and 23 of 6, commas included, come to 188 bytes, far below 512,
         // so only the member count can refuse them. The trailing comma adds an empty member,
         // which is not counted.
         std::string v;
         for (int i = 0; i < 33; ++i) v += "k" + std::to_string(i) + "=v,";
         return v;
       }()},
       std::nullopt},
      {"over 512 bytes",
       {"a=" + std::string(255, 'x'), "b=" + std::string(255, 'y')},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted list without members would be an empty string and would not equal nullopt.
    EXPECT_EQ(JoinTraceState(c.values), c.want);
  }
}

}  // namespace
}  // namespace kavel::httpapi
