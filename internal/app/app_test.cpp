/*
 * Runs App over real loopback sockets and checks how it serves, stops and fails. RunningApp puts
 * Run on a background thread; a test polls until the port accepts, cancels the context to start
 * the shutdown and reads Run's result from the future. HoldModule keeps a request inside its
 * handler until the test sets release, which lets a test choose whether work is in progress when
 * the stop comes. Such a test must see the handler entered before it cancels, or the stop could
 * win the race and find nothing to wait for.
 */
#include "internal/app/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/web/server.h"
#include "internal/testsupport/matchers.h"

namespace kavel::app {
namespace {

namespace web = platform::web;
using namespace std::chrono_literals;

// A loopback socket; listening keeps its port taken.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Socket() {
    // A failed socket() leaves -1 here, which is no descriptor to close.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by then its number may belong to another
  // thread's socket.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The zeroed address asks for port 0, so the kernel picks a free one; getsockname reads back
  // which, returned in host byte order.
  int Listen() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // True means the kernel completed the connection, which needs a listening socket but not that
  // the server has accepted it yet.
  bool Connect(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // A short send counts as a failure. The ASSERT leaves just this function: the test is marked
  // failed, but the caller goes on.
  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }
  // What arrives until `until_text` has been seen, the peer closes, or `limit` passes.
  std::string ReadUntil(std::string_view until_text, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(until_text) == std::string::npos) {
      // Recomputed each round, so a peer that trickles bytes cannot stretch the limit. Less than a
      // whole millisecond left rounds down to 0 and ends the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // A timeout or a close gives back the partial text, so the caller's assertion can show what
    // did arrive.
    return got;
  }

 private:
  int fd_;
};

// The port number is read before the socket closes on return; the close frees the port for the
// caller to bind.
int FreePort() {
  Socket s;
  return s.Listen();
}

// Polls `flag` until it is set or `limit` passes; false when it never was.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Answers "GET /hold" only when told to.
class HoldModule : public platform::Module {
 public:
  std::string Name() const override { return "hold"; }
  core::Error Ready(const core::Context&) const override { return {}; }
  core::Error Register(web::Router& router) const override {
    // The handler keeps a bare pointer to the module, so the module must outlive the serving. The
    // tests declare their shared_ptr before the RunningApp, which is therefore destroyed first.
    return router.Handle("GET /hold", [this](web::ResponseWriter& w, web::Request& r) {
      entered.store(true);
      // Counts handlers that have started and is not lowered when one finishes, so an unchanged
      // value proves that no further request got in.
      inside.fetch_add(1);
      // Bounded, so that a test that never releases fails instead of hanging; a handler waits
      // through its context, which tearing the server down ends.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!release.load() && std::chrono::steady_clock::now() < until &&
             !r.Context().SleepFor(1ms)) {
      }
      w.WriteHeader(204);
      // Last touch of the module: once a test sees this, the handler uses none of the flags any
      // more.
      exited.store(true);
    });
  }
  // Mutable because Register is const and its handler writes through a const this; atomic because
  // handlers run on server threads while the test reads and sets them.
  mutable std::atomic<bool> entered{false};
  mutable std::atomic<int> inside{0};
  mutable std::atomic<bool> release{false};
  mutable std::atomic<bool> exited{false};
};

// Filled by hand instead of through config::Load, so the level's text and its threshold are both
// set here. Fields not named keep their defaults.
config::Config ConfigFor(int port, core::Duration shutdown) {
  config::Config cfg;
  cfg.HTTPAddr = "127.0.0.1:" + std::to_string(port);
  cfg.LogLevel = "error";
  cfg.LogThreshold = 8;
  cfg.ShutdownTimeout = shutdown;
  return cfg;
}

// Connects until the server accepts or `limit` passes.
bool WaitListening(int port, std::chrono::milliseconds limit = 2s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A new socket for each try, since one whose connect failed cannot be relied on for another.
    // The one that succeeds closes on return without sending a request.
    Socket s;
    if (s.Connect(port)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// An App serving on a free loopback port in the background until `cancel` is called.
struct RunningApp {
  RunningApp(core::Duration shutdown, platform::ModuleList modules)
      : port(FreePort()), app{ConfigFor(port, shutdown), std::move(modules)} {
    auto made = core::Context::WithCancel(core::Context::Background());
    ctx = made.ctx;
    cancel = made.cancel;
    // Started last: the new thread reads app and ctx at once, so both must have their final
    // values.
    run = std::async(std::launch::async, [this] { return app.Run(ctx); });
  }
  ~RunningApp() {
    // Needed when a failed ASSERT leaves the test before its own cancel; Run would otherwise not
    // return and the wait below would hang.
    cancel();
    // get() empties the future, and waiting on an empty one is undefined, hence the check.
    if (run.valid()) run.wait();
  }

  // Declared before app, whose initializer reads it; members are initialized in declaration order.
  const int port;
  const App app;
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancel;
  std::future<core::Error> run;
};

// Sends a request the HoldModule keeps until released.
void SendHold(Socket& client, int port) {
  ASSERT_TRUE(client.Connect(port));
  client.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(AppTest, StopsCleanlyWhenNothingRuns) {
  // The largest shutdown time Load accepts must not wrap the shutdown deadline.
  for (core::Duration shutdown : {core::Duration(5s), core::Duration::max()}) {
    SCOPED_TRACE(shutdown.count());
    RunningApp a(shutdown, {});
    ASSERT_TRUE(WaitListening(a.port));
    const auto stop_at = std::chrono::steady_clock::now();
    a.cancel();
    ASSERT_EQ(a.run.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(a.run.get().ok());
    // With nothing in progress the stop must not use up its allowance, which is 5 seconds or more
    // in both rounds.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s);
  }
}

TEST(AppTest, ShutdownGivesUpAtItsDeadline) {
  auto hold = std::make_shared<HoldModule>();
  RunningApp a(200ms, {hold});
  ASSERT_TRUE(WaitListening(a.port));
  Socket client;
  SendHold(client, a.port);
  ASSERT_TRUE(WaitFor(hold->entered));
  a.cancel();
  ASSERT_EQ(a.run.wait_for(3s), std::future_status::ready);
  // Taken before the release, so the result cannot come from the request finishing.
  core::Error err = a.run.get();
  hold->release.store(true);
  // The handler's context ended with the server: it has finished, or is about to.
  ASSERT_TRUE(WaitFor(hold->exited));
  EXPECT_THAT(err, testsupport::IsError(core::DeadlineExceeded)) << err.Message();
  // The exact text also shows that a failed stop does not get the "serve http: " prefix of a
  // serving failure.
  EXPECT_EQ(err.Message(), "context deadline exceeded");
}

TEST(AppTest, ShutdownWaitsForARequestThatFinishesInTime) {
  auto hold = std::make_shared<HoldModule>();
  RunningApp a(5s, {hold});
  ASSERT_TRUE(WaitListening(a.port));
  Socket client;
  SendHold(client, a.port);
  ASSERT_TRUE(WaitFor(hold->entered));
  a.cancel();
  // Timeout is the wanted status: 100ms into a 5s allowance Run must still be waiting for the held
  // request.
  EXPECT_EQ(a.run.wait_for(100ms), std::future_status::timeout) << "did not wait for the request";
  hold->release.store(true);
  ASSERT_EQ(a.run.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(a.run.get().ok());
}

// Every port Load accepts is one the runner binds: signs and leading zeros included.
TEST(AppTest, ListensOnEveryPortFormLoadAccepts) {
  // With port 8080 the forms give "+8080", "08080" and "+008080", while the client connects to
  // plain 8080.
  for (const std::string form : {"+", "0", "+00"}) {
    SCOPED_TRACE(form);
    const int port = FreePort();
    std::string addr = "127.0.0.1:" + form + std::to_string(port);
    auto cfg = config::Load([&](std::string_view name) {
      if (name == "HTTP_ADDR") return addr;
      if (name == "LOG_LEVEL") return std::string("error");
      return std::string();
    });
    ASSERT_TRUE(cfg) << cfg.error().Message();
    const App app{*cfg, {}};
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    auto run = std::async(std::launch::async, [&app, ctx = ctx] { return app.Run(ctx); });
    // EXPECT, not ASSERT: leaving here would skip cancel, and the destructor of a std::async
    // future blocks until Run returns.
    EXPECT_TRUE(WaitListening(port));
    cancel();
    ASSERT_EQ(run.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(run.get().ok());
  }
}

TEST(AppTest, ServingFailures) {
  Socket taken;
  // The socket stays open and listening for the whole test, so Run's bind to the same port fails.
  const int port = taken.Listen();
  App app{ConfigFor(port, 1s), {}};
  // Runs on the test's own thread with a context that does not end, so it returns just because
  // serving fails.
  core::Error err = app.Run(core::Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Message().starts_with("serve http: ")) << err.Message();
  EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
  EXPECT_THAT(err, ::testing::Not(testsupport::IsError(web::ErrServerClosed)));
}

TEST(AppTest, FrontErrorIsReturnedUnchanged) {
  // One null module. The error must compare equal to the module error itself, without the "serve
  // http: " prefix.
  App app{ConfigFor(FreePort(), 1s), {nullptr}};
  EXPECT_EQ(app.Run(core::Context::Background()), platform::ErrInvalidModule);
}

// The gate over real connections: the server lets more than 32 handlers start, so the
// 33rd request reaches the gate and is refused there, while 32 handlers are blocked.
TEST(AppTest, ThirtyThirdConcurrentRequestIsRefusedOverTheWire) {
  auto hold = std::make_shared<HoldModule>();
  RunningApp a(5s, {hold});
  ASSERT_TRUE(WaitListening(a.port));

  // Keeps the 32 connections open until their answers are read. Socket can be neither copied nor
  // moved, hence the pointers.
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<Socket>());
    SendHold(*held.back(), a.port);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (hold->inside.load() < 32 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(hold->inside.load(), 32);

  Socket extra;
  SendHold(extra, a.port);
  // Stops at the end of the body, not at a close, since the server may keep the connection open.
  const std::string answer = extra.ReadUntil("SERVER_BUSY\"}\n", 10s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  // The body must follow the blank line directly; a chunked answer would have a size line in
  // between.
  EXPECT_NE(answer.find("\r\n\r\n{\"error\":\"SERVER_BUSY\"}\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("X-Request-ID"), std::string::npos) << answer;
  EXPECT_EQ(hold->inside.load(), 32);

  hold->release.store(true);
  for (auto& s : held) {
    // A 204 has no body, so the blank line after the headers ends the answer.
    const std::string done = s->ReadUntil("\r\n\r\n", 10s);
    EXPECT_TRUE(done.starts_with("HTTP/1.1 204 ")) << done;
  }
  // All 32 answers have been read by now, so nothing is left for the shutdown to wait for.
  a.cancel();
  ASSERT_EQ(a.run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(a.run.get().ok());
}

}  // namespace
}  // namespace kavel::app
