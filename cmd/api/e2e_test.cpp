// End-to-end: the real kavel-api binary, started with environment settings and spoken to
// over loopback sockets, as a platform, an internal caller or an operator would.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using kavel::e2e::Clock;
using kavel::e2e::Env;
using kavel::e2e::Exchange;
using kavel::e2e::FreePort;
using kavel::e2e::Parse;
using kavel::e2e::Process;
using kavel::e2e::Response;
using kavel::e2e::Socket;
using kavel::e2e::WaitAccepting;

// Runs the service as a child process and judges it by its exit status, its two output streams and
// its raw HTTP answers. Command-line tests expect the process to end by itself, the ServiceTest
// fixture shares one running process among its tests, and lifecycle tests start their own and stop
// it with signals. A server test picks a free port, starts the process, waits until the port
// accepts, sends its requests, signals, waits for the exit and then reads the final output.
// Reading the output before the exit could miss late lines.
const std::string kAdminToken = "e2e-admin-token-0123456789abcdefghij";

// The smallest environment the tests start from: a loopback address with a port the caller picked.
// Callers copy the map and add settings, so a case differs from a working setup just by what it
// names.
Env BaseEnv(int port) { return {{"HTTP_ADDR", "127.0.0.1:" + std::to_string(port)}}; }

TEST(CommandLineTest, VersionNeedsNoConfiguration) {
  // Both values are refused at a normal start, as ConfigurationFailures shows, so exit status 0
  // proves that the version is printed without judging the configuration.
  Process p({"--version"}, {{"HTTP_ADDR", "no-colon"}, {"LOG_LEVEL", "verbose"}});
  ASSERT_EQ(p.Wait(5s), 0);
  const std::string out = p.FinalStdout();
  // regex_match has to cover the whole output, so one JSON line and its line break are required
  // and a stray log line fails the test. The line break inside the raw string is part of the
  // pattern.
  static const std::regex kShape(
      R"re(\{"version":"[^"]+","revision":"[^"]+","built_at":"[^"]+","toolchain_version":"[^"]+","platform":"linux/[a-z0-9]+"\}
)re");
  EXPECT_TRUE(std::regex_match(out, kShape)) << out;
  EXPECT_EQ(p.FinalStderr(), "");
}

TEST(CommandLineTest, ConfigurationFailures) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string message;
    std::string secret;  // must not appear anywhere
  };
  // Each environment breaks a single setting, which makes the expected message unambiguous.
  // "no-colon" fails on the shape of the address, while ":0" has the shape and fails on the port,
  // hence the two different messages. "15" has no unit, and "short-secret-value" has 18 characters
  // where 32 are needed.
  const std::vector<Case> cases = {
      {{}, {{"HTTP_ADDR", "no-colon"}}, "invalid HTTP_ADDR", ""},
      {{}, {{"HTTP_ADDR", ":0"}}, "invalid HTTP_ADDR port", ""},
      {{}, {{"SHUTDOWN_TIMEOUT", "15"}}, "SHUTDOWN_TIMEOUT must be a positive duration", ""},
      {{}, {{"LOG_LEVEL", "verbose"}}, "invalid LOG_LEVEL", ""},
      {{},
       {{"INTERNAL_API_TOKEN", "short-secret-value"}},
       "INTERNAL_API_TOKEN must have at least 32 characters and no line breaks",
       "short-secret-value"},
      {{}, {{"VOICE_ENABLED", "yes"}}, "invalid VOICE_ENABLED", ""},
  };
  // These failures come out as a plain dated text line, not as the JSON records the running
  // service writes. The capture takes the message between the quotes, so it is compared whole, and
  // the full match rules out a second line.
  static const std::regex kLine(
      R"re(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR load configuration error="([^"]*)"
)re");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Process p(c.args, c.env);
    ASSERT_EQ(p.Wait(5s), 1);
    const std::string err = p.FinalStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kLine)) << err;
    EXPECT_EQ(m[1].str(), c.message);
    EXPECT_EQ(p.FinalStdout(), "") << "nothing is logged before the logger exists";
    // Searching for an empty string succeeds at position 0, so a case without a secret has to skip
    // this check or it would fail.
    if (!c.secret.empty()) {
      EXPECT_EQ(err.find(c.secret), std::string::npos);
    }
  }
}

// The variables docs/configuration.md lists, in its table's first column, each with the
// default its second column gives in backticks (empty when it gives none so).
std::vector<std::pair<std::string, std::string>> DocumentedVariables() {
  // If the file cannot be opened, the first getline fails and the list comes back empty; the
  // caller's size check turns that into a failure.
  std::ifstream doc(std::string(KAVEL_SOURCE_DIR) + "/docs/configuration.md");
  std::vector<std::pair<std::string, std::string>> rows;
  // The outer optional group lets a row match without a default in backticks; group 3 is then
  // unmatched and its str() is empty. A row starting "| `LOG_LEVEL` | `info`" would give LOG_LEVEL
  // and info. Names are capitals and underscores, so the table's heading and separator rows do not
  // match.
  static const std::regex kRow(R"re(^\| `([A-Z_]+)` \| (`([^`]*)`)?)re");
  for (std::string line; std::getline(doc, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kRow)) rows.emplace_back(m[1].str(), m[3].str());
  }
  return rows;
}

TEST(CommandLineTest, HelpListsEverySettingWithItsDefault) {
  const auto documented = DocumentedVariables();
  // Without this floor, a missing file or a changed table layout would leave the loop below with
  // nothing to compare, and the test would pass.
  ASSERT_GT(documented.size(), 20u);
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // An invalid configuration does not stop the usage text.
    Process p({flag}, {{"HTTP_ADDR", "no-colon"}});
    ASSERT_EQ(p.Wait(5s), 0);
    const std::string out = p.FinalStdout();
    EXPECT_TRUE(out.starts_with("Usage: kavel-api")) << out;
    EXPECT_NE(out.find("docs/configuration.md"), std::string::npos);
    for (const auto& [name, value] : documented) {
      // The leading space keeps a name from matching as the tail of a longer one, as TOKEN would
      // inside DASHBOARD_TOKEN. A variable documented without a default asks just for its name and
      // the equals sign.
      EXPECT_NE(out.find(" " + name + "=" + value), std::string::npos)
          << name << "=" << value << " missing from --help";
    }
    EXPECT_EQ(p.FinalStderr(), "");
  }
}

TEST(CommandLineTest, UnknownArgumentsExitTwo) {
  // A known flag counts only when it stands alone and is spelled exactly: an extra word, a single
  // dash, a longer spelling and two known flags together are all refused.
  const std::vector<std::vector<std::string>> cases = {
      {"--version", "extra"}, {"-version"}, {"--helpme"}, {"--check-config", "--help"}, {""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const int port = FreePort();
    // The environment is a valid one, so the refusal can come only from the arguments. Status 2
    // keeps such mistakes apart from the status 1 of a bad configuration.
    Process p(args, BaseEnv(port));
    ASSERT_EQ(p.Wait(5s), 2);
    EXPECT_EQ(p.FinalStdout(), "") << "never starts";
    EXPECT_NE(p.FinalStderr().find("see kavel-api --help"), std::string::npos) << p.FinalStderr();
  }
}

// What start would refuse, --check-config refuses too, on standard error: the settings, the
// modules and the listen address, which it binds and releases.
TEST(CommandLineTest, CheckConfigChecksWhatStartWould) {
  const std::string kShortSecret = "short-secret-value";
  struct Case {
    const char* name;
    Env env;
    int status;
    std::string out;
    std::string err;  // what standard error begins with
  };
  const int port = FreePort();
  Env base = BaseEnv(port);
  Env managed = base;
  managed["INTERNAL_API_TOKEN"] = kAdminToken;
  // Turning management on needs the internal token and a backend URL beside it; the expected
  // module list then names voice-management before voice-ingress.
  managed["VOICE_MANAGEMENT_ENABLED"] = "true";
  // Nothing listens there: the check does not need the backend.
  managed["VOICE_MANAGEMENT_KAVEL_URL"] = "http://127.0.0.1:" + std::to_string(FreePort());
  Env bad_token = base;
  bad_token["INTERNAL_API_TOKEN"] = kShortSecret;
  Env same_tokens = base;
  // The token has 36 characters and passes the length rule, so the rule that the two tokens must
  // differ is what refuses this case.
  same_tokens["INTERNAL_API_TOKEN"] = kAdminToken;
  same_tokens["DASHBOARD_TOKEN"] = kAdminToken;
  Socket taken;
  // The socket has to stay open until the last case has run, since that case expects to find its
  // port occupied.
  const int taken_port = taken.Listen();
  ASSERT_GT(taken_port, 0);
  // The first two cases use the same port one after the other, so the second can succeed only if
  // the first check released it.
  const std::string ok = "configuration ok: listen 127.0.0.1:" + std::to_string(port);
  const std::vector<Case> cases = {
      {"defaults", base, 0, ok + ", modules voice-ingress\n", ""},
      {"management on", managed, 0, ok + ", modules voice-management,voice-ingress\n", ""},
      {"invalid", bad_token, 1, "",
       "configuration invalid: INTERNAL_API_TOKEN must have at least 32 characters and no line "
       "breaks\n"},
      {"the same token twice", same_tokens, 1, "",
       "configuration invalid: DASHBOARD_TOKEN must differ from INTERNAL_API_TOKEN\n"},
      {"host that does not resolve",
       {{"HTTP_ADDR", "nosuchhost.invalid:22081"}},
       1,
       "",
       "listen address invalid: listen tcp: lookup nosuchhost.invalid"},
      {"port in use", BaseEnv(taken_port), 1, "",
       "listen address invalid: listen tcp 127.0.0.1:" + std::to_string(taken_port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p({"--check-config"}, c.env);
    ASSERT_EQ(p.Wait(10s), c.status);
    EXPECT_EQ(p.FinalStdout(), c.out);
    const std::string err = p.FinalStderr();
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    // An empty expected prefix matches any text, so this comparison is what demands a silent
    // standard error from the successful cases.
    EXPECT_EQ(err.empty(), c.err.empty()) << err;
    // Standard output was compared exactly above; standard error was compared by its beginning, so
    // its remainder is searched for both tokens here.
    EXPECT_EQ(err.find(kShortSecret), std::string::npos);
    EXPECT_EQ(err.find(kAdminToken), std::string::npos);
  }
  // Bound and released: nothing listens there afterwards.
  Socket s;
  EXPECT_FALSE(s.Connect(port));
}

// One service for the request checks below.
class ServiceTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Later tests see the same process and the same
  // growing log, so they must not stop it or assume that the log holds just their own lines.
  static void SetUpTestSuite() {
    port_ = FreePort();
    env_ = BaseEnv(port_);
    env_["INTERNAL_API_TOKEN"] = kAdminToken;
    process_ = new Process({}, env_);
    // Creating the process does not mean that its port is bound yet; a request sent before this
    // wait could be refused.
    ASSERT_TRUE(WaitAccepting(port_)) << process_->Stdout();
  }
  static void TearDownTestSuite() {
    // The order matters: signal, wait for the exit, read the output, then delete the process that
    // the output is read from.
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->Wait(5s), 0);
    // Checked after the exit, so the scan covers what the suite's tests and the shutdown itself
    // caused to be logged. The environment passed along holds the admin token.
    EXPECT_EQ(kavel::e2e::LeakedSecrets(process_->FinalStdout(), env_), "");
    delete process_;
    process_ = nullptr;
  }

  // Static because googletest builds a new fixture object for each test, while the process has to
  // outlive them.
  static int port_;
  static Env env_;
  // A pointer lets the suite's set-up and tear-down decide when the process starts and ends,
  // instead of static initialization and destruction.
  static Process* process_;
};
int ServiceTest::port_ = 0;
Env ServiceTest::env_;
Process* ServiceTest::process_ = nullptr;

// Must stay below kAdminToken: globals of one translation unit are initialized in the order they
// are defined, and this one copies the token.
const std::string kBearer = "Authorization: Bearer " + kAdminToken;

TEST_F(ServiceTest, ProbesAndListings) {
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string content_type;
    std::string body;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  const std::string json = "application/json; charset=utf-8";
  // HEAD has to repeat the status and content type of the matching GET. Readiness is 503 because
  // this instance runs without voice. The authorization scheme is matched by case, so "bearer"
  // with the right token is still a 401, as is "Bearer" with no token after it.
  const std::vector<Case> cases = {
      {"GET", "/healthz", {}, 200, json, "{\"service\":\"kavel-api\",\"status\":\"ok\"}\n"},
      {"HEAD", "/healthz", {}, 200, json, ""},
      {"GET", "/readyz", {}, 503, json, "{\"status\":\"not_ready\"}\n"},
      {"HEAD", "/readyz", {}, 503, json, ""},
      {"GET", "/internal/modules", {kBearer}, 200, json, "{\"enabled\":[\"voice-ingress\"]}\n"},
      {"HEAD", "/internal/modules", {kBearer}, 200, json, ""},
      {"GET", "/internal/modules", {}, 401, json, "{\"error\":\"UNAUTHORIZED\"}\n"},
      {"GET",
       "/internal/modules",
       {"Authorization: bearer " + kAdminToken},
       401,
       json,
       "{\"error\":\"UNAUTHORIZED\"}\n"},
      {"GET",
       "/internal/migration/controllers",
       {kBearer},
       200,
       json,
       R"([{"controller":"AirAPI","owner":"api","status":"inventory"},)",
       true},
      {"GET",
       "/internal/migration/controllers",
       {"Authorization: Bearer"},
       401,
       json,
       "{\"error\":\"UNAUTHORIZED\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.headers.empty() ? "" : " " + c.headers[0]));
    Response r = Exchange(port_, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    // For the controller list just the first record is pinned here; ControllerInventory counts the
    // rows.
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // These headers are checked for refusals and failed readiness as well as for successes, so a
    // handler that answers early must set them too.
    EXPECT_TRUE(std::regex_match(r.Header("X-Request-ID"), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("X-KAVEL-Service"), "api");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
}

TEST_F(ServiceTest, AccessLineForEachRequest) {
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  // The token also goes into the query string so that the log check below can show that queries
  // are left out. The traceparent fields are version, trace id, parent span id and flags; the
  // trace id should reappear in the access line.
  auto listing = Exchange(port_, "GET", "/internal/modules?token=" + kAdminToken,
                          {kBearer, "traceparent: 00-" + trace + "-b7ad6b7169203331-01"});
  ASSERT_EQ(listing.status, 200);
  auto refused = Exchange(port_, "GET", "/internal/modules", {"Authorization: Bearer wrong"});
  ASSERT_EQ(refused.status, 401);
  auto probe = Exchange(port_, "GET", "/healthz");
  ASSERT_EQ(probe.status, 200);
  // An access line can reach the output after the client already has its answer, so the test waits
  // for the refused request's id before it reads the log.
  ASSERT_TRUE(process_->WaitForStdout(refused.Header("X-Request-ID")));

  std::map<std::string, std::string> by_id;
  // The log also holds requests of tests that ran earlier in this process, so lines are assigned
  // by request id, while the two searches for secrets cover every request line so far.
  for (const std::string& line : kavel::e2e::LogRecords(process_->Stdout(), "request")) {
    EXPECT_EQ(line.find("token="), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    for (const Response* r : {&listing, &refused, &probe}) {
      if (line.find(r->Header("X-Request-ID")) != std::string::npos)
        by_id[r->Header("X-Request-ID")] = line;
    }
  }
  // If no line was found for the id, operator[] yields an empty string and the search fails, which
  // is the wanted result. The level, message, request id and trace id are expected side by side in
  // this order.
  EXPECT_NE(
      by_id[listing.Header("X-Request-ID")].find(
          "\"level\":\"INFO\",\"msg\":\"request\",\"request_id\":\"" +
          listing.Header("X-Request-ID") + "\",\"trace_id\":\"" + trace + "\",\"span_id\":\""),
      std::string::npos)
      << by_id[listing.Header("X-Request-ID")];
  // The span id cannot be known beforehand, so just its form of 16 hex digits is checked, together
  // with the fields that follow it.
  EXPECT_TRUE(
      std::regex_search(by_id[listing.Header("X-Request-ID")],
                        std::regex("\"span_id\":\"[0-9a-f]{16}\",\"method\":\"GET\",\"route\":\"/"
                                   "internal/modules\",\"status\":200,")))
      << by_id[listing.Header("X-Request-ID")];
  EXPECT_NE(by_id[refused.Header("X-Request-ID")].find("\"status\":401,\"code\":\"UNAUTHORIZED\""),
            std::string::npos)
      << by_id[refused.Header("X-Request-ID")];
  // Uses count because operator[] would insert the key it is asked about.
  EXPECT_EQ(by_id.count(probe.Header("X-Request-ID")), 0u) << "the healthy probe is left out";
}

TEST_F(ServiceTest, ControllerInventory) {
  Response r = Exchange(port_, "GET", "/internal/migration/controllers", {kBearer});
  ASSERT_EQ(r.status, 200);
  std::size_t rows = 0;
  // The search stores each match in the loop variable, and the increment steps past its first
  // character; without that the same row would be found forever.
  for (std::size_t at = 0; (at = r.body.find("\"controller\":", at)) != std::string::npos; ++at) {
    ++rows;
  }
  // The number is exact, so adding or removing a controller in the inventory means changing it
  // here.
  EXPECT_EQ(rows, 50u);
  EXPECT_NE(r.body.find(R"({"controller":"Base","owner":"api-shared","status":"inventory"})"),
            std::string::npos);
  // The declared length equals the bytes received, so the long listing arrived whole.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(ServiceTest, RequestIdIsOursAndFresh) {
  Response a = Exchange(port_, "GET", "/healthz", {"X-Request-ID: chosen-by-client"});
  Response b = Exchange(port_, "GET", "/healthz", {"X-Request-ID: chosen-by-client"});
  // The value the client sent does not fit the pattern, so a match proves it was replaced. Sending
  // it twice also shows that the new id is not derived from it.
  EXPECT_TRUE(std::regex_match(a.Header("X-Request-ID"), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a.Header("X-Request-ID"), b.Header("X-Request-ID"));
}

TEST_F(ServiceTest, LegacyRoutesWithVoiceOff) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow;
  };
  const std::string not_ready = "{\"error\":\"ROUTE_SOURCE_NOT_READY\"}\n";
  const std::string not_allowed = "{\"error\":\"METHOD_NOT_ALLOWED\"}\n";
  const std::string not_found = "404 page not found\n";
  // Paths match whatever their case, with or without the /sky prefix or a trailing slash. One
  // extra segment after /iot/XiaoDu still belongs to the route, two do not and give 404. A wrong
  // method is reported before the missing voice source, so GET /api/login is 405 and not 503, yet
  // POST /healthz is a 404.
  const std::vector<Case> cases = {
      {"POST", "/iot/XiaoDu", 503, not_ready, ""},
      {"GET", "/IOT/XIAODU", 503, not_ready, ""},
      {"POST", "/iot/xiaodu/", 503, not_ready, ""},
      {"POST", "/sky/iot/XiaoDu", 503, not_ready, ""},
      {"POST", "/iot/XiaoDu/extra", 503, not_ready, ""},
      {"DELETE", "/iot/aligenie", 503, not_ready, ""},
      {"POST", "/sky/api/refreshToken", 503, not_ready, ""},
      {"GET", "/api/login", 405, not_allowed, "POST"},
      {"GET", "/SKY/API/Device/Control", 405, not_allowed, "POST"},
      {"POST", "/iot/ChuangWei_HotelInfo", 405, not_allowed, "GET"},
      {"GET", "/iot", 404, not_found, ""},
      {"GET", "/iot/xiaodu/a/b", 404, not_found, ""},
      {"GET", "/no/such/thing", 404, not_found, ""},
      {"POST", "/healthz", 404, not_found, ""},
      {"GET", "/dashboard", 404, not_found, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = Exchange(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Allow"), c.allow);
    // The 404 is plain text. The legacy JSON answers carry no charset, unlike those of the probes
    // and internal listings.
    EXPECT_EQ(r.Header("Content-Type"),
              c.status == 404 ? "text/plain; charset=utf-8" : "application/json");
    EXPECT_EQ(r.Header("X-KAVEL-Service"), "api");
  }
}

TEST_F(ServiceTest, BodyIsNotReadWhenVoiceIsOff) {
  // A declared body that never arrives does not hold the answer back.
  Socket s;
  ASSERT_TRUE(s.Connect(port_));
  s.Send(
      "POST /iot/XiaoDu HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
      "100000\r\n\r\n");
  // The request promises 100000 bytes and sends none. A server that waited for them would leave
  // nothing to parse within three seconds, and the status check would fail.
  Response r = Parse(s.ReadAll(3s));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"ROUTE_SOURCE_NOT_READY\"}\n");
}

TEST_F(ServiceTest, UncleanPathsAreRedirected) {
  struct Case {
    std::string target, location;
  };
  // Repeated slashes collapse and dot segments are resolved: in "/x/../iot//XiaoDu/" the ".."
  // removes "x" and the double slash becomes one. A trailing slash survives, a final "/." goes
  // away, and the query is carried over unchanged.
  const std::vector<Case> cases = {
      {"//healthz", "/healthz"},
      {"/iot/./XiaoDu?a=1&b=2", "/iot/XiaoDu?a=1&b=2"},
      {"/x/../iot//XiaoDu/", "/iot/XiaoDu/"},
      {"/internal/modules/.", "/internal/modules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = Exchange(port_, "GET", c.target, {kBearer});
    EXPECT_EQ(r.status, 301) << r.raw;
    EXPECT_EQ(r.Header("Location"), c.location);
  }
}

TEST_F(ServiceTest, HeaderBlockLimit) {
  struct Case {
    // Length of one header value. 16,000 bytes plus less than 100 for the rest stay under 16,384
    // and pass; 16,384 bytes of filler exceed that figure as soon as anything else is added and
    // give 431.
    std::size_t filler;
    int status;
  };
  // The request line and the other fields take under 100 bytes.
  for (const Case& c : std::vector<Case>{{16'000, 200}, {16'384, 431}, {64'000, 431}}) {
    SCOPED_TRACE(c.filler);
    Response r = Exchange(port_, "GET", "/healthz", {"X-Filler: " + std::string(c.filler, 'f')});
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
  }
}

TEST_F(ServiceTest, SlowHeaderIsCut) {
  Socket s;
  ASSERT_TRUE(s.Connect(port_));
  const auto start = Clock::now();
  // The blank line that ends a header block is left out, so the request stays incomplete.
  s.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  // Keep trickling so only the header time limit, not an idle one, can end it.
  bool closed = false;
  while (!closed && Clock::now() - start < 10s) {
    // This wait also sets the pace, one more field about every 500 ms. In ten seconds that is some
    // 20 fields of 6 bytes, about 120 bytes, far too few to reach the header size limit.
    closed = s.WaitClosed(500ms);
    if (!closed) s.Send("X: y\r\n");
  }
  const auto took = Clock::now() - start;
  EXPECT_TRUE(closed);
  // The lower bound shows that the server gives a slow client some time, the upper one that
  // trickled fields do not extend it. The loop's own ten-second cap lies beyond both, so a
  // connection that stays open fails the test and does not hang it.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
}

TEST(LifecycleTest, StopWithNothingRunning) {
  struct Case {
    std::string level;
    int sig;
    bool logs_listening;
  };
  // The two cases cover both stop signals as well as both log levels; either signal must end an
  // idle service with status 0.
  for (const Case& c : std::vector<Case>{{"info", SIGTERM, true}, {"warn", SIGINT, false}}) {
    SCOPED_TRACE(c.level);
    const int port = FreePort();
    Env env = BaseEnv(port);
    env["LOG_LEVEL"] = c.level;
    Process p({}, env);
    ASSERT_TRUE(WaitAccepting(port));
    p.Signal(c.sig);
    EXPECT_EQ(p.Wait(3s), 0);
    const std::string out = p.FinalStdout();
    if (c.logs_listening) {
      const std::size_t listening =
          out.find("\"level\":\"INFO\",\"msg\":\"api listening\",\"address\":\"127.0.0.1:" +
                   std::to_string(port) + "\"}\n");
      const std::size_t started = out.find(
          "\"level\":\"INFO\",\"msg\":\"api started\",\"version\":\"development\",\"revision\":"
          "\"unknown\",\"modules\":\"voice-ingress\",\"port\":" +
          std::to_string(port) + "}\n");
      EXPECT_NE(listening, std::string::npos) << out;
      ASSERT_NE(started, std::string::npos) << out;
      // The address must be reported as bound before the service calls itself started.
      EXPECT_LT(listening, started);
      // The stop is the last word.
      const auto stopped = kavel::e2e::LogRecords(out, "api stopped");
      ASSERT_EQ(stopped.size(), 1u) << out;
      EXPECT_NE(stopped[0].find("\"level\":\"INFO\""), std::string::npos);
      EXPECT_NE(stopped[0].find("\"requests\":\"finished\""), std::string::npos);
      EXPECT_TRUE(out.ends_with(stopped[0] + "\n")) << out;
    } else {
      // Only what is at WARN or above: here the ingress, without voice, is not ready.
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
      }
    }
    EXPECT_EQ(p.FinalStderr(), "");
  }
}

TEST(LifecycleTest, ShutdownDeadlineWithARequestInProgress) {
  const int port = FreePort();
  Env env = BaseEnv(port);
  // Shorter than the header time limit, which SlowHeaderIsCut puts at 4.5 seconds or more, so the
  // unfinished request is still open when the shutdown time runs out.
  env["SHUTDOWN_TIMEOUT"] = "700ms";
  Process p({}, env);
  ASSERT_TRUE(WaitAccepting(port));
  // A request whose header is still arriving is in progress: the drain waits for it.
  Socket s;
  ASSERT_TRUE(s.Connect(port));
  s.Send("POST /iot/XiaoDu HTTP/1.1\r\nHost: x\r\n");
  // Gives the server time to read the partial header, so that the connection counts as busy when
  // the signal arrives.
  std::this_thread::sleep_for(100ms);
  const auto stop_at = Clock::now();
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  // A second signal during the drain is absorbed: neither earlier nor another status.
  p.Signal(SIGINT);
  // About 200 ms have passed since the first signal and this waits up to 300 more, which ends near
  // 500 ms, still before the 700 ms deadline. An empty result means the process is running.
  EXPECT_EQ(p.Wait(300ms), std::nullopt) << "ended before the shutdown time";
  // A drain that runs out of time ends with status 1, unlike the clean stop with 0.
  EXPECT_EQ(p.Wait(5s), 1);
  // Allows 50 ms less than the configured 700.
  EXPECT_GE(Clock::now() - stop_at, 650ms);
  const std::string out = p.FinalStdout();
  EXPECT_NE(out.find("\"level\":\"ERROR\",\"msg\":\"api server stopped\",\"error\":\"context "
                     "deadline exceeded\"}\n"),
            std::string::npos)
      << out;
}

// Nobody asks /readyz: the service's own checks still set the gauge and write the line. Here
// the ingress, without voice, is not ready.
TEST(LifecycleTest, ReadinessIsFollowedWithoutAProber) {
  const std::string kDashboard = "e2e-dashboard-token-0123456789abcdefgh";
  const int port = FreePort();
  Env env = BaseEnv(port);
  env["DASHBOARD_TOKEN"] = kDashboard;
  env["READINESS_INTERVAL"] = "1s";
  Process p({}, env);
  ASSERT_TRUE(WaitAccepting(port));
  // Seeing the line proves that a check has run, so the gauge read next is already set.
  ASSERT_TRUE(p.WaitForStdout("\"msg\":\"not ready\",\"module\":\"voice-ingress\"")) << p.Stdout();
  const Response page = Exchange(port, "GET", "/metrics", {"Authorization: Bearer " + kDashboard});
  EXPECT_NE(page.body.find("kavel_module_ready{module=\"voice-ingress\"} 0\n"), std::string::npos)
      << page.body;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
  EXPECT_EQ(kavel::e2e::LogRecords(p.FinalStdout(), "not ready").size(), 1u) << "once per change";
}

TEST(LifecycleTest, AddressInUse) {
  Socket taken;
  const int port = taken.Listen();
  ASSERT_GT(port, 0);
  Process p({}, BaseEnv(port));
  ASSERT_EQ(p.Wait(5s), 1);
  const std::string out = p.FinalStdout();
  // Nothing says it listens on an address it could not bind; the stop names the address.
  EXPECT_EQ(out.find("\"msg\":\"api listening\""), std::string::npos) << out;
  // The position found here is where the two searches below start, so an address printed earlier
  // in the log cannot satisfy them. The logger exists by now, so the error is on standard output
  // and not on standard error.
  const std::size_t stopped =
      out.find("\"level\":\"ERROR\",\"msg\":\"api server stopped\",\"error\":\"serve http: ");
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_NE(out.find("127.0.0.1:" + std::to_string(port), stopped), std::string::npos) << out;
  EXPECT_NE(out.find("address already in use", stopped), std::string::npos) << out;
}

// SIGHUP and SIGUSR1 end nothing: each is logged and ignored and the service goes on serving;
// SIGTERM still drains and stops.
TEST(LifecycleTest, HangUpAndUser1AreLoggedAndIgnored) {
  const int port = FreePort();
  Process p({}, BaseEnv(port));
  ASSERT_TRUE(WaitAccepting(port));
  for (int sig : {SIGHUP, SIGUSR1}) p.Signal(sig);
  // Waits for just one of the two lines; the SIGHUP line is looked for after the exit, so the test
  // does not depend on the order in which the signals are handled.
  ASSERT_TRUE(p.WaitForStdout("\"signal\":\"SIGUSR1\"")) << p.Stdout();
  // By default either signal would terminate a process, so still running after this wait shows
  // that both are handled.
  EXPECT_FALSE(p.Wait(300ms).has_value()) << "still running";
  EXPECT_EQ(Exchange(port, "GET", "/healthz").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
  const std::string out = p.FinalStdout();
  for (const char* name : {"SIGHUP", "SIGUSR1"}) {
    SCOPED_TRACE(name);
    const auto ignored = kavel::e2e::LogRecords(out, "signal ignored");
    bool seen = false;
    for (const std::string& line : ignored) {
      // The signal name and the WARN level have to be on the same line.
      seen = seen || (line.find(std::string("\"signal\":\"") + name + "\"") != std::string::npos &&
                      line.find("\"level\":\"WARN\"") != std::string::npos);
    }
    EXPECT_TRUE(seen) << out;
  }
  // A single stop record shows that the ignored signals did not begin a stop of their own.
  EXPECT_EQ(kavel::e2e::LogRecords(out, "api stopped").size(), 1u) << out;
}

}  // namespace
