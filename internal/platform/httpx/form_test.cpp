#include "internal/platform/httpx/form.h"

#include <gtest/gtest.h>

namespace kavel::platform::httpx {
namespace {

TEST(Form, Escaping) {
  struct Row {
    std::string in;
    std::string query;
    std::string path;
  };
  const Row rows[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a+b"},
      {"$&+,/:;=?@", "%24%26%2B%2C%2F%3A%3B%3D%3F%40", "$&+%2C%2F:%3B=%3F@"},
      {"#%[]!*'()\"<>\\^`{|}", "%23%25%5B%5D%21%2A%27%28%29%22%3C%3E%5C%5E%60%7B%7C%7D",
       "%23%25%5B%5D%21%2A%27%28%29%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xE4\xB8\xAD", "%E4%B8%AD", "%E4%B8%AD"},
      {std::string("\x00\x1F\x7F\xFF", 4), "%00%1F%7F%FF", "%00%1F%7F%FF"},
      {"\r\n", "%0D%0A", "%0D%0A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(QueryEscape(row.in), row.query);
    EXPECT_EQ(PathEscape(row.in), row.path);
  }
}

TEST(Form, ValuesEncodeSortedByName) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> added;
    std::string want;
  };
  const Row rows[] = {
      {"empty", {}, ""},
      {"backend query",
       {{"provider", "xiaodu"}, {"cuid", "a b&c"}},
       "cuid=a+b%26c&provider=xiaodu"},
      {"token request",
       {{"grant_type", "client_credentials"}, {"app_secret", "s/=+"}, {"app_id", "id"}},
       "app_id=id&app_secret=s%2F%3D%2B&grant_type=client_credentials"},
      {"repeated name keeps its order", {{"b", "2"}, {"a", "x"}, {"b", "1"}}, "a=x&b=2&b=1"},
      {"empty value", {{"k", ""}}, "k="},
      {"escaped names", {{"a b", "1"}, {"a=b", "2"}}, "a+b=1&a%3Db=2"},
      // Byte order: upper case before lower case, and multi-byte text after ASCII.
      {"byte order",
       {{"b", "1"}, {"B", "2"}, {"\xC3\xA9", "3"}, {"_", "4"}},
       "B=2&_=4&b=1&%C3%A9=3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Values values;
    for (const auto& [name, value] : row.added) values.Add(name, value);
    EXPECT_EQ(values.Encode(), row.want);
  }
}

TEST(Form, ValuesAccessors) {
  Values values;
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(values.Get("a"), "");
  values.Add("a", "1");
  values.Add("a", "2");
  EXPECT_EQ(values.Get("a"), "1");
  values.Set("a", "3");
  EXPECT_EQ(values.Encode(), "a=3");
  EXPECT_TRUE(values.Has("a"));
  values.Del("a");
  EXPECT_FALSE(values.Has("a"));
  EXPECT_TRUE(values.empty());
}

TEST(Form, BuildURL) {
  Values query;
  EXPECT_EQ(BuildURL("https://h", "/api/x", query), "https://h/api/x");
  query.Add("provider", "tcl");
  query.Add("cuid", "c 1");
  EXPECT_EQ(BuildURL("https://h:8443", "/api/" + PathEscape("a/b"), query),
            "https://h:8443/api/a%2Fb?cuid=c+1&provider=tcl");
}

TEST(Form, ParseQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    std::string raw;
    std::optional<Pairs> want;
  };
  const Row rows[] = {
      {"", Pairs{}},
      {"a=1&b=2&a=3", Pairs{{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"&&a=1&", Pairs{{"a", "1"}}},
      {"a", Pairs{{"a", ""}}},
      {"=x", Pairs{{"", "x"}}},
      {"a=b=c", Pairs{{"a", "b=c"}}},
      {"a+b=c+d%20e", Pairs{{"a b", "c d e"}}},
      {"n%C3%A4me=%2B%26%3D", Pairs{{"n\xC3\xA4me", "+&="}}},
      {"a=%zz", std::nullopt},
      {"a=%4", std::nullopt},
      {"a=%", std::nullopt},
      {"%=1", std::nullopt},
      {"a=1;b=2", std::nullopt},
      {"ok=1&bad=%g0", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(ParseQuery(row.raw), row.want);
  }
}

}  // namespace
}  // namespace kavel::platform::httpx
