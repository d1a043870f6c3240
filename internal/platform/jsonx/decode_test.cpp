/*
 * Pins down which documents the strict and the lenient reader accept and what ends up in the
 * targets. Many tests walk a table and decode each case into a fresh target, with SCOPED_TRACE
 * naming the case that fails. The strict tests go from syntax, size, depth and duplicate names to
 * the mapping onto records, and two of them decode one input into different targets, because
 * skipped and decoded values are checked along different paths. The rest cover Unmarshal, the
 * token reader, a round trip through Marshal, and types with their own hooks.
 */
#include "internal/platform/jsonx/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::platform::jsonx {
namespace {

using RawMap = std::map<std::string, RawMessage>;

// Nest(2, "1") gives {"a":[[1]]}. The outer object is a level too, so the text is arrays + 1
// containers deep.
std::string Nest(int arrays, std::string_view innermost) {
  std::string s = "{\"a\":";
  s.append(static_cast<std::size_t>(arrays), '[');
  s.append(innermost);
  s.append(static_cast<std::size_t>(arrays), ']');
  return s + "}";
}

// NestObjects(2, "\"b\":1") gives {"a":{"a":{"b":1}}}, which is objects + 1 containers deep. The
// innermost text must be whole members or empty, since it lands directly between braces.
std::string NestObjects(int objects, std::string_view innermost) {
  std::string s = "{";
  for (int i = 0; i < objects; ++i) s += "\"a\":{";
  s.append(innermost);
  s.append(static_cast<std::size_t>(objects), '}');
  return s + "}";
}

// RawMap stores members as source text, so errors inside a value must be caught while it is
// skipped, without help from a typed decoder. The same choice lets a lone surrogate escape and
// 1e400 pass: both are well-formed JSON, and nothing here converts them.
TEST(DecodeBounded, AdmitsOnlyOneWellFormedObject) {
  const struct {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"empty object", "{}", true},
      {"white space around", " \t\r\n{\"a\":1}\n\n", true},
      {"empty input", "", false},
      {"only white space", " \n ", false},
      {"top-level array", "[]", false},
      {"top-level null", "null", false},
      {"top-level string", "\"{}\"", false},
      {"top-level number", "1", false},
      {"two objects", "{}{}", false},
      {"two objects spaced", "{} {}", false},
      {"trailing text", "{} x", false},
      {"trailing bracket", "{}]", false},
      {"unterminated", "{\"a\":1", false},
      {"trailing comma", "{\"a\":1,}", false},
      {"trailing comma in array", "{\"a\":[1,]}", false},
      {"missing colon", "{\"a\" 1}", false},
      {"missing value", "{\"a\"}", false},
      {"missing comma", "{\"a\":[1 2]}", false},
      {"lone comma", "{,}", false},
      {"single quotes", "{'a':1}", false},
      {"bare name", "{a:1}", false},
      {"leading zero", "{\"a\":01}", false},
      {"bare point", "{\"a\":1.}", false},
      {"no integer part", "{\"a\":.5}", false},
      {"lone minus", "{\"a\":-}", false},
      {"plus sign", "{\"a\":+1}", false},
      {"NaN", "{\"a\":NaN}", false},
      {"short literal", "{\"a\":tru}", false},
      {"raw tab in string", "{\"a\":\"\t\"}", false},
      {"unknown escape", "{\"a\":\"\\x\"}", false},
      {"short unicode escape", "{\"a\":\"\\u12\"}", false},
      {"unterminated string", "{\"a\":\"x}", false},
      {"comment", "{} // c", false},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", false},
      {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}", false},
      {"UTF-8 surrogate", "{\"a\":\"\xed\xa0\x80\"}", false},
      {"invalid UTF-8 in a name", "{\"\xfe\":1}", false},
      {"byte order mark", "\xef\xbb\xbf{}", false},
      // Trimmed as white space for the "{" check, but JSON itself does not allow it.
      {"no-break space before", "\xc2\xa0{}", false},
      {"lone surrogate escape", "{\"a\":\"\\ud800\"}", true},
      {"number beyond double", "{\"a\":1e400,\"b\":123456789012345678901234567890}", true},
      {"non-ASCII text", "{\"caf\u00e9\":\"\u6e29\U0001F600\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawMap m;
    const core::Error err = DecodeBounded(c.in, m, 1024);
    if (c.ok) {
      EXPECT_TRUE(err.ok());
    } else {
      // Syntax, encoding and shape failures share this one error, so the case name in the trace is
      // what tells them apart.
      EXPECT_EQ(err, ErrInvalidJSON);
    }
  }
}

// White space counts towards the size: the nine-byte document plus a space no longer fits a limit
// of nine. The frame {"k":""} takes 8 bytes, so kMaxBoundedLimit - 8 characters inside it make
// exactly 1048576 bytes and one more goes over. The limit is checked as well: 1048577 is refused
// even for nine bytes of input.
TEST(DecodeBounded, SizeLimit) {
  const std::string doc = R"({"k":"v"})";  // 9 bytes
  const struct {
    const char* name;
    std::string in;
    std::size_t limit;
    bool ok;
  } cases[] = {
      {"exactly the limit", doc, doc.size(), true},
      {"one byte over", doc + " ", doc.size(), false},
      {"limit 0", doc, 0, false},
      {"limit above 1 MiB", doc, kMaxBoundedLimit + 1, false},
      {"limit of 1 MiB", doc, kMaxBoundedLimit, true},
      {"1 MiB document", "{\"k\":\"" + std::string(kMaxBoundedLimit - 8, 'x') + "\"}",
       kMaxBoundedLimit, true},
      {"1 MiB and a byte", "{\"k\":\"" + std::string(kMaxBoundedLimit - 7, 'x') + "\"}",
       kMaxBoundedLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawMap m;
    EXPECT_EQ(DecodeBounded(c.in, m, c.limit).ok(), c.ok);
  }
}

// The outer object is level 1, so 63 arrays put the number in a container at level 64, the deepest
// that may hold an item. A container at level 65 may open but must be empty, which is why 64
// arrays pass with nothing inside and fail around a number. With 65 arrays the innermost would be
// level 66, and that fails even when empty.
TEST(DecodeBounded, NestingDepth) {
  const struct {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"63 arrays around a number", Nest(63, "1"), true},
      {"64 arrays around a number", Nest(64, "1"), false},
      {"64 arrays, innermost empty", Nest(64, ""), true},
      {"65 arrays, innermost empty", Nest(65, ""), false},
      {"63 objects around a member", NestObjects(63, "\"b\":1"), true},
      {"64 objects around a member", NestObjects(64, "\"b\":1"), false},
      {"64 objects, innermost empty", NestObjects(64, ""), true},
      {"many siblings stay shallow",
       "{\"a\":[" + std::string(2000, '[') + std::string(2000, ']') + "]}", false},
      {"a deep attack", Nest(100000, "1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawMap raw;
    std::map<std::string, Value> values;
    // The two targets reach the same bound by different routes: RawMessage leaves the nesting to
    // SkipValue, while Value recurses through DecodeValue with its Enter and MayHoldItem checks.
    EXPECT_EQ(DecodeBounded(c.in, raw, kMaxBoundedLimit).ok(), c.ok);
    EXPECT_EQ(DecodeBounded(c.in, values, kMaxBoundedLimit).ok(), c.ok);
  }
}

// Names are compared within one object, after unescaping and lower-casing, so an escaped N still
// clashes with a plain n. RawMap keys are case-sensitive and would hold "Name" and "name" side by
// side; the refusal therefore has to come from the strict pass and not from the target.
TEST(DecodeBounded, DuplicateNamesAfterLowerCasing) {
  const struct {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"same name twice", R"({"a":1,"a":2})", false},
      {"differ in case", R"({"Name":1,"name":2})", false},
      {"differ in case, nested", R"({"a":{"X":1,"x":2}})", false},
      {"inside an array element", R"({"a":[{"k":1,"K":2}]})", false},
      {"same name in different objects", R"({"a":{"x":1},"b":{"x":2},"x":3})", true},
      {"same name in sibling elements", R"({"a":[{"k":1},{"k":2}]})", true},
      {"escaped spelling", R"({"\u004eame":1,"name":2})", false},
      {"Kelvin sign lower-cases to k", "{\"\u212a\":1,\"k\":2}", false},
      {"dotted I lower-cases to i", "{\"\u0130\":1,\"i\":2}", false},
      {"title-case digraph", "{\"\u01c5\":1,\"\u01c6\":2}", false},
      {"capital sharp s", "{\"\u1e9e\":1,\"\u00df\":2}", false},
      {"Greek capital sigma", "{\"\u03a3\":1,\"\u03c3\":2}", false},
      // Lower-casing, not case folding: these stay apart.
      {"long s is already lower case", "{\"\u017f\":1,\"s\":2}", true},
      {"final sigma", "{\"\u03c2\":1,\"\u03c3\":2}", true},
      {"many members, then a clash",
       [] {
         // M7 lower-cases to m7, the eighth member, with 32 others in between, so a clash must be
         // found however far back the first name lies.
         std::string s = "{";
         for (int i = 0; i < 40; ++i) s += "\"m" + std::to_string(i) + "\":0,";
         return s + "\"M7\":1}";
       }(),
       false},
      {"many distinct members",
       [] {
         // The same forty members followed by a name that matches none of them: a long object
         // alone must not be refused.
         std::string s = "{";
         for (int i = 0; i < 40; ++i) s += "\"m" + std::to_string(i) + "\":0,";
         return s + "\"end\":1}";
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawMap m;
    EXPECT_EQ(DecodeBounded(c.in, m, 4096).ok(), c.ok);
  }
}

// Admission happens while decoding: whatever the strict pass alone refuses, decoding
// refuses too, through records, lists, maps, Values and skipped raw values alike.
struct Leaf {
  std::string k;
  std::map<std::string, Value> more;

  static constexpr auto JsonFields() {
    return std::make_tuple(Field("k", &Leaf::k), Field("more", &Leaf::more));
  }
};

// Each member sends its value down another path: a vector of records, a nested record holding a
// map, the recursive Value decoder, and a skip that keeps raw text. The table hides a clash behind
// each of them.
struct Tree {
  std::vector<Leaf> items;
  Leaf one;
  Value any;
  RawMessage raw;

  static constexpr auto JsonFields() {
    return std::make_tuple(Field("items", &Tree::items), Field("one", &Tree::one),
                           Field("any", &Tree::any), Field("raw", &Tree::raw));
  }
};

// Names of an outer object must survive the reading of an inner one: "One" clashes with "one"
// although an object with its own "one" came between them. For depth, the member "any" and the
// object made by Nest add two levels, so 62 arrays reach level 64 and may hold a number, while 63
// may not.
TEST(DecodeBounded, RefusesWhatTheStrictPassRefuses) {
  const struct {
    const char* name;
    std::string in;
    bool admitted;
  } cases[] = {
      {"distinct names everywhere",
       R"({"items":[{"k":"a","more":{"x":1,"y":[{"z":1}]}}],"one":{"k":"b"},"any":{"a":[{"b":1}]},"raw":{"q":1}})",
       true},
      {"record member twice", R"({"one":{},"ONE":{}})", false},
      {"in a list of records", R"({"items":[{"k":"a"},{"k":"a","K":"b"}]})", false},
      {"in a map", R"({"one":{"more":{"x":1,"X":2}}})", false},
      {"escaped, in a map", R"({"one":{"more":{"x":1,"x":2}}})", false},
      {"deep in a Value", R"({"any":{"a":[{"b":1,"B":2}]}})", false},
      {"in a Value inside a map", R"({"one":{"more":{"m":{"c":1,"c":2}}}})", false},
      {"in a skipped raw value", R"({"raw":{"a":[{"q":1,"q":2}]}})", false},
      {"same name, sibling objects", R"({"any":[{"b":1},{"b":2}],"raw":[{"q":1},{"q":2}]})", true},
      {"outer name again after a nested one", R"({"one":{"k":"a"},"any":{"one":1},"One":2})",
       false},
      {"a Value 64 deep", "{\"any\":" + Nest(62, "1") + "}", true},
      {"a Value too deep", "{\"any\":" + Nest(63, "1") + "}", false},
      {"a Value too deep, innermost empty", "{\"any\":" + Nest(64, "") + "}", false},
      {"a raw value too deep", "{\"raw\":" + NestObjects(63, "\"b\":1") + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The walk on its own is the yardstick. If it disagrees with the table the test stops here, as
    // the comparisons below would prove nothing.
    ASSERT_EQ(detail::AdmitBounded(c.in, kMaxBoundedLimit), c.admitted);
    Tree tree;
    std::map<std::string, Value> values;
    RawMap raw;
    // The admitted inputs use just the declared members of Tree, with fitting types, so a failure
    // on them cannot come from an unknown member or a mismatch.
    EXPECT_EQ(DecodeBounded(c.in, tree, kMaxBoundedLimit).ok(), c.admitted);
    EXPECT_EQ(DecodeBounded(c.in, values, kMaxBoundedLimit).ok(), c.admitted);
    EXPECT_EQ(DecodeBounded(c.in, raw, kMaxBoundedLimit).ok(), c.admitted);
  }
}

struct Attr {
  std::string mode;
  int level = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("mode", &Attr::mode), Field("level", &Attr::level));
  }
};

// Puts the built-in targets side by side. The integer members differ in width and sign, so the
// range handed to DecodeSigned or DecodeUnsigned can be probed at its ends. attr and maybe hold
// the same record without and with optional, because null leaves the first unchanged but resets
// the second.
struct Device {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  int64_t count = 0;
  int32_t small = 0;
  // The JSON name is "unsigned", a C++ keyword that could not name the member.
  uint32_t unsigned_count = 0;
  double level = 0;
  float ratio = 0;
  bool on = false;
  RawMessage data;
  Number value;
  Attr attr;
  std::optional<Attr> maybe;
  std::map<std::string, RawMessage> extra;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("id", &Device::id), Field("name", &Device::name), Field("tags", &Device::tags),
        Field("count", &Device::count), Field("small", &Device::small),
        Field("unsigned", &Device::unsigned_count), Field("level", &Device::level),
        Field("ratio", &Device::ratio), Field("on", &Device::on), Field("data", &Device::data),
        Field("value", &Device::value), Field("attr", &Device::attr),
        Field("maybe", &Device::maybe), Field("extra", &Device::extra));
  }
};

// Places the device one level down, so the record rules are tested on a nested record and not just
// on the top object.
struct Envelope {
  Device data;
  static constexpr auto JsonFields() { return std::make_tuple(Field("data", &Envelope::data)); }
};

// Unknown members are refused in records at any depth, but maps and raw values take any name.
// Integers go by spelling, not by value: 1.0 and 1e2 are refused although both are whole numbers,
// and -0 is refused for an unsigned target but fine for a signed one. Range is checked per type,
// so 3.5e38 fails as a float though a double could hold it, while 1e-400 underflows to zero and
// passes.
TEST(DecodeBounded, MappingRules) {
  const struct {
    const char* name;
    std::string data;  // the member "data" of the envelope
    bool ok;
  } cases[] = {
      {"all members",
       R"({"id":"d1","name":"Lamp","tags":["a"],"count":-9007199254740993,)"
       R"("small":-2147483648,"unsigned":4294967295,"level":1e308,"ratio":0.5,)"
       R"("on":true,"data":[1],"value":1e999,"attr":{"mode":"m","level":3},)"
       R"("maybe":null,"extra":{"Any":1,"any thing":{"x":[]}}})",
       true},
      {"unknown member", R"({"id":"d1","colour":"red"})", false},
      {"unknown member two levels deep", R"({"attr":{"mode":"m","hue":1}})", false},
      {"unknown member in an optional record", R"({"maybe":{"hue":1}})", false},
      {"unknown members inside a map are fine", R"({"extra":{"hue":1,"x":{"y":2}}})", true},
      {"inside a raw value anything goes", R"({"data":{"whatever":[{"x":1}]}})", true},
      {"name matched without case", R"({"ID":"d1","Attr":{"MODE":"m"}})", true},
      {"string for a number", R"({"count":"1"})", false},
      {"number for a string", R"({"id":1})", false},
      {"number for a flag", R"({"on":1})", false},
      {"string for a flag", R"({"on":"true"})", false},
      {"object for a list", R"({"tags":{}})", false},
      {"number in a list of strings", R"({"tags":["a",1]})", false},
      {"string for a record", R"({"attr":"x"})", false},
      {"array for a map", R"({"extra":[]})", false},
      {"string for a Number", R"({"value":"1"})", false},
      {"fraction for an integer", R"({"count":1.5})", false},
      {"zero fraction for an integer", R"({"count":1.0})", false},
      {"exponent for an integer", R"({"count":1e2})", false},
      {"int64 overflow", R"({"count":9223372036854775808})", false},
      {"int64 minimum", R"({"count":-9223372036854775808})", true},
      {"int32 overflow", R"({"small":2147483648})", false},
      {"uint32 overflow", R"({"unsigned":4294967296})", false},
      {"negative unsigned", R"({"unsigned":-1})", false},
      {"minus zero unsigned", R"({"unsigned":-0})", false},
      {"minus zero signed", R"({"count":-0})", true},
      {"double overflow", R"({"level":1e309})", false},
      {"negative double overflow", R"({"level":-1.8e308})", false},
      {"double underflow reads as zero", R"({"level":1e-400})", true},
      {"float overflow", R"({"ratio":3.5e38})", false},
      {"huge literal into Number", R"({"value":123456789012345678901234567890e400})", true},
      {"null everywhere",
       R"({"id":null,"name":null,"tags":null,"count":null,"level":null,)"
       R"("on":null,"data":null,"value":null,"attr":null,"extra":null})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e;
    const core::Error err = DecodeBounded("{\"data\":" + c.data + "}", e, 65536);
    if (c.ok) {
      EXPECT_TRUE(err.ok());
    } else {
      EXPECT_EQ(err, ErrInvalidJSON);
    }
  }
}

// Reads back what the mapping stored, member by member. "NAME" is spelled in upper case on
// purpose, so that name is filled through the folded match.
TEST(DecodeBounded, DecodedValues) {
  Envelope e;
  ASSERT_TRUE(DecodeBounded(R"({"data":{"id":"d\u00e91","NAME":"Lamp","tags":["a","b"],)"
                            R"("count":-12,"small":7,"unsigned":4294967295,"level":25.5,)"
                            R"("ratio":0.25,"on":true,"data": { "k" : [ 1, 2 ] } ,)"
                            R"("value":-1.50e+3,"attr":{"mode":"cool","level":3},)"
                            R"("maybe":{"mode":"m"},"extra":{"x":null,"y":"\u003c"}}})",
                            e, 65536)
                  .ok());
  const Device& d = e.data;
  // The input is a raw literal, so the decoder sees the six-character escape; the expected string
  // holds the character itself, followed by the digit 1.
  EXPECT_EQ(d.id, "d\u00e91");
  EXPECT_EQ(d.name, "Lamp");
  EXPECT_EQ(d.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.count, -12);
  EXPECT_EQ(d.small, 7);
  EXPECT_EQ(d.unsigned_count, 4294967295u);
  // 25.5 and 0.25 are exact in binary, so comparing with == does not depend on rounding.
  EXPECT_EQ(d.level, 25.5);
  EXPECT_EQ(d.ratio, 0.25f);
  EXPECT_TRUE(d.on);
  EXPECT_EQ(d.data.text, "{ \"k\" : [ 1, 2 ] }");  // exact source text
  EXPECT_EQ(d.value.literal, "-1.50e+3");
  EXPECT_EQ(d.value.Float(), -1500.0);
  // The literal equals -1500, yet it is written with a fraction and an exponent, so it does not
  // count as an integer.
  EXPECT_EQ(d.value.Int(), std::nullopt);
  EXPECT_EQ(d.attr.mode, "cool");
  EXPECT_EQ(d.attr.level, 3);
  ASSERT_TRUE(d.maybe.has_value());
  EXPECT_EQ(d.maybe->mode, "m");
  // A null element stays in the map: the key is inserted and the raw value keeps the literal,
  // unlike a null for the whole map, which would empty it.
  EXPECT_EQ(d.extra.at("x").text, "null");
  EXPECT_TRUE(d.extra.at("x").is_null());
  // Raw text is not unescaped, so the six characters of the escape are still there between the
  // quotes.
  EXPECT_EQ(d.extra.at("y").text, "\"\\u003c\"");
}

// The envelope is fresh, so a member that null leaves unchanged shows up with its default. extra
// is absent altogether and must look the same as a member that was never set.
TEST(DecodeBounded, NullAndMissingLeaveZeroValues) {
  Envelope e;
  ASSERT_TRUE(DecodeBounded(R"({"data":{"id":null,"name":null,"tags":null,"count":null,)"
                            R"("data":null,"value":null,"attr":null,"maybe":null}})",
                            e, 4096)
                  .ok());
  EXPECT_EQ(e.data.id, "");
  EXPECT_FALSE(e.data.name.has_value());
  EXPECT_TRUE(e.data.tags.empty());
  EXPECT_EQ(e.data.count, 0);
  EXPECT_EQ(e.data.data.text, "null");  // a raw value keeps the literal
  // Unlike a raw value, a Number ignores null: DecodeNumber returns before it touches the literal.
  EXPECT_EQ(e.data.value.literal, "");
  EXPECT_FALSE(e.data.maybe.has_value());
  EXPECT_TRUE(e.data.extra.empty());
  EXPECT_TRUE(e.data.data.is_null());
}

// Exact names win over case-insensitive ones; case-insensitive matching is Go's.
struct Spelled {
  int lower = 0;
  int upper = 0;
  int kelvin = 0;
  int s = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Spelled::lower), Field("ID", &Spelled::upper),
                           Field("k", &Spelled::kelvin), Field("s", &Spelled::s));
  }
};

// "id" and "ID" fold to the same name, so the exact search must finish before folding is tried, or
// "ID" would land in lower. "Id" matches neither exactly and takes the first field in declaration
// order.
TEST(DecodeBounded, NameMatching) {
  const struct {
    const char* name;
    std::string in;
    int lower, upper, kelvin, s;
  } cases[] = {
      {"exact lower", R"({"id":1})", 1, 0, 0, 0},
      {"exact upper", R"({"ID":2})", 0, 2, 0, 0},
      {"mixed case takes the first folded field", R"({"Id":3})", 3, 0, 0, 0},
      {"Kelvin sign matches k", "{\"\u212a\":4}", 0, 0, 4, 0},
      {"long s matches s", "{\"\u017f\":5}", 0, 0, 0, 5},
      {"upper S matches s", R"({"S":6})", 0, 0, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spelled got;
    ASSERT_TRUE(DecodeBounded(c.in, got, 1024).ok());
    // The four fields are compared in each case, so a value that also reached a wrong field would
    // show.
    EXPECT_EQ(got.lower, c.lower);
    EXPECT_EQ(got.upper, c.upper);
    EXPECT_EQ(got.kelvin, c.kelvin);
    EXPECT_EQ(got.s, c.s);
  }
  // Both spellings pass the lower-casing duplicate check and land on the same field.
  Spelled both;
  ASSERT_TRUE(DecodeBounded("{\"s\":1,\"\u017f\":2}", both, 1024).ok());
  // The members are decoded in order, so 1 is stored first and then overwritten by 2.
  EXPECT_EQ(both.s, 2);
}

// With no field names MatchField returns 0, which already equals the field count, so any member is
// unknown.
struct Empty {
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

TEST(DecodeBounded, RecordWithoutMembersTakesOnlyTheEmptyObject) {
  Empty e;
  EXPECT_TRUE(DecodeBounded("{}", e, 16).ok());
  EXPECT_TRUE(DecodeBounded(" { } ", e, 16).ok());
  EXPECT_EQ(DecodeBounded(R"({"a":1})", e, 16), ErrInvalidJSON);
}

// The members come back as z, a, m, in document order and not sorted, and numbers keep their
// spelling. Marshal therefore gives back the input text exactly.
TEST(DecodeBounded, ValueKeepsOrderAndLiterals) {
  Value v;
  ASSERT_TRUE(
      DecodeBounded(R"({"z":1.0,"a":[true,null,"s"],"m":{"y":-0,"x":1e400}})", v, 1024).ok());
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].name, "z");
  EXPECT_EQ(v.members()[0].value.literal(), "1.0");
  EXPECT_EQ(v.Find("m")->Find("x")->literal(), "1e400");
  // 1e400 is too large for a double, so the conversion gives no value; the literal is still there
  // for writing.
  EXPECT_EQ(v.Find("m")->Find("x")->AsDouble(), std::nullopt);
  EXPECT_EQ(Marshal(v), R"({"z":1.0,"a":[true,null,"s"],"m":{"y":-0,"x":1e400}})");
}

// The unknown members hold nested containers, so skipping must consume a whole value for the
// members after it to be read. Here "MODE" follows the skipped "hue" and must still reach
// attr.mode.
TEST(Unmarshal, LenientRules) {
  Envelope e;
  ASSERT_TRUE(Unmarshal(R"({"data":{"id":"first","id":"second","colour":"red",)"
                        R"("attr":{"hue":{"deep":[1,{"x":2}]},"MODE":"m"}},"other":[]} )",
                        e)
                  .ok());
  EXPECT_EQ(e.data.id, "second");
  EXPECT_EQ(e.data.attr.mode, "m");

  // The unknown member sits inside "data", which shows that the option reaches nested records.
  // Unlike the strict reader, Unmarshal reports what went wrong.
  EXPECT_EQ(Unmarshal(R"({"data":{"colour":"red"}})", e, {.refuse_unknown_members = true}),
            ErrMismatch);

  std::string s;
  ASSERT_TRUE(Unmarshal("\"a\xff\xe2\x82z\"", s).ok());
  // Each bad byte gets its own U+FFFD: one for the 0xff, and one each for the two bytes of the
  // cut-off sequence e2 82. The z after them survives.
  EXPECT_EQ(s, "a\ufffd\ufffd\ufffdz");
  std::map<std::string, int> m;
  ASSERT_TRUE(Unmarshal("{\"k\xc0\":1}", m).ok());
  // Member names are repaired like string values, so the map key is the repaired spelling.
  EXPECT_EQ(m.count("k\ufffd"), 1u);
}

// The lambdas are called while the table is being built, so the decoding is over before the loop
// starts and each case holds just the error it returned.
TEST(Unmarshal, AnyTargetAndErrors) {
  const struct {
    const char* name;
    core::Error got;
    core::Error want;
  } cases[] = {
      {"array into a list",
       [] {
         std::vector<int> v;
         return Unmarshal(" [1, 2, 3]\n", v);
       }(),
       {}},
      {"null into a text",
       [] {
         std::string s = "kept";
         return Unmarshal("null", s);
       }(),
       {}},
      {"number into a text",
       [] {
         std::string s;
         return Unmarshal("12", s);
       }(),
       ErrMismatch},
      {"trailing value",
       [] {
         // The 1 decodes without error; the failure comes from the AtEnd check that Unmarshal
         // makes afterwards.
         int n = 0;
         return Unmarshal("1 2", n);
       }(),
       ErrSyntax},
      {"trailing garbage",
       [] {
         Value v;
         return Unmarshal("{}x", v);
       }(),
       ErrSyntax},
      {"empty input",
       [] {
         // The first token is kEnd, which cannot start a value, so DecodeValue reports a syntax
         // error.
         Value v;
         return Unmarshal("", v);
       }(),
       ErrSyntax},
      {"broken inside",
       [] {
         // After the comma NextMember wants a name and meets the closing brace. The error arises
         // one record down and reaches the caller unchanged.
         Envelope e;
         return Unmarshal(R"({"data":{"id":"x",}})", e);
       }(),
       ErrSyntax},
      {"too deep for a Value",
       [] {
         // Enter refuses the 513th bracket, so the recursion ends there and does not run through
         // 100000 stack frames.
         Value v;
         return Unmarshal(std::string(100000, '['), v);
       }(),
       ErrSyntax},
      {"too deep in a skipped member",
       [] {
         // The member is unknown, so no Value recursion is involved. SkipValue has to enforce the
         // bound with the 511 levels left inside the outer object.
         Envelope e;
         return Unmarshal("{\"x\":" + std::string(100000, '[') + "}", e);
       }(),
       ErrSyntax},
      {"too deep in a raw value",
       [] {
         RawMessage r;
         return Unmarshal(std::string(100000, '{'), r);
       }(),
       ErrSyntax},
      {"as deep as allowed",
       [] {
         // 512 arrays bring depth_ to exactly kMaxUnmarshalDepth, the last level Enter grants.
         Value v;
         return Unmarshal(
             std::string(kMaxUnmarshalDepth, '[') + std::string(kMaxUnmarshalDepth, ']'), v);
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want) << c.got.Message();
  }
}

TEST(Unmarshal, StringEscapes) {
  const struct {
    const char* in;
    std::string want;
  } cases[] = {
      {R"("\u00e9\u6e29")", "\u00e9\u6e29"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ud800")", "\ufffd"},
      {R"("\udc00x")", "\ufffdx"},
      {R"("\ud800\u0041")", "\ufffdA"},
      {R"("\ud800\ud800\udc00")", "\ufffd\U00010000"},
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got;
    ASSERT_TRUE(Unmarshal(c.in, got).ok());
    EXPECT_EQ(got, c.want);
  }
}

// String tokens keep their quotes and escapes, which is why ReadName and AppendText cut one
// character off each end. The white space around tokens belongs to none of them.
TEST(Reader, TokensKeepTheirSourceText) {
  Reader r(R"( {"a\"b" : -1.50e+3, "c":[true,null]} )");
  const std::vector<std::pair<TokenKind, std::string_view>> want = {
      {TokenKind::kBeginObject, "{"}, {TokenKind::kString, R"("a\"b")"},
      {TokenKind::kColon, ":"},       {TokenKind::kNumber, "-1.50e+3"},
      {TokenKind::kComma, ","},       {TokenKind::kString, R"("c")"},
      {TokenKind::kColon, ":"},       {TokenKind::kBeginArray, "["},
      {TokenKind::kTrue, "true"},     {TokenKind::kComma, ","},
      {TokenKind::kNull, "null"},     {TokenKind::kEndArray, "]"},
      {TokenKind::kEndObject, "}"},   {TokenKind::kEnd, ""},
  };
  for (const auto& [kind, text] : want) {
    const Token t = r.Next();
    EXPECT_EQ(t.kind, kind) << text;
    EXPECT_EQ(t.text, text);
  }
  Reader broken("[1, @]");
  // Skips the tokens before the stray character. ConsumeNull relies on what is checked next: once
  // a token is invalid, later reads must not go back to delivering good ones.
  while (broken.Next().kind != TokenKind::kInvalid) {
  }
  EXPECT_EQ(broken.Next().kind, TokenKind::kInvalid);  // stays broken
}

// The values sit where writing or reading could lose something: quotes, a control character and
// U+2028 in a string, an empty list element, the smallest int64, fractions without an exact binary
// form, and a Number too large for a double.
TEST(RoundTrip, WrittenRecordsReadBackTheSame) {
  Envelope e;
  e.data.id = "a<b>&\u2028\"\\\n\x01";
  e.data.name = "\u6e29";
  e.data.tags = {"", "x"};
  e.data.count = INT64_MIN;
  e.data.small = -1;
  e.data.unsigned_count = 42;
  e.data.level = 0.1;
  e.data.ratio = 1e-7f;
  e.data.on = true;
  e.data.data = RawMessage{R"({"nested":[1,"<"]})"};
  e.data.value = Number{"1e400"};
  e.data.attr = {"cool", 3};
  e.data.maybe = Attr{"", 0};
  e.data.extra = {{"b", RawMessage{"[]"}}, {"a", RawMessage{"null"}}};
  const std::string text = Marshal(e);
  Envelope back;
  ASSERT_TRUE(DecodeBounded(text, back, 65536).ok()) << text;
  EXPECT_EQ(back.data.id, e.data.id);
  EXPECT_EQ(back.data.name, e.data.name);
  EXPECT_EQ(back.data.tags, e.data.tags);
  EXPECT_EQ(back.data.count, e.data.count);
  EXPECT_EQ(back.data.level, e.data.level);
  EXPECT_EQ(back.data.ratio, e.data.ratio);
  // Marshal escapes the < inside raw text too, so the raw value read back is compared with the
  // escaped spelling and not with the original.
  EXPECT_EQ(back.data.data.text, R"({"nested":[1,"\u003c"]})");
  // Writing the copy again must give the same text. This also covers the members not compared one
  // by one, such as attr, maybe and extra, and shows that escaped raw text is not escaped twice.
  EXPECT_EQ(Marshal(back), text);
}

}  // namespace
}  // namespace kavel::platform::jsonx

// A type of its own, in its own namespace, found by the hooks through ADL.
namespace kavel::platform::jsonx::hooktest {

enum class Power { kOff, kOn };
inline const core::Error ErrBadPower = core::Error::New("bad power state");

// Reads exactly one value, as a string, and passes on the error if that fails. Null leaves s
// empty, which matches neither word, so null is refused with ErrBadPower. p is assigned just for a
// known word and otherwise keeps its old state.
core::Error JsonDecode(Decoder& d, Power& p) {
  std::string s;
  if (core::Error err = d.Decode(s)) return err;
  if (s == "on") {
    p = Power::kOn;
  } else if (s == "off") {
    p = Power::kOff;
  } else {
    return ErrBadPower;
  }
  return {};
}

// Writes the same two words that JsonDecode accepts, so a written state can be read back.
void JsonEncode(Encoder& e, const Power& p) {
  AppendQuoted(e.out(), p == Power::kOn ? "on" : "off");
}

// Consulted for members marked kOmitEmpty: with kOff counted as empty, power disappears from the
// output when it is off.
bool JsonIsEmpty(const Power& p) { return p == Power::kOff; }

struct Switch {
  Power power = Power::kOff;
  std::vector<Power> history;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("power", &Switch::power, kOmitEmpty),
                           Field("history", &Switch::history));
  }
};

TEST(Hooks, CustomTypesDecodeAndEncode) {
  Switch s;
  ASSERT_TRUE(DecodeBounded(R"({"power":"on","history":["off","on"]})", s, 256).ok());
  EXPECT_EQ(s.power, Power::kOn);
  EXPECT_EQ(s.history, (std::vector<Power>{Power::kOff, Power::kOn}));
  // Omission applies to the marked member, not to list elements, so "off" is still written inside
  // history.
  EXPECT_EQ(Marshal(s), R"({"power":"on","history":["off","on"]})");
  EXPECT_EQ(Marshal(Switch{}), R"({"history":[]})");
  // The strict reader replaces the hook's own error with ErrInvalidJSON; Unmarshal below hands it
  // through.
  EXPECT_EQ(DecodeBounded(R"({"power":"dim"})", s, 256), ErrInvalidJSON);
  EXPECT_EQ(Unmarshal(R"({"power":"dim"})", s), ErrBadPower);
  // The mismatch is recorded when the hook decodes its string, and the hook returns it before it
  // compares any words.
  EXPECT_EQ(Unmarshal(R"({"power":1})", s), ErrMismatch);
}

}  // namespace kavel::platform::jsonx::hooktest
