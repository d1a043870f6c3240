/*
 * Checks URL splitting, path escaping and origin parsing against literal inputs. ParseURL's cases
 * are grouped by result: plain splits in a table, URLs with user information, a query, a fragment
 * or an opaque part one by one, and refusals in a list. EscapePath and ParseOrigin results are
 * compared as whole optionals, so a refusal is just another expected value. The loops trace their
 * input, since a failing line alone would not tell which row broke.
 */
#include "internal/platform/httpx/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/testsupport/providerfakes/origins.h"

namespace kavel::platform::httpx {
namespace {

TEST(ParseURL, SplitsAsGoNetURL) {
  struct Case {
    std::string text;
    std::string scheme;
    std::string host;
    std::string path;
    // Empty when encoding the decoded path gives the input back. "/%41" decodes to "/A", which
    // would encode as "/A", so the raw text has to be kept.
    std::string raw_path;
  };
  const std::vector<Case> cases = {
      {"HTTP://Example.com:8080/a/b", "http", "Example.com:8080", "/a/b", ""},
      {"https://h", "https", "h", "", ""},
      {"https://h/a%2Fb", "https", "h", "/a/b", "/a%2Fb"},
      {"https://h/%41", "https", "h", "/A", "/%41"},
      // The default encoding of "/a b" is the input itself, so no raw form is kept.
      {"https://h/a%20b", "https", "h", "/a b", ""},
      {"https://h/a b", "https", "h", "/a b", "/a b"},
      {"https://h/a!b", "https", "h", "/a!b", "/a!b"},
      {"https://h/a+b:c@d", "https", "h", "/a+b:c@d", ""},
      {"http://[::1]:80/", "http", "[::1]:80", "/", ""},
      {"http://[fe80::1%25en0]/", "http", "[fe80::1%en0]", "/", ""},
      {"http://h%C3%A9.com/", "http", "h\xC3\xA9.com", "/", ""},
      {"http://:8080", "http", ":8080", "", ""},
      {"http:///x", "http", "", "/x", ""},
      {"http:/x", "http", "", "/x", ""},
      {"h/x", "", "", "h/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("url=" + c.text);
    auto got = ParseURL(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Scheme, c.scheme);
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Path, c.path);
    EXPECT_EQ(got->RawPath, c.raw_path);
    EXPECT_FALSE(got->HasUser);
    EXPECT_FALSE(got->ForceQuery);
    EXPECT_TRUE(got->RawQuery.empty());
    EXPECT_FALSE(got->HasFragmentMark);
  }
}

TEST(ParseURL, RecordsUserQueryFragmentAndOpaque) {
  auto user = ParseURL("https://u:p@h/");
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->HasUser);
  EXPECT_EQ(user->Host, "h");

  auto empty_user = ParseURL("https://@h/");
  ASSERT_TRUE(empty_user);
  EXPECT_TRUE(empty_user->HasUser);

  auto force = ParseURL("https://h/?");
  ASSERT_TRUE(force);
  EXPECT_TRUE(force->ForceQuery);
  EXPECT_EQ(force->RawQuery, "");
  EXPECT_EQ(force->Path, "/");

  // The query starts after the first "?", so the second one is its content and ForceQuery stays
  // false.
  auto query = ParseURL("https://h??");
  ASSERT_TRUE(query);
  EXPECT_FALSE(query->ForceQuery);
  EXPECT_EQ(query->RawQuery, "?");

  auto empty_fragment = ParseURL("https://h/#");
  ASSERT_TRUE(empty_fragment);
  EXPECT_TRUE(empty_fragment->HasFragmentMark);
  EXPECT_EQ(empty_fragment->Fragment, "");

  // The fragment is cut off at "#" before a query is looked for, so "?c" belongs to the fragment
  // and RawQuery stays empty.
  auto fragment = ParseURL("https://h/#a%20b?c");
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->Fragment, "a b?c");
  EXPECT_EQ(fragment->RawQuery, "");

  auto opaque = ParseURL("http:host/x");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Opaque, "host/x");
  EXPECT_EQ(opaque->Host, "");
}

TEST(ParseURL, RefusesWhatGoRefuses) {
  // The row with a NUL passes its length, 9 characters plus the NUL, because a plain literal would
  // end before it and become a valid URL. "%41" is refused in a host although "%C3%A9" is accepted
  // there: only non-ASCII bytes may be escaped in a host name.
  for (const std::string& text : std::vector<std::string>{
           "http://h/%zz",
           "http://h/%4",
           "http://h/%",
           "http://exa mple.com/",
           "http://h\x01/",
           "http://h/\x7f",
           std::string("http://h/\0", 10),
           "http://h:port/",
           "http://h:80x/",
           "http://[::1/",
           "http://[foo]/",
           "http://[127.0.0.1]/",
           "http://[::1]x/",
           "http://%41.com/",
           "http://a{b/",
           "http://a\\b/",
           ":foo",
           "1http://h",
           "http://\xC3\xBC@h/",
           "http://a b@h/",
           "http://h/#%zz",
       }) {
    SCOPED_TRACE("url=" + text);
    EXPECT_FALSE(ParseURL(text).has_value());
  }
}

TEST(EscapePath, EscapesOnlyWhatAPathCannotCarry) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Non-ASCII text is escaped byte by byte, so the three bytes E6 AD 8C become "%E6%AD%8C". The
  // "cher.test" literals are split off because a hex escape takes in every hex digit that follows,
  // and "c" is one.
  const std::vector<Case> cases = {
      {"http://kavel.test/healthz", "http://kavel.test/healthz"},
      {"http://kavel.test", "http://kavel.test"},
      {"http://kavel.test/a b", "http://kavel.test/a%20b"},
      {"https://m.test/\xE6\xAD\x8C 1.mp3", "https://m.test/%E6%AD%8C%201.mp3"},
      {"https://m.test/a\"<>\\^`{|}", "https://m.test/a%22%3C%3E%5C%5E%60%7B%7C%7D"},
      // Escapes already there, and every character a path may hold, stay as written.
      {"https://m.test/a%2Fb%20c/!$&'()*+,;=:@[]~._-",
       "https://m.test/a%2Fb%20c/!$&'()*+,;=:@[]~._-"},
      // Only the path: query, fragment and authority are left as they are.
      {"https://m.test:8443/x y?q=a b#f g", "https://m.test:8443/x%20y?q=a b#f g"},
      {"https://u:p@m.test/x y", "https://u:p@m.test/x%20y"},
      {"rtsp://cam.test/\xE9\x97\xA8 1", "rtsp://cam.test/%E9%97%A8%201"},
      {"HTTP://b\xC3\xBC"
       "cher.test/\xC3\xBC",
       "HTTP://b\xC3\xBC"
       "cher.test/%C3%BC"},
      {"/relative path", "/relative%20path"},
      {"mailto:a b", "mailto:a b"},
      {"http://h/%zz", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://h/\x01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("url=" + c.text);
    EXPECT_EQ(EscapePath(c.text), c.want);
  }
}

TEST(ParseOrigin, OneRuleForEveryProviderOrigin) {
  for (const auto& c : testsupport::providerfakes::OriginCases()) {
    SCOPED_TRACE("origin=" + c.text);
    EXPECT_EQ(ParseOrigin(c.text, /*https_only=*/true), c.origin);
  }
}

// The flag alone decides whether "http" is accepted; "ftp" is refused even with the flag off.
TEST(ParseOrigin, PlainHTTPWhenAllowed) {
  EXPECT_EQ(ParseOrigin("HTTP://kavel.test:8080/", false), "http://kavel.test:8080");
  EXPECT_EQ(ParseOrigin("https://kavel.test", false), "https://kavel.test");
  EXPECT_EQ(ParseOrigin("http://kavel.test", true), std::nullopt);
  EXPECT_EQ(ParseOrigin("ftp://kavel.test", false), std::nullopt);
}

}  // namespace
}  // namespace kavel::platform::httpx
