/*
 * Checks the configuration parsers against tables that pair an input with the value it must give,
 * or with no value when it must be refused. The refused rows sit close to accepted ones, so a
 * parser that grows more lenient fails here as surely as one that grows stricter. The loops put
 * the current input into a SCOPED_TRACE, which is how a failure inside a loop names its row.
 */
#include "internal/config/parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kavel::config {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, ReadsWhatGoReads) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;  // nanoseconds; nullopt for invalid
  };
  // The limits are set by int64 nanoseconds: 2562047h is 9223369200 seconds and fits, while one
  // more hour passes the maximum of about 9223372036.85 seconds. The minimum is accepted with a
  // minus sign although the same digits without it are refused, so the range check has to take the
  // sign into account. A bare number needs a unit unless it is a single 0 with an optional sign:
  // "00s" is valid, "00" is not.
  const std::vector<Case> cases = {
      {"15s", 15 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"+5s", 5 * kSecond},
      {"-1.5s", -1'500'000'000},
      {"1h1h", 7200 * kSecond},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {"2ms5us", 2'005'000},
      {".5s", 500'000'000},
      {"1.s", kSecond},
      {"00s", 0},
      {"0.0s", 0},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      // Fractions below one nanosecond are truncated, as Go's float64 step does.
      {"1.9999999999ns", 1},
      {"0.1ns", 0},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"2562047h", 2562047LL * 3600 * kSecond},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"9223372036.854775808s", std::nullopt},
      {"99999999999999999999ns", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"15", std::nullopt},
      {"00", std::nullopt},
      {"1s2", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"-.s", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"1 s", std::nullopt},
      {" 1s", std::nullopt},
      {"1s ", std::nullopt},
      {"1S", std::nullopt},
      {"1sec", std::nullopt},
      {"1e3s", std::nullopt},
      {"--1s", std::nullopt},
      {"1d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text=" + c.text);
    auto got = ParseDuration(c.text);
    // An assertion, not an expectation: the count is read through the optional below, which must
    // not happen when the parser returned nothing. The first mismatch therefore ends the test and
    // later rows do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got->count(), *c.want);
    }
  }
}

TEST(ParseBool, AcceptsExactlyGoFlagSet) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(on);
    EXPECT_EQ(ParseBool(on), std::optional<bool>(true));
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(off);
    EXPECT_EQ(ParseBool(off), std::optional<bool>(false));
  }
  // "tRUE" and "fALSE" would pass under a case-insensitive comparison, and "2" and "00" under a
  // numeric reading; both shortcuts must fail.
  for (const char* bad : {"", "yes", "no", "on", "tRUE", "fALSE", " true", "true ", "2", "00"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseBool(bad), std::nullopt);
  }
}

TEST(SplitHostPort, FollowsGoNetRules) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    std::string port;
  };
  // Splitting does not judge the parts: an empty host, an empty port and a service name such as
  // "http" all pass, and ParsePort is what refuses the last two.
  const std::vector<Case> cases = {
      {":8080", true, "", "8080"},
      {"0.0.0.0:9000", true, "0.0.0.0", "9000"},
      {"[::1]:8080", true, "::1", "8080"},
      {"[]:80", true, "", "80"},
      {"localhost:", true, "localhost", ""},
      {":", true, "", ""},
      {"host:http", true, "host", "http"},
      {"localhost", false, "", ""},
      {"8080", false, "", ""},
      {"", false, "", ""},
      {"a:b:80", false, "", ""},   // too many colons
      {"::1:80", false, "", ""},   // an IPv6 host needs brackets
      {"[::1]", false, "", ""},    // missing port
      {"[::1]80", false, "", ""},  // missing port
      {"[::1]:80:81", false, "", ""},
      {"[::1:80", false, "", ""},
      {"[a]b:80", false, "", ""},
      {"x[y]:80", false, "", ""},
      {"x]:80", false, "", ""},
      {"[x]]:80", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("address=" + c.address);
    auto got = SplitHostPort(c.address);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused address has no parts to compare, so the empty host and port in those rows are only
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ParsePort, TakesBase10From1To65535) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  };
  // Leading zeros do not switch to octal, so "0080" is 80. "-0" parses as an integer but falls
  // below the lowest port, 1.
  const std::vector<Case> cases = {
      {"1", 1},
      {"8080", 8080},
      {"65535", 65535},
      {"0080", 80},
      {"+8080", 8080},  // strconv.Atoi takes a sign
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-80", std::nullopt},
      {"65536", std::nullopt},
      {"18446744073709551697", std::nullopt},  // wraps to 81 if overflow were ignored
      {"http", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"80 ", std::nullopt},
      {"0x50", std::nullopt},
      {"8_0", std::nullopt},
      {"\xEF\xBC\x98\xEF\xBC\x90", std::nullopt},  // full-width digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("port=" + c.text);
    // Comparing whole optionals covers value and refusal in one step, so nothing is dereferenced
    // and the remaining rows still run after a failure.
    EXPECT_EQ(ParsePort(c.text), c.want);
  }
}

TEST(ParseLogLevel, NamesAnyCaseWithSignedOffset) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // Only the final addition may wrap. For "error+9223372036854775807", 8 is added to the int64
  // maximum, which lands 7 above the minimum; "info+9223372036854775808" is refused because the
  // offset itself does not fit. The name must match whole, so "warning" and "information" fail
  // although they begin with valid names.
  const std::vector<Case> cases = {
      {"info", 0},
      {"INFO", 0},
      {"Warn", 4},
      {"debug", -4},
      {"eRRoR", 8},
      {"debug-4", -8},
      {"info+4", 4},
      {"INFO+2", 2},
      {"warn-0", 4},
      {"error+04", 12},
      {"\xC4\xB1nfo", 0},  // dotless i upper-cases to I, as strings.ToUpper does
      // Go's int arithmetic wraps.
      {"error+9223372036854775807", std::numeric_limits<std::int64_t>::min() + 7},
      {"debug-9223372036854775808", std::numeric_limits<std::int64_t>::max() - 3},
      {"info+9223372036854775808", std::nullopt},
      {"verbose", std::nullopt},
      {"", std::nullopt},
      {"+4", std::nullopt},
      {"info+", std::nullopt},
      {"info+-1", std::nullopt},
      {"info++1", std::nullopt},
      {"info 4", std::nullopt},
      {"info4", std::nullopt},
      {"info+4 ", std::nullopt},
      {" info", std::nullopt},
      {"information", std::nullopt},
      {"warning", std::nullopt},
      {"\xC3\xAFnfo", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level=" + c.text);
    EXPECT_EQ(ParseLogLevel(c.text), c.want);
  }
}

}  // namespace
}  // namespace kavel::config
