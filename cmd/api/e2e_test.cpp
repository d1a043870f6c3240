// End-to-end: the real kavel-api binary, started with environment settings and spoken to
// over loopback sockets, as a platform, an internal caller or an operator would.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/loopback.h"

#ifndef KAVEL_API_BINARY
#error "KAVEL_API_BINARY must name the binary under test"
#endif

namespace {

using kavel::testsupport::FreePort;
using kavel::testsupport::WaitAccepting;
using Socket = kavel::testsupport::LoopbackSocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

const std::string kAdminToken = "e2e-admin-token-0123456789abcdefghij";

// One run of the binary with its standard output and error collected.
class Process {
 public:
  Process(std::vector<std::string> args, const Env& env) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);

    args.insert(args.begin(), KAVEL_API_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only what the test sets: nothing of the caller's environment leaks into the run.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << KAVEL_API_BINARY;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, stdout_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, stderr_); });
  }

  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    for (auto& t : readers_) t.join();
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nullopt when the process is still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto until = Clock::now() + limit;
    while (true) {
      int raw = 0;
      pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits until standard output holds `text`.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stdout_.find(text) != std::string::npos; });
  }

  std::string Stdout() {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  // Standard output once the process has closed it.
  std::string FinalStdout() {
    for (auto& t : readers_) t.join();
    readers_.clear();
    return Stdout();
  }
  std::string FinalStderr() {
    for (auto& t : readers_) t.join();
    readers_.clear();
    return Stderr();
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_;
  std::string stderr_;
  std::vector<std::thread> readers_;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

// Parses one answer from everything the server sent on a "Connection: close" exchange.
Response Parse(std::string raw) {
  Response r;
  r.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    std::size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
    at = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// One request on its own connection.
Response Exchange(int port, std::string_view method, std::string_view target,
                  std::vector<std::string> extra_headers = {}, std::string_view body = {}) {
  Socket s;
  if (!s.Connect(port)) return {};
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& h : extra_headers) req += h + "\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  s.Send(req);
  return Parse(s.ReadAll());
}

Env BaseEnv(int port) { return {{"HTTP_ADDR", "127.0.0.1:" + std::to_string(port)}}; }

TEST(CommandLineTest, VersionNeedsNoConfiguration) {
  Process p({"--version"}, {{"HTTP_ADDR", "no-colon"}, {"LOG_LEVEL", "verbose"}});
  ASSERT_EQ(p.Wait(5s), 0);
  const std::string out = p.FinalStdout();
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
  const std::vector<Case> cases = {
      {{}, {{"HTTP_ADDR", "no-colon"}}, "invalid HTTP_ADDR", ""},
      {{"--version", "extra"}, {{"HTTP_ADDR", ":0"}}, "invalid HTTP_ADDR port", ""},
      {{"-version"},
       {{"SHUTDOWN_TIMEOUT", "15"}},
       "SHUTDOWN_TIMEOUT must be a positive duration",
       ""},
      {{}, {{"LOG_LEVEL", "verbose"}}, "invalid LOG_LEVEL", ""},
      {{},
       {{"INTERNAL_API_TOKEN", "short-secret-value"}},
       "INTERNAL_API_TOKEN must have at least 32 characters and no line breaks",
       "short-secret-value"},
      {{}, {{"VOICE_ENABLED", "yes"}}, "invalid VOICE_ENABLED", ""},
  };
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
    if (!c.secret.empty()) {
      EXPECT_EQ(err.find(c.secret), std::string::npos);
    }
  }
}

// One service for the request checks below.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = FreePort();
    Env env = BaseEnv(port_);
    env["INTERNAL_API_TOKEN"] = kAdminToken;
    process_ = new Process({}, env);
    ASSERT_TRUE(WaitAccepting(port_)) << process_->Stdout();
  }
  static void TearDownTestSuite() {
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->Wait(5s), 0);
    delete process_;
    process_ = nullptr;
  }

  static int port_;
  static Process* process_;
};
int ServiceTest::port_ = 0;
Process* ServiceTest::process_ = nullptr;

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
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_TRUE(std::regex_match(r.Header("X-Request-ID"), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("X-KAVEL-Service"), "api");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
}

TEST_F(ServiceTest, ControllerInventory) {
  Response r = Exchange(port_, "GET", "/internal/migration/controllers", {kBearer});
  ASSERT_EQ(r.status, 200);
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = r.body.find("\"controller\":", at)) != std::string::npos; ++at) {
    ++rows;
  }
  EXPECT_EQ(rows, 50u);
  EXPECT_NE(r.body.find(R"({"controller":"Base","owner":"api-shared","status":"inventory"})"),
            std::string::npos);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(ServiceTest, RequestIdIsOursAndFresh) {
  Response a = Exchange(port_, "GET", "/healthz", {"X-Request-ID: chosen-by-client"});
  Response b = Exchange(port_, "GET", "/healthz", {"X-Request-ID: chosen-by-client"});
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
  Response r = Parse(s.ReadAll(3s));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"ROUTE_SOURCE_NOT_READY\"}\n");
}

TEST_F(ServiceTest, UncleanPathsAreRedirected) {
  struct Case {
    std::string target, location;
  };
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
  s.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  // Keep trickling so only the header time limit, not an idle one, can end it.
  bool closed = false;
  while (!closed && Clock::now() - start < 10s) {
    closed = s.WaitClosed(500ms);
    if (!closed) s.Send("X: y\r\n");
  }
  const auto took = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
}

TEST(LifecycleTest, StopWithNothingRunning) {
  struct Case {
    std::string level;
    int sig;
    bool logs_listening;
  };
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
      EXPECT_NE(out.find("\"level\":\"INFO\",\"msg\":\"api listening\",\"address\":\"127.0.0.1:" +
                         std::to_string(port) + "\"}\n"),
                std::string::npos)
          << out;
    } else {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(p.FinalStderr(), "");
  }
}

TEST(LifecycleTest, ShutdownDeadlineWithARequestInProgress) {
  const int port = FreePort();
  Env env = BaseEnv(port);
  env["SHUTDOWN_TIMEOUT"] = "700ms";
  Process p({}, env);
  ASSERT_TRUE(WaitAccepting(port));
  // A request whose header is still arriving is in progress: the drain waits for it.
  Socket s;
  ASSERT_TRUE(s.Connect(port));
  s.Send("POST /iot/XiaoDu HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(100ms);
  const auto stop_at = Clock::now();
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  // A second signal during the drain is absorbed: neither earlier nor another status.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(300ms), std::nullopt) << "ended before the shutdown time";
  EXPECT_EQ(p.Wait(5s), 1);
  EXPECT_GE(Clock::now() - stop_at, 650ms);
  const std::string out = p.FinalStdout();
  EXPECT_NE(out.find("\"level\":\"ERROR\",\"msg\":\"api server stopped\",\"error\":\"context "
                     "deadline exceeded\"}\n"),
            std::string::npos)
      << out;
}

TEST(LifecycleTest, AddressInUse) {
  Socket taken;
  const int port = taken.Listen();
  ASSERT_GT(port, 0);
  Process p({}, BaseEnv(port));
  ASSERT_EQ(p.Wait(5s), 1);
  const std::string out = p.FinalStdout();
  const std::size_t listening =
      out.find("\"msg\":\"api listening\",\"address\":\"127.0.0.1:" + std::to_string(port) + "\"");
  const std::size_t stopped =
      out.find("\"level\":\"ERROR\",\"msg\":\"api server stopped\",\"error\":\"serve http: ");
  ASSERT_NE(listening, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(listening, stopped);
  EXPECT_NE(out.find("address already in use", stopped), std::string::npos) << out;
}

}  // namespace
