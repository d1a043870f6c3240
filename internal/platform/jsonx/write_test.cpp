/*
 * Pins down the JSON writers by comparing their output, byte for byte, with literal text. The
 * first tests call the append functions directly on strings, numbers and ready-made JSON,
 * prefilling the buffer where a refusal must leave it untouched. The later ones go through Marshal
 * and TryMarshal, using small records whose JsonFields tuple names the members, their order and
 * which are left out when empty. Several tests check one path against another instead of a
 * literal, such as compile-time against run-time quoting of names. No test depends on state left
 * by another.
 */
#include "internal/platform/jsonx/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/matchers.h"

namespace kavel::platform::jsonx {
namespace {

// Starts from an empty buffer, so the result is exactly what AppendQuoted added, both quotes
// included.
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

// Each piece at every offset of a plain run long enough to fill words on both sides, so
// a byte that needs care is found wherever it sits in an eight-byte word, and its
// neighbours in byte value are not mistaken for it.
TEST(AppendQuoted, FindsEveryEscapeAtEveryOffset) {
  using namespace std::string_literals;
  const struct {
    std::string piece;
    // Without the surrounding quotes, since the piece is placed in the middle of a longer string.
    std::string want;
  } pieces[] = {
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {"\x1f", R"(\u001f)"},
      {"\0"s, R"(\u0000)"},
      {"\u2028", R"(\u2028)"},
      {"\u2029", R"(\u2029)"},
      {"\xff", R"(\ufffd)"},
      {"\xe6\xb8", R"(\ufffd\ufffd)"},
      // Written as they are, some one bit away from a byte that is escaped.
      {" ", " "},
      {"!", "!"},
      {"#", "#"},
      {"$", "$"},
      {"'", "'"},
      {"=", "="},
      {"?", "?"},
      {"]", "]"},
      {"|", "|"},
      {"\x7f", "\x7f"},
      {"\u00e9", "\u00e9"},
      {"\u6e29", "\u6e29"},
      {"\u2027", "\u2027"},
      {"\U0001F600", "\U0001F600"},
  };
  for (const auto& p : pieces) {
    // The filler always adds up to 17 bytes, so a piece starts at every position of an eight-byte
    // word at least twice, and at 17 it ends the string with nothing after it.
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a');
      const std::string after(17 - at, 'z');
      SCOPED_TRACE(testing::Message() << "piece " << p.want << " at " << at);
      EXPECT_EQ(Quoted(before + p.piece + after), '"' + before + p.want + after + '"');
      // Doubling the piece puts two escapes side by side. With a one-byte piece at offset 7, the
      // first is the last byte of one word and the second the first byte of the next.
      EXPECT_EQ(Quoted(before + p.piece + p.piece + after),
                '"' + before + p.want + p.want + after + '"');
    }
  }
}

TEST(WrittenAsIs, TellsWhatAppendQuotedKeeps) {
  // As static assertions these also prove that the function can run at compile time; a wrong
  // answer stops the build.
  static_assert(WrittenAsIs("applianceId"));
  static_assert(WrittenAsIs("caf\u00e9 \u6e29"));
  static_assert(!WrittenAsIs("a<b"));
  static_assert(!WrittenAsIs("\xff"));
  static_assert(!WrittenAsIs("\u2028"));
  // The run-time half checks the definition itself: the answer must be true exactly when quoting
  // adds nothing but the two quotes. The empty string and DEL are kept, while the cut-off sequence
  // e2 80 is not.
  for (std::string_view s : {"", "plain", "tab\t", "q\"", "\u00e9", "\xe2\x80", "\x7f", "&"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(WrittenAsIs(s), Quoted(s) == '"' + std::string(s) + '"');
  }
}

TEST(AppendQuoted, AppendsToExistingText) {
  std::string out = "{\"msg\":";
  AppendQuoted(out, "a<b");
  EXPECT_EQ(out, R"({"msg":"a\u003cb")");
}

TEST(AppendNumber, ShortestRoundTripInGoForm) {
  // The rows sit on both sides of each limit: 1e20 and 1e-6 are still plain, 1e21 and 1e-7 take an
  // exponent, with a plus sign but no zero padding. Negative zero keeps its sign. 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so it has already become the even neighbour ending in
  // 2 before it is written.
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
    // The member type picks the float overload. Widened to double, 0.1f would need
    // 0.10000000149011612 to read back as the same value.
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
    // Prefilled so that a partial write before the refusal would show.
    std::string out = "x";
    EXPECT_FALSE(AppendNumber(out, d));
    EXPECT_EQ(out, "x");
  }
}

TEST(AppendCompact, DropsSpaceAndEscapesStrings) {
  std::string out;
  ASSERT_TRUE(AppendCompact(out, " { \"a<\" : [ 1 , \"\\u003c&\" , true ] ,\n\"b\":\"\u2028\" } "));
  EXPECT_EQ(out, R"({"a\u003c":[1,"\u003c\u0026",true],"b":"\u2028"})");
  // Covers input with no value at all, values cut short, a trailing comma, a missing member value
  // and two values in a row, which is one too many.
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
  // A record counts as present even when all its fields are zero, so kOmitEmpty does not remove
  // it: both expected texts below contain "inner".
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
  // A container is judged by its size, not its contents, so one zero element is enough to keep it.
  full.list = {0};
  full.map = {{"k", 0}};
  // For raw and num it is the text that must be empty. "null" and "0" are written, although an
  // empty RawMessage or Number comes out as the same text when the field is not marked kOmitEmpty.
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
  // Without kOmitEmpty every field appears: a missing optional is null, an empty vector is [], an
  // empty RawMessage is null and an empty Number is 0.
  EXPECT_EQ(
      Marshal(Plain{}),
      R"({"id":"","name":null,"tags":[],"maybe":null,"count":0,"big":0,"data":null,"num":0})");
  // An optional holding an empty vector gives [], not the null of a missing one. The integers are
  // at the limits of their types, the raw text loses its spaces, and 1.50 keeps its last zero
  // because a Number is written from its literal.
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
  // The order is that of unsigned bytes: Z is 0x5A, a is 0x61, z is 0x7A, and the first byte of
  // the accented letter is 0xC3, so it comes last.
  const std::map<std::string, int> m = {{"b", 2}, {"\u00e9", 4}, {"a", 1}, {"Z", 0}, {"z", 3}};
  EXPECT_EQ(Marshal(m), "{\"Z\":0,\"a\":1,\"b\":2,\"z\":3,\"\u00e9\":4}");
  // Members are listed out of order here, at both levels, and must still come out sorted.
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
  // Adding a name that is already there appends a second member and leaves the first in place.
  v.Add("z", "again");
  EXPECT_EQ(Marshal(v), R"({"z":1,"a":[],"z":"again"})");
  // With duplicates, the lookup returns the last one added.
  EXPECT_EQ(v.Find("z")->AsString(), "again");
}

// Names that must be escaped, one that is written as it is beyond ASCII, and fields that
// may be left out before others, so the separating commas depend on what is written.
struct OddNames {
  int first = 0;
  std::string lt;
  int plain = 0;
  std::string quote;
  bool broken = false;
  int last = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("first", &OddNames::first, kOmitEmpty),
                           Field("a<b&c>", &OddNames::lt), Field("caf\u00e9", &OddNames::plain),
                           Field("q\"\\", &OddNames::quote, kOmitEmpty),
                           Field("\xff\u2028", &OddNames::broken), Field("last", &OddNames::last));
  }
};

TEST(Marshal, RecordMemberNamesEscapedAsMapKeys) {
  // The same members through the map writer, whose names are quoted at run time.
  auto as_value = [](const OddNames& r) {
    Value v = Value::MakeObject();
    // The two conditions repeat by hand what kOmitEmpty does for "first" and "quote"; a change to
    // the fields of OddNames must be made here too, in the same order, since a Value keeps the
    // order of adding.
    if (r.first != 0) v.Add("first", r.first);
    v.Add("a<b&c>", r.lt);
    v.Add("caf\u00e9", r.plain);
    if (!r.quote.empty()) v.Add("q\"\\", r.quote);
    v.Add("\xff\u2028", r.broken);
    v.Add("last", r.last);
    return Marshal(v);
  };
  const OddNames empty{};
  EXPECT_EQ(Marshal(empty),
            "{\"a\\u003cb\\u0026c\\u003e\":\"\",\"caf\u00e9\":0,"
            "\"\\ufffd\\u2028\":false,\"last\":0}");
  EXPECT_EQ(Marshal(empty), as_value(empty));
  const OddNames full{.first = 1, .lt = "<", .plain = 2, .quote = "x", .broken = true, .last = 3};
  EXPECT_EQ(Marshal(full),
            "{\"first\":1,\"a\\u003cb\\u0026c\\u003e\":\"\\u003c\",\"caf\u00e9\":2,"
            "\"q\\\"\\\\\":\"x\",\"\\ufffd\\u2028\":true,\"last\":3}");
  EXPECT_EQ(Marshal(full), as_value(full));
  // Leaves out the first field but keeps the optional one in the middle, a mix that neither record
  // above has.
  const OddNames middle{.first = 0, .lt = "", .plain = 0, .quote = "y", .broken = false, .last = 0};
  EXPECT_EQ(Marshal(middle), as_value(middle));
}

struct AllOptional {
  std::optional<int> a;
  std::optional<int> b;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("a", &AllOptional::a, kOmitEmpty),
                           Field("b", &AllOptional::b, kOmitEmpty));
  }
};

TEST(Marshal, CommasWhenLeadingFieldsAreLeftOut) {
  EXPECT_EQ(Marshal(AllOptional{}), "{}");
  EXPECT_EQ(Marshal(AllOptional{.a = 1, .b = {}}), R"({"a":1})");
  // The comma must depend on whether a member has been written, not on the field's position: "b"
  // is second in the tuple but first in the output.
  EXPECT_EQ(Marshal(AllOptional{.a = {}, .b = 2}), R"({"b":2})");
  EXPECT_EQ(Marshal(AllOptional{.a = 1, .b = 2}), R"({"a":1,"b":2})");
  // An empty record still counts as a list item, so the comma after it stays.
  EXPECT_EQ(Marshal(std::vector<AllOptional>{{}, {.a = {}, .b = 2}}), R"([{},{"b":2}])");
}

// Room is made for a list from the size of its first item; an outsized first item must
// not make the writer ask for that size once per item.
TEST(Marshal, ListWithOneLargeItemStaysSmall) {
  std::vector<std::string> list(50000);
  list[0] = std::string(1 << 16, 'x');
  const std::string out = Marshal(list);
  // The opening bracket, 65536 letters with two quotes, 49999 items of three bytes each (a comma
  // and two quotes) and the closing bracket: 215537 bytes.
  ASSERT_EQ(out.size(), 1 + (std::size_t{1} << 16) + 2 + 49999 * 3 + 1);
  EXPECT_EQ(out.substr(out.size() - 7), R"(,"",""])");
  // Reserving the first item's 65538 bytes for each of the 50000 items would come to over 3 GB;
  // the limit of 8 MiB leaves room for ordinary growth.
  EXPECT_LT(out.capacity(), std::size_t{8} << 20);
}

TEST(TryMarshal, ReportsWhatJsonCannotCarry) {
  struct Case {
    const char* name;
    core::Result<std::string> got;
  };
  const double nan = std::nan("");
  // The failures sit at different depths: the infinity is the second item of a list, so the error
  // has to travel up from an element after output has begun.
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
    EXPECT_THAT(c.got.error(), testsupport::IsError(ErrUnsupportedValue));
  }
  // Marshal returns a plain string and cannot report an error, so null takes the place of the
  // value that failed and the rest of the list is kept.
  EXPECT_EQ(Marshal(std::vector<double>{1, HUGE_VAL}), "[1,null]");
  EXPECT_EQ(Marshal(RawMessage{"{\"a\":"}), "null");
  auto ok = TryMarshal(Plain{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, Marshal(Plain{}));
}

}  // namespace
}  // namespace kavel::platform::jsonx
