// DecodeBounded against nlohmann-json as an independent oracle: over a corpus of seed
// documents, their random mutations and randomly generated documents, both must accept
// or both refuse, and accepted numbers must read as the same doubles. The cases where
// this package's extra rules decide (top-level kind, depth, lower-cased duplicates) are
// filtered out and checked against those rules instead; cases where the two readers
// knowingly differ (lone surrogate escapes, a leading byte order mark, numbers beyond
// double) are skipped.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::platform::jsonx {
namespace {

using Oracle = nlohmann::ordered_json;

const std::vector<std::string>& Seeds() {
  static const std::vector<std::string> seeds = {
      R"({})",
      R"({"a":1})",
      R"( {"header":{"messageId":"m-1","namespace":"DuerOS.ConnectedHome.Discovery","name":"DiscoverAppliancesRequest","payloadVersion":"1"},"payload":{"cuid":"c1","accessToken":"t"}} )",
      R"({"baseInfo":{"appName":"x","requestTime":1700000000000,"roomNo":"101"},"command":{"commandType":"CONTROL","devices":[{"name":"Light","number":"1","switch":"on"}]}})",
      R"({"code":"0","msg":"","info":{"hotel":"h","room":"r","mac":""},"data":[{"deviceID":"1","deviceType":"scene","deviceName":"n","value":""}]})",
      R"({"n":[0,-0,1.5,-2.25e-3,1E10,123456789012345678901234567890,0.1,5e-324,1e-400,9007199254740993]})",
      R"({"s":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t","u":"\u6e29\u0000"})",
      R"({"nest":{"a":[[],[{}],{"b":[null,true,false]}]}})",
      "{\"utf8\":\"\xc3\xa9\xe6\xb8\xa9\xf0\x9f\x98\x80\"}",
      "\t\r\n{\"ws\" : [ 1 , 2 ] }\n",
      R"({"a":{"b":{"c":{"d":{"e":"deep"}}}},"list":[1,[2,[3,[4]]]]})",
      R"({"Name":1,"name":2})",
      R"({"empty":"","arr":[""],"obj":{"":""}})",
      R"([1,2,3])",
      R"("text")",
      R"({"a":1}{"b":2})",
      R"({"a":[1,2,]})",
      R"({"a":tru})",
      R"({"a":"\x"})",
      R"({"a":01})",
  };
  return seeds;
}

// A random document: nested values with names drawn from a small pool, so that some
// objects repeat a name in another letter case.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out = "{";
    Members(out, 0);
    return out + "}";
  }

  std::uint32_t Pick(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }

  std::string Mutate(std::string doc) {
    static const std::string kBytes = "{}[]\":,0123456789eE.+-tfnul\\ \n\xc3\xa9\xff";
    const int edits = 1 + static_cast<int>(Pick(3));
    for (int k = 0; k < edits; ++k) {
      const std::size_t at = doc.empty() ? 0 : Pick(static_cast<std::uint32_t>(doc.size()));
      switch (Pick(6)) {
        case 0:
          if (!doc.empty()) doc.erase(at, 1);
          break;
        case 1:
          doc.insert(at, 1, kBytes[Pick(static_cast<std::uint32_t>(kBytes.size()))]);
          break;
        case 2:
          if (!doc.empty()) doc[at] = kBytes[Pick(static_cast<std::uint32_t>(kBytes.size()))];
          break;
        case 3:
          doc.resize(at);
          break;
        case 4:
          if (!doc.empty()) doc.insert(at, doc.substr(at, 1 + Pick(8)));
          break;
        default:
          if (at + 1 < doc.size()) std::swap(doc[at], doc[at + 1]);
          break;
      }
    }
    return doc;
  }

 private:
  void Members(std::string& out, int depth) {
    static const char* kNames[] = {"a", "b", "id", "Id", "name", "x", "caf\\u00e9", "\\u0041"};
    const int n = static_cast<int>(Pick(4));
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += '"';
      out += kNames[Pick(8)];
      if (Pick(2) == 0) out += std::to_string(i);
      out += "\":";
      ValueText(out, depth + 1);
    }
  }

  void ValueText(std::string& out, int depth) {
    const std::uint32_t kind = depth > 5 ? Pick(4) : Pick(6);
    switch (kind) {
      case 0:
        out += Pick(3) == 0 ? "null" : (Pick(2) == 0 ? "true" : "false");
        return;
      case 1:
        out += Number();
        return;
      case 2: {
        static const char* kTexts[] = {"",      "plain", "\\u00e9\\u6e29", "\\ud83d\\ude00",
                                       "q\\\"", "\\\\",  "\\n\\t",         "\xc3\xa9",
                                       "<&>"};
        out += '"';
        out += kTexts[Pick(9)];
        out += '"';
        return;
      }
      case 3:
        out += Pick(2) == 0 ? " " : "";
        out += '"';
        out += std::to_string(Pick(1000));
        out += '"';
        return;
      case 4: {
        out += '[';
        const int n = static_cast<int>(Pick(4));
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ", ";
          ValueText(out, depth + 1);
        }
        out += ']';
        return;
      }
      default:
        out += '{';
        Members(out, depth);
        out += '}';
        return;
    }
  }

  std::string Number() {
    std::string s = Pick(3) == 0 ? "-" : "";
    switch (Pick(5)) {
      case 0:
        s += std::to_string(Pick(100000));
        break;
      case 1:
        s += std::to_string(Pick(100)) + "." + std::to_string(Pick(100000));
        break;
      case 2:
        s += std::to_string(1 + Pick(9)) + "e" + (Pick(2) == 0 ? "-" : "") +
             std::to_string(Pick(320));
        break;
      case 3:
        s += "9007199254740993" + std::string(Pick(8), '7');
        break;
      default:
        s += "0." + std::string(Pick(5), '0') + std::to_string(1 + Pick(999)) + "E+" +
             std::to_string(Pick(30));
        break;
    }
    return s;
  }

  std::mt19937 rng_;
};

// What the oracle tells about a document it accepted, for the rules it does not know.
struct OracleFacts {
  int max_depth = 0;
  bool folded_duplicate = false;
  bool non_ascii_name = false;
};

// True when the text holds a \u escape of a surrogate that is not part of a pair:
// nlohmann refuses those, Go (and this package) read them as U+FFFD.
bool HasLoneSurrogateEscape(std::string_view doc) {
  auto escape_at = [&](std::size_t i, unsigned& code) {
    if (i + 6 > doc.size() || doc[i] != '\\' || doc[i + 1] != 'u') return false;
    code = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      if (!std::isxdigit(static_cast<unsigned char>(doc[k]))) return false;
      code = code * 16 + static_cast<unsigned>(std::stoi(std::string(1, doc[k]), nullptr, 16));
    }
    return true;
  };
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] != '\\') continue;
    unsigned code = 0;
    if (!escape_at(i, code)) {
      ++i;  // some other escape, or a broken one: its second byte is not a backslash
      continue;
    }
    if (code >= 0xDC00 && code <= 0xDFFF) return true;
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low = 0;
      if (!escape_at(i + 6, low) || low < 0xDC00 || low > 0xDFFF) return true;
      i += 11;
      continue;
    }
    i += 5;
  }
  return false;
}

// The corpus' only non-ASCII letter in names is the lower-case e-acute, so lower-casing
// the ASCII bytes lower-cases the whole name; anything else is left to the unit tables.
bool LowerCasedSimply(std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(std::tolower(b)));
    } else if (b == 0xC3 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) == 0xA9) {
      out.append(name, i++, 2);
    } else {
      return false;
    }
  }
  name = out;
  return true;
}

int Depth(const Oracle& j, int d) {
  int deepest = d;
  if (j.is_array() || j.is_object()) {
    for (const auto& child : j) deepest = std::max(deepest, Depth(child, d + 1));
  }
  return deepest;
}

bool SameNumber(const Value& ours, const Oracle& theirs) {
  double mine = 0;
  if (!ParseDouble(ours.literal(), mine)) return false;
  return mine == theirs.get<double>();
}

// Compares ours against the oracle, member order included.
bool Same(const Value& ours, const Oracle& theirs) {
  switch (ours.kind()) {
    case Kind::kNull:
      return theirs.is_null();
    case Kind::kBool:
      return theirs.is_boolean() && theirs.get<bool>() == ours.AsBool();
    case Kind::kNumber:
      return theirs.is_number() && SameNumber(ours, theirs);
    case Kind::kString:
      return theirs.is_string() && theirs.get<std::string>() == ours.AsString();
    case Kind::kArray: {
      if (!theirs.is_array() || theirs.size() != ours.items().size()) return false;
      for (std::size_t i = 0; i < ours.items().size(); ++i) {
        if (!Same(ours.items()[i], theirs[i])) return false;
      }
      return true;
    }
    case Kind::kObject: {
      if (!theirs.is_object() || theirs.size() != ours.members().size()) return false;
      std::size_t i = 0;
      for (auto it = theirs.begin(); it != theirs.end(); ++it, ++i) {
        const Member& m = ours.members()[i];
        if (m.name != it.key() || !Same(m.value, it.value())) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

TEST(Differential, AgreesWithAnIndependentReader) {
  std::vector<std::string> corpus = Seeds();
  Generator gen(20240611);
  for (int i = 0; i < 1500; ++i) corpus.push_back(gen.Document());
  const std::size_t base = corpus.size();
  for (std::size_t i = 0; i < base; ++i) {
    for (int k = 0; k < 6; ++k) corpus.push_back(gen.Mutate(corpus[i]));
  }

  int both_accept = 0, both_refuse = 0, by_own_rules = 0, skipped = 0;
  for (const std::string& doc : corpus) {
    SCOPED_TRACE(doc);
    if (doc.rfind("\xef\xbb\xbf", 0) == 0 || HasLoneSurrogateEscape(doc)) {
      ++skipped;  // nlohmann skips a byte order mark and refuses lone surrogates
      continue;
    }
    OracleFacts facts;
    std::vector<std::set<std::string>> open_names;
    auto watch = [&](int, nlohmann::json::parse_event_t event, Oracle& parsed) {
      using E = nlohmann::json::parse_event_t;
      if (event == E::object_start) open_names.emplace_back();
      if (event == E::object_end) open_names.pop_back();
      if (event == E::key) {
        std::string name = parsed.get<std::string>();
        if (!LowerCasedSimply(name)) facts.non_ascii_name = true;
        if (!open_names.back().insert(name).second) facts.folded_duplicate = true;
      }
      return true;
    };
    Oracle theirs;
    bool oracle_ok = true;
    try {
      theirs = Oracle::parse(doc, watch);
    } catch (const nlohmann::json::parse_error&) {
      oracle_ok = false;
    } catch (const nlohmann::json::out_of_range&) {
      ++skipped;  // a number beyond double: nlohmann refuses, a raw reader need not
      continue;
    }
    std::map<std::string, Value> ours;
    const bool ours_ok = DecodeBounded(doc, ours, kMaxBoundedLimit).ok();

    if (oracle_ok) {
      facts.max_depth = Depth(theirs, 0);
      if (facts.non_ascii_name) {
        ++skipped;  // lower-casing beyond ASCII is checked in the unit tables
        continue;
      }
      if (!theirs.is_object() || facts.max_depth > 64 || facts.folded_duplicate) {
        ++by_own_rules;
        EXPECT_FALSE(ours_ok) << "object " << theirs.is_object() << " depth " << facts.max_depth;
        continue;
      }
    }
    ASSERT_EQ(ours_ok, oracle_ok);
    if (!ours_ok) {
      ++both_refuse;
      continue;
    }
    ++both_accept;
    ASSERT_EQ(ours.size(), theirs.size());
    for (const auto& [name, value] : ours) {
      ASSERT_TRUE(theirs.contains(name)) << name;
      EXPECT_TRUE(Same(value, theirs[name])) << name;
    }
  }
  // The corpus must exercise both sides, or the comparison proves nothing.
  EXPECT_GT(both_accept, 500);
  EXPECT_GT(both_refuse, 500);
  EXPECT_GT(by_own_rules, 20);
  std::printf("differential: %d accepted, %d refused by both, %d by own rules, %d skipped\n",
              both_accept, both_refuse, by_own_rules, skipped);
}

// The word-at-a-time string writer against the byte-at-a-time one it shortcuts, over
// random strings built from pieces that sit near the edges of what is escaped.
TEST(Differential, QuotingWordPathAgreesWithBytePath) {
  using namespace std::string_literals;
  // clang-format off
  const std::string pieces[] = {
      "a", "Z", "0", " ", "~", "\x7f", "<", ">", "&", "\"", "\\", "=", "?", "$", "'",
      "\n", "\r", "\t", "\x01", "\x1f", "\0"s, "\u00e9", "\u6e29", "\U0001F600", "\u2028",
      "\u2029", "\u2027", "\xe2\x80", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff",
      "\xc0\xaf", "plain text run ", "device-100000"};
  // clang-format on
  std::mt19937 rng(20240612);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int as_is = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string text;
    const std::size_t parts = pick(12);
    for (std::size_t i = 0; i < parts; ++i) {
      // Mostly plain letters, so long clean runs and rare escapes both occur.
      text += pick(3) == 0 ? pieces[pick(std::size(pieces))] : std::string(pick(12), 'x');
    }
    std::string fast = "{";
    std::string slow = "{";
    AppendQuoted(fast, text);
    detail::AppendQuotedBytewise(slow, text);
    ASSERT_EQ(fast, slow) << testing::PrintToString(text);
    const bool kept = fast == "{\"" + text + '"';
    ASSERT_EQ(WrittenAsIs(text), kept) << testing::PrintToString(text);
    as_is += kept ? 1 : 0;
  }
  EXPECT_GT(as_is, 1000);  // both outcomes must be common, or the check proves little
  EXPECT_LT(as_is, 19000);
}

}  // namespace
}  // namespace kavel::platform::jsonx
