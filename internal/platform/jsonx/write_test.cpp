#include "internal/platform/jsonx/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::platform::jsonx {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(AppendQuoted, EscapesAsGoDoes) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nfeed\rtab\t", R"("line\nfeed\rtab\t")"},
      {"\b\f\x01\x1f"s + '\0', R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"caf\u00e9 \u6e29\U0001F600", "\"caf\u00e9 \u6e29\U0001F600\""},
      // Every byte that is not part of valid UTF-8 becomes its own U+FFFD.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff\xc3\xa9", "\"\\ufffd\u00e9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

TEST(AppendQuoted, AppendsToExistingText) {
  std::string out = "{\"msg\":";
  AppendQuoted(out, "a<b");
  EXPECT_EQ(out, R"({"msg":"a\u003cb")");
}

TEST(AppendNumber, ShortestRoundTripInGoForm) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.5, "0.5"},
      {26, "26"},
      {25.5, "25.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {1234.5678, "1234.5678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendNumber(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendNumber, FloatUsesItsOwnShortestForm) {
  const struct {
    float in;
    const char* want;
  } cases[] = {{0.1f, "0.1"}, {16777216.0f, "16777216"}, {1e21f, "1e+21"}, {1e-7f, "1e-7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendNumber(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendNumber, RefusesNaNAndInfinities) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendNumber(out, d));
    EXPECT_EQ(out, "x");
  }
}

TEST(AppendCompact, DropsSpaceAndEscapesStrings) {
  std::string out;
  ASSERT_TRUE(AppendCompact(out, " { \"a<\" : [ 1 , \"\\u003c&\" , true ] ,\n\"b\":\"\u2028\" } "));
  EXPECT_EQ(out, R"({"a\u003c":[1,"\u003c\u0026",true],"b":"\u2028"})");
  for (std::string_view bad : {"", " ", "{", "[1,]", "1 2", "{\"a\":}", "nul"}) {
    SCOPED_TRACE(bad);
    std::string o = "keep";
    EXPECT_FALSE(AppendCompact(o, bad));
    EXPECT_EQ(o, "keep");
  }
}

struct Inner {
  int n = 0;
  static constexpr auto JsonFields() { return std::make_tuple(Field("n", &Inner::n)); }
};

// Every kind that omit-empty knows, once empty and once not.
struct Omitting {
  std::string s;
  bool b = false;
  int i = 0;
  double d = 0;
  std::optional<std::string> opt;
  std::vector<int> list;
  std::map<std::string, int> map;
  RawMessage raw;
  Number num;
  Value value;
  Inner inner;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("s", &Omitting::s, kOmitEmpty), Field("b", &Omitting::b, kOmitEmpty),
        Field("i", &Omitting::i, kOmitEmpty), Field("d", &Omitting::d, kOmitEmpty),
        Field("opt", &Omitting::opt, kOmitEmpty), Field("list", &Omitting::list, kOmitEmpty),
        Field("map", &Omitting::map, kOmitEmpty), Field("raw", &Omitting::raw, kOmitEmpty),
        Field("num", &Omitting::num, kOmitEmpty), Field("value", &Omitting::value, kOmitEmpty),
        Field("inner", &Omitting::inner, kOmitEmpty));
  }
};

TEST(Marshal, OmitEmptyFollowsGo) {
  EXPECT_EQ(Marshal(Omitting{}), R"({"inner":{"n":0}})");
  Omitting full;
  full.s = "x";
  full.b = true;
  full.i = -1;
  full.d = 0.25;
  full.opt = "";  // present, even though its text is empty
  full.list = {0};
  full.map = {{"k", 0}};
  full.raw.text = "null";
  full.num.literal = "0";
  full.value = Value(false);
  EXPECT_EQ(Marshal(full), R"({"s":"x","b":true,"i":-1,"d":0.25,"opt":"","list":[0],"map":{"k":0},)"
                           R"("raw":null,"num":0,"value":false,"inner":{"n":0}})");
}

struct Plain {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  std::optional<std::vector<int>> maybe;
  uint32_t count = 0;
  int64_t big = 0;
  RawMessage data;
  Number num;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Plain::id), Field("name", &Plain::name),
                           Field("tags", &Plain::tags), Field("maybe", &Plain::maybe),
                           Field("count", &Plain::count), Field("big", &Plain::big),
                           Field("data", &Plain::data), Field("num", &Plain::num));
  }
};

TEST(Marshal, RecordsInFieldOrderWithZeroValues) {
  EXPECT_EQ(
      Marshal(Plain{}),
      R"({"id":"","name":null,"tags":[],"maybe":null,"count":0,"big":0,"data":null,"num":0})");
  Plain p{.id = "d<1>",
          .name = "lamp",
          .tags = {"a", "b"},
          .maybe = std::vector<int>{},
          .count = 4294967295u,
          .big = INT64_MIN,
          .data = {" { \"x\" : [ 1 ] } "},
          .num = {"1.50"}};
  EXPECT_EQ(Marshal(p), R"({"id":"d\u003c1\u003e","name":"lamp","tags":["a","b"],"maybe":[],)"
                        R"("count":4294967295,"big":-9223372036854775808,"data":{"x":[1]},)"
                        R"("num":1.50})");
}

TEST(Marshal, MapsInByteOrderOfKeys) {
  const std::map<std::string, int> m = {{"b", 2}, {"\u00e9", 4}, {"a", 1}, {"Z", 0}, {"z", 3}};
  EXPECT_EQ(Marshal(m), "{\"Z\":0,\"a\":1,\"b\":2,\"z\":3,\"\u00e9\":4}");
  const Object answer = {{"status", "ok"},
                         {"service", "kavel-api"},
                         {"enabled_modules", 2},
                         {"nested", Object{{"y", nullptr}, {"x", Value::Array{1, 2.5, "s"}}}}};
  EXPECT_EQ(Marshal(answer), R"({"enabled_modules":2,"nested":{"x":[1,2.5,"s"],"y":null},)"
                             R"("service":"kavel-api","status":"ok"})");
}

TEST(Marshal, ValueKeepsMemberOrderAndDuplicates) {
  Value v;
  v.Add("z", 1);
  v.Add("a", Value::MakeArray());
  v.Add("z", "again");
  EXPECT_EQ(Marshal(v), R"({"z":1,"a":[],"z":"again"})");
  EXPECT_EQ(v.Find("z")->AsString(), "again");
}

TEST(TryMarshal, ReportsWhatJsonCannotCarry) {
  struct Case {
    const char* name;
    core::Result<std::string> got;
  };
  const double nan = std::nan("");
  Case cases[] = {
      {"nan", TryMarshal(nan)},
      {"inf in list", TryMarshal(std::vector<double>{1, HUGE_VAL})},
      {"bad number", TryMarshal(Number{"1."})},
      {"bad raw", TryMarshal(RawMessage{"{\"a\":"})},
      {"nan value", TryMarshal(Value(nan))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_TRUE(core::Is(c.got.error(), ErrUnsupportedValue));
  }
  EXPECT_EQ(Marshal(std::vector<double>{1, HUGE_VAL}), "[1,null]");
  EXPECT_EQ(Marshal(RawMessage{"{\"a\":"}), "null");
  auto ok = TryMarshal(Plain{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, Marshal(Plain{}));
}

}  // namespace
}  // namespace kavel::platform::jsonx
