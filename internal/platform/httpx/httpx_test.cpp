#include "internal/platform/httpx/httpx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/web/test_client.h"
#include "internal/testsupport/fake_server.h"
#include "internal/testsupport/matchers.h"

namespace kavel::platform::httpx {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::FakeServer;
using testsupport::FillerBytes;

FakeServer StartServer(bool tls, std::shared_ptr<const testsupport::TestCA> ca = nullptr) {
  auto started = FakeServer::Start({.tls = tls, .ca = std::move(ca)});
  if (!started) {
    ADD_FAILURE() << started.error().Message();
    std::abort();
  }
  return std::move(started).value();
}

Client NewClient(core::Duration timeout, std::optional<std::string> ca_file) {
  auto client = Client::New({.timeout = timeout, .ca_file = std::move(ca_file)});
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    std::abort();
  }
  return std::move(client).value();
}

Request Get(const FakeServer& server, std::string_view path) {
  return Request{.method = "GET", .url = server.BaseURL() + std::string(path)};
}

Request GetURL(std::string url) { return Request{.method = "GET", .url = std::move(url)}; }

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class DoTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { server_.emplace(StartServer(GetParam())); }
  FakeServer& server() { return *server_; }
  Client NewClientFor(core::Duration timeout) { return NewClient(timeout, server().CAFile()); }

 private:
  std::optional<FakeServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Schemes, DoTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

Answer Trickle(std::size_t size, std::chrono::milliseconds every) {
  Answer a;
  a.body = FillerBytes(0, size);
  a.trickle_every = every;
  return a;
}

TEST_P(DoTest, OutcomeTable) {
  Answer exact;
  exact.body = FillerBytes(0, kMaxResponseBytes);
  Answer over_by_one;
  over_by_one.generated_body = kMaxResponseBytes + 1;
  Answer far_over;
  far_over.generated_body = 10 * kMaxResponseBytes;
  Answer redirect = Answer::Text(302, "moved");
  redirect.headers.push_back({"Location", "/elsewhere"});
  Answer cut_head;
  cut_head.cut = Answer::Cut::kBeforeHead;
  Answer cut_body;
  cut_body.body = FillerBytes(0, 1000);
  cut_body.cut = Answer::Cut::kMidBody;
  cut_body.cut_after = 100;
  Answer slow_head = Answer::Text(200, "late");
  slow_head.delay = 3s;

  struct Row {
    const char* name;
    Answer answer;
    core::Duration client_timeout;
    std::optional<core::Duration> ctx_timeout;
    int status;
    core::Error error;
    std::string body;
  };
  const Row rows[] = {
      {"exactly the cap", exact, 8s, {}, 200, {}, exact.body},
      {"one byte over the cap", over_by_one, 8s, {}, 200, ErrInvalidUpstreamResponse, ""},
      {"ten times the cap", far_over, 8s, {}, 200, ErrInvalidUpstreamResponse, ""},
      {"error status is an answer", Answer::Text(503, "busy"), 8s, {}, 503, {}, "busy"},
      {"redirect is the final answer", redirect, 8s, {}, 302, {}, "moved"},
      {"no content", Answer::Text(204, ""), 8s, {}, 204, {}, ""},
      {"slow body within the limits", Trickle(20, 10ms), 8s, 8s, 200, {}, FillerBytes(0, 20)},
      {"cut before the head", cut_head, 8s, {}, 0, ErrTransportUnknown, ""},
      {"cut mid-body", cut_body, 8s, {}, 200, ErrInvalidUpstreamResponse, ""},
      {"client limit before the head", slow_head, 300ms, 30s, 0, ErrTransportUnknown, ""},
      {"client limit mid-body", Trickle(100, 50ms), 300ms, 30s, 200, ErrInvalidUpstreamResponse,
       ""},
      {"context deadline before the head", slow_head, 8s, 300ms, 0, core::DeadlineExceeded, ""},
      {"context deadline mid-body", Trickle(100, 50ms), 8s, 300ms, 200, ErrInvalidUpstreamResponse,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server().ClearRequests();
    server().On("GET", "/answer", row.answer);
    server().On("GET", "/elsewhere", Answer::Text(200, "followed"));
    // A fresh client per row, so no row sees another's connection.
    Client client = NewClientFor(row.client_timeout);
    auto [ctx, cancel] =
        row.ctx_timeout ? core::Context::WithTimeout(core::Context::Background(), *row.ctx_timeout)
                        : core::Context::WithCancel(core::Context::Background());

    DoResult got = Do(ctx, client, Get(server(), "/answer"));

    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.error, row.error) << got.error.Message();
    EXPECT_EQ(got.body.size(), row.body.size());
    EXPECT_TRUE(got.body == row.body);
    // Sent once: never repeated, never redirected.
    EXPECT_EQ(server().RequestCount(), 1u);
  }
}

TEST_P(DoTest, ContextEndedBeforeSendingSendsNothing) {
  server().On("GET", "/answer", Answer::Text(200, "ok"));
  Client client = NewClientFor(8s);
  auto [past, cancel_past] =
      core::Context::WithDeadline(core::Context::Background(), core::Clock::now() - 1s);
  auto [cancelled, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  struct Row {
    const char* name;
    core::Context ctx;
    core::Error error;
  };
  for (const Row& row : {Row{"past its deadline", past, core::DeadlineExceeded},
                         Row{"cancelled", cancelled, core::Canceled}}) {
    SCOPED_TRACE(row.name);
    DoResult got = Do(row.ctx, client, Get(server(), "/answer"));
    EXPECT_EQ(got.error, row.error);
    EXPECT_EQ(got.status, 0);
  }
  EXPECT_EQ(server().AcceptedConnections(), 0u);
}

TEST_P(DoTest, CancelMidFlightReturnsCanceled) {
  Answer slow = Answer::Text(200, "late");
  slow.delay = 30s;
  server().On("GET", "/slow", slow);
  Client client = NewClientFor(60s);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    if (server().WaitForRequests(1, 10s)) cancel();
  });
  DoResult got = Do(ctx, client, Get(server(), "/slow"));
  canceller.join();
  EXPECT_EQ(got.error, core::Canceled);
  EXPECT_EQ(got.status, 0);
}

// The client's connections are shared by all its callers: a thread that never called it
// before reuses the connection another one opened, and calls at once open no more than run.
TEST_P(DoTest, ConnectionsAreSharedByTheClientsCallers) {
  server().On("GET", "/ping", Answer::Text(200, "pong"));
  Client client = NewClientFor(8s);
  auto ping = [&] {
    DoResult got = Do(core::Context::Background(), client, Get(server(), "/ping"));
    got.lease.Accept();
    return got.error;
  };
  for (int i = 0; i < 20; ++i) {
    core::Error err = ping();
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  EXPECT_EQ(server().AcceptedConnections(), 1u);
  std::thread([&] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(ping().ok());
  }).join();
  EXPECT_EQ(server().AcceptedConnections(), 1u);

  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!ping().ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(server().AcceptedConnections(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(server().RequestCount(), 25u + kThreads * 10u);
}

// Calls made for a request with notes count in them, answered or not, and carry its trace
// parent; without notes, or with an empty trace parent, no traceparent goes out, and one the
// caller set is left as it is.
TEST_P(DoTest, NotesCountCallsAndCarryTheTraceParent) {
  server().On("GET", "/ping", Answer::Text(200, "pong"));
  Client client = NewClientFor(8s);
  const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  auto notes = std::make_shared<core::RequestNotes>();
  notes->SetTraceParent(parent);
  const core::Context ctx = core::Context::WithNotes(core::Context::Background(), notes);

  ASSERT_TRUE(Do(ctx, client, Get(server(), "/ping")).error.ok());
  Request own = Get(server(), "/ping");
  own.headers.push_back({"traceparent", "00-own"});
  ASSERT_TRUE(Do(ctx, client, own).error.ok());
  ASSERT_TRUE(Do(core::Context::Background(), client, Get(server(), "/ping")).error.ok());
  auto empty = std::make_shared<core::RequestNotes>();
  ASSERT_TRUE(Do(core::Context::WithNotes(core::Context::Background(), empty), client,
                 Get(server(), "/ping"))
                  .error.ok());
  Request refused = Get(server(), "/ping");
  refused.url = "http://127.0.0.1:1/ping";
  EXPECT_FALSE(Do(ctx, client, refused).error.ok());

  auto requests = server().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].HeaderValue("traceparent"), parent);
  EXPECT_EQ(requests[1].HeaderValue("traceparent"), "00-own");
  EXPECT_FALSE(requests[2].HasHeader("traceparent"));
  EXPECT_FALSE(requests[3].HasHeader("traceparent"));
  const core::RequestNotes::Snapshot seen = notes->Read();
  EXPECT_EQ(seen.calls, 3u);
  EXPECT_GT(seen.call_time.count(), 0);
  EXPECT_EQ(empty->Read().calls, 1u);
}

// A reused connection that closes after reading the request and before answering may have
// delivered it, whatever the method: sending it again on a new connection could act twice.
TEST_P(DoTest, RequestIsNotRepeatedWhenReusedConnectionDrops) {
  Answer cut;
  cut.cut = Answer::Cut::kBeforeHead;
  server().On("GET", "/ping", Answer::Text(200, "pong"));
  struct Row {
    const char* name;
    Request request;
  };
  const std::string url = server().BaseURL() + "/drop";
  const Row rows[] = {
      {"GET", {.method = "GET", .url = url}},
      {"HEAD", {.method = "HEAD", .url = url}},
      {"POST with a body", {.method = "POST", .url = url, .body = R"({"on":true})"}},
      {"DELETE", {.method = "DELETE", .url = url}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server().On(row.request.method, "/drop", cut);
    server().ClearRequests();
    Client client = NewClientFor(8s);
    DoResult ping = Do(core::Context::Background(), client, Get(server(), "/ping"));
    ASSERT_TRUE(ping.error.ok()) << ping.error.Message();
    ping.lease.Accept();

    DoResult got = Do(core::Context::Background(), client, row.request);
    EXPECT_EQ(got.error, ErrTransportUnknown) << got.error.Message();
    EXPECT_EQ(got.status, 0);

    auto requests = server().Requests();
    EXPECT_EQ(requests.size(), 2u) << "the ping and exactly one copy of the dropped request";
    if (requests.size() >= 2) {
      EXPECT_EQ(requests[1].method, row.request.method);
      EXPECT_EQ(requests[1].path, "/drop");
      EXPECT_EQ(requests[1].body, row.request.body);
      EXPECT_EQ(requests[1].connection, requests[0].connection);
    }

    // The refusal belongs to that one call: the next one goes out normally.
    DoResult next = Do(core::Context::Background(), client, Get(server(), "/ping"));
    EXPECT_TRUE(next.error.ok()) << next.error.Message();
    EXPECT_EQ(next.body, "pong");
  }
}

// A socket listening on a free loopback port, which goes to `port`.
int ListenLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A listener whose accept queue is full: the kernel drops further connection attempts,
// so a connect to it hangs until someone's limit ends it.
class FullListener {
 public:
  FullListener() {
    fd_ = ListenLoopback(0, port_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A request's own connect limit replaces the client's: the connect gives up before the
// caller's deadline, as a transport failure and not as the end of the caller's context.
TEST(Send, RequestConnectTimeoutReplacesTheClients) {
  FullListener full;
  auto client = Client::New({.timeout = 30s, .connect_timeout = 20s});
  ASSERT_TRUE(client);
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 5s);
  Request request{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(full.port()) + "/"};
  request.connect_timeout = 200ms;
  auto sent = client->Send(ctx, request, 1024);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), testsupport::IsError(ErrTransportUnknown)) << sent.error().Message();
  EXPECT_FALSE(ctx.Done()) << "the request's connect limit did not end the connect";
  cancel();

  request.connect_timeout = core::Duration::zero();
  auto refused = client->Send(core::Context::Background(), request, 1024);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), testsupport::IsError(ErrTransportUnknown));
}

TEST(Do, ClosedPortIsTransportUnknown) {
  std::string url;
  {
    FakeServer gone = StartServer(false);
    url = gone.BaseURL() + "/x";
  }
  Client client = NewClient(8s, std::nullopt);
  DoResult got = Do(core::Context::Background(), client, Request{.url = url});
  EXPECT_EQ(got.error, ErrTransportUnknown);
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.body.empty());
}

TEST(Do, RequestIsSentAsGiven) {
  FakeServer server = StartServer(false);
  Client client = NewClient(8s, std::nullopt);
  const std::string binary("a\0b\r\nc", 6);
  struct Row {
    const char* name;
    Request request;
    std::string target;
    std::string content_length;  // "" for none
  };
  const Row rows[] = {
      {"GET carries no body headers",
       {.method = "GET", .url = server.BaseURL() + "/me"},
       "/me",
       ""},
      {"POST without body says so", {.method = "POST", .url = server.BaseURL() + "/a"}, "/a", "0"},
      {"POST body bytes exact",
       {.method = "POST", .url = server.BaseURL() + "/a", .body = binary},
       "/a",
       "6"},
      {"PUT with body", {.method = "PUT", .url = server.BaseURL() + "/p", .body = "x"}, "/p", "1"},
      {"DELETE without body", {.method = "DELETE", .url = server.BaseURL() + "/d"}, "/d", ""},
      {"query and path kept as written",
       {.method = "GET", .url = server.BaseURL() + "/a/../b%2Fc?z=1&a=%20+"},
       "/a/../b%2Fc?z=1&a=%20+",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.ClearRequests();
    DoResult got = Do(core::Context::Background(), client, row.request);
    ASSERT_EQ(got.status, 404) << got.error.Message();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, row.request.method);
    EXPECT_EQ(seen.target, row.target);
    EXPECT_EQ(seen.body, row.request.body);
    EXPECT_EQ(seen.HeaderValue("Content-Length"), row.content_length);
    EXPECT_EQ(seen.HeaderValue("Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_FALSE(seen.HasHeader("Content-Type"));
    EXPECT_FALSE(seen.HasHeader("Accept"));
    EXPECT_FALSE(seen.HasHeader("Expect"));
    EXPECT_FALSE(seen.HasHeader("Transfer-Encoding"));
  }
}

TEST(Do, HeadersAreSentInOrder) {
  FakeServer server = StartServer(false);
  Client client = NewClient(8s, std::nullopt);
  Request request{.method = "POST",
                  .url = server.BaseURL() + "/h",
                  .headers = {{"Authorization", "Bearer t"},
                              {"X-TESK-Source", "kavel-api"},
                              {"Content-Type", "application/json"},
                              {"X-Empty", ""},
                              {"X-Twice", "1"},
                              {"X-Twice", "2"},
                              {"Content-Length", "999"}},
                  .body = std::string(2 * 1024 * 1024, 'b')};
  const Request before = request;
  DoResult got = Do(core::Context::Background(), client, request);
  ASSERT_EQ(got.status, 404) << got.error.Message();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::pair<std::string, std::string>> custom;
  for (const auto& h : requests[0].headers) {
    if (h.name.starts_with("X-") || h.name == "Authorization" || h.name == "Content-Type") {
      custom.emplace_back(h.name, h.value);
    }
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Authorization", "Bearer t"},
      {"X-TESK-Source", "kavel-api"},
      {"Content-Type", "application/json"},
      {"X-Empty", ""},
      {"X-Twice", "1"},
      {"X-Twice", "2"}};
  EXPECT_EQ(custom, want);
  EXPECT_EQ(requests[0].HeaderValue("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(requests[0].body.size(), request.body.size());
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
  EXPECT_EQ(request.headers.size(), before.headers.size());
  EXPECT_EQ(request.url, before.url);
}

TEST(Do, UnsendableRequestsAreRefusedBeforeSending) {
  FakeServer server = StartServer(false);
  Client client = NewClient(8s, std::nullopt);
  const std::string base = server.BaseURL();
  struct Row {
    const char* name;
    Request request;
  };
  const Row rows[] = {
      {"line break in a header value",
       {.url = base + "/", .headers = {{"X-A", "a\r\nX-Injected: 1"}}}},
      {"colon in a header name", {.url = base + "/", .headers = {{"X-A: b", "c"}}}},
      {"empty header name", {.url = base + "/", .headers = {{"", "c"}}}},
      {"space in the method", {.method = "GET /x HTTP/1.1\r\n", .url = base + "/"}},
      {"empty method", {.method = "", .url = base + "/"}},
      {"space in the URL", {.url = base + "/a b"}},
      {"line break in the URL", {.url = base + "/a\r\nX: y"}},
      {"file scheme", {.url = "file:///etc/passwd"}},
      {"ftp scheme", {.url = "ftp://127.0.0.1/"}},
      {"no scheme", {.url = "127.0.0.1:1/"}},
      {"credentials in the URL",
       {.url = "http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/"}},
      {"port out of range", {.url = "http://127.0.0.1:65536/"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DoResult got = Do(core::Context::Background(), client, row.request);
    EXPECT_EQ(got.error, ErrTransportUnknown);
    EXPECT_EQ(got.status, 0);
  }
  EXPECT_EQ(server.AcceptedConnections(), 0u);
}

TEST(Send, ReadsAtMostOneByteOverItsLimit) {
  FakeServer server = StartServer(false);
  Answer huge;
  huge.generated_body = 10 * 1024 * 1024;
  huge.headers.push_back({"X-Kind", "filler"});
  server.On("GET", "/huge", huge);
  Client client = NewClient(8s, std::nullopt);

  auto got = client.Send(core::Context::Background(), Get(server, "/huge"), 65'536);

  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body_error.ok()) << got->body_error.Message();
  EXPECT_EQ(got->body.size(), 65'537u);
  EXPECT_TRUE(got->body == FillerBytes(0, 65'537));
  EXPECT_EQ(HeaderValue(got->headers, "x-kind"), "filler");
  EXPECT_EQ(HeaderValue(got->headers, "Content-Length"), std::to_string(10 * 1024 * 1024));
  EXPECT_EQ(HeaderValue(got->headers, "X-Absent"), "");
}

TEST(Send, FailuresSayWhereTheyHappened) {
  FakeServer server = StartServer(false);
  Answer cut_body;
  cut_body.body = "0123456789";
  cut_body.cut = Answer::Cut::kMidBody;
  cut_body.cut_after = 4;
  server.On("GET", "/cut", cut_body);
  Answer slow = Answer::Text(200, "late");
  slow.delay = 5s;
  server.On("GET", "/slow", slow);
  Client client = NewClient(8s, std::nullopt);

  auto body_cut = client.Send(core::Context::Background(), Get(server, "/cut"), 100);
  ASSERT_TRUE(body_cut) << body_cut.error().Message();
  EXPECT_EQ(body_cut->status, 200);
  EXPECT_THAT(body_cut->body_error, testsupport::IsError(ErrInvalidUpstreamResponse));
  EXPECT_EQ(body_cut->body, "0123");

  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 200ms);
  auto timed_out = client.Send(ctx, Get(server, "/slow"), 100);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), core::DeadlineExceeded);

  Client short_client = NewClient(200ms, std::nullopt);
  auto limited = short_client.Send(core::Context::Background(), Get(server, "/slow"), 100);
  ASSERT_FALSE(limited);
  EXPECT_THAT(limited.error(), testsupport::IsError(ErrTransportUnknown));
  EXPECT_TRUE(limited.error().Message().starts_with(ErrTransportUnknown.Message()));
}

TEST(TLS, TrustComesFromTheConfiguredAuthority) {
  auto own_ca = testsupport::TestCA::New();
  ASSERT_TRUE(own_ca) << own_ca.error().Message();
  FakeServer shared_ca_server = StartServer(true);
  FakeServer own_ca_server = StartServer(true, *own_ca);
  ASSERT_NE(shared_ca_server.CAFile(), own_ca_server.CAFile());
  shared_ca_server.On("GET", "/", Answer::Text(200, "secure"));
  own_ca_server.On("GET", "/", Answer::Text(200, "secure"));

  struct Row {
    const char* name;
    const FakeServer* server;
    std::optional<std::string> ca_file;
    const char* env;  // SSL_CERT_FILE while the client is built; null for unset
    bool trusted;
  };
  const Row rows[] = {
      {"server's authority", &shared_ca_server, shared_ca_server.CAFile(), nullptr, true},
      {"another authority", &own_ca_server, shared_ca_server.CAFile(), nullptr, false},
      {"system store", &shared_ca_server, std::nullopt, nullptr, false},
      {"SSL_CERT_FILE names the authority", &own_ca_server, std::nullopt,
       own_ca_server.CAFile().c_str(), true},
      {"option wins over SSL_CERT_FILE", &own_ca_server, shared_ca_server.CAFile(),
       own_ca_server.CAFile().c_str(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Client> client;
    {
      ScopedEnv env("SSL_CERT_FILE", row.env);
      client.emplace(NewClient(8s, row.ca_file));
    }
    DoResult got = Do(core::Context::Background(), *client, Get(*row.server, "/"));
    if (row.trusted) {
      EXPECT_TRUE(got.error.ok()) << got.error.Message();
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "secure");
    } else {
      EXPECT_EQ(got.error, ErrTransportUnknown);
      EXPECT_EQ(got.status, 0);
    }
  }
  // Refused handshakes never got as far as a request.
  EXPECT_EQ(own_ca_server.RequestCount(), 1u);
}

// A server that answers each request head with the next of its scripted replies, byte for
// byte, for framings the fake server never writes. A reply that ends with closing closes its
// connection once written; one may wait before it is written, and be followed by bytes nobody
// asked for.
class ScriptedServer {
 public:
  struct Reply {
    std::string bytes;
    bool close = false;
    std::chrono::milliseconds delay{0};
    std::string unasked{};
    std::chrono::milliseconds unasked_after{0};
  };

  explicit ScriptedServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    fd_ = ListenLoopback(8, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Connections() const { return connections_.load(); }

 private:
  void Serve() {
    std::size_t next = 0;
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string in;
      bool open = true;
      while (open && next < replies_.size()) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          char buf[4096];
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (!open) break;
        in.erase(0, end + 4);
        const Reply& reply = replies_[next++];
        std::this_thread::sleep_for(reply.delay);
        SendAll(c, reply.bytes);
        if (!reply.unasked.empty()) {
          std::this_thread::sleep_for(reply.unasked_after);
          SendAll(c, reply.unasked);
        }
        open = !reply.close;
      }
      ::close(c);
    }
  }

  static void SendAll(int c, std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::vector<Reply> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Every framing an answer may come in is read to its end, and a connection is used again only
// when its answer said it may be and left nothing unread.
TEST(Send, AnswersAreFramedAsTheySay) {
  struct Row {
    const char* name;
    std::string reply;
    bool close;
    std::string method;
    int status;  // 0: no answer
    std::string body;
    bool body_error;
    bool reused;  // the next request goes out on the same connection
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const Row rows[] = {
      {"length", ok, false, "GET", 200, "ok", false, true},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n"
       "X-Trailer: t\r\n\r\n",
       false, "GET", 200, "abcde", false, true},
      {"ended by closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", true, "GET",
       200, "until the end", false, false},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", false,
       "POST", 201, "x", false, true},
      {"early hints first", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + ok,
       false, "GET", 200, "ok", false, true},
      {"continue, then early hints",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + ok, false, "POST", 200,
       "ok", false, true},
      {"HEAD does not wait for the body it announces",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false, "HEAD", 200, "", false, true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, "DELETE", 204, "", false, true},
      {"HTTP/1.0 closes unless kept", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       "GET", 200, "ok", false, false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false, "GET", 200, "ok", false, false},
      {"more bytes than the answer", ok + "HTTP/1.1 200 OK\r\n", false, "GET", 200, "ok", false,
       false},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n",
       false, "GET", 200, "ab", true, false},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, "GET", 200,
       "abc", true, false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "GET", 0, "", false, false},
      {"status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", false, "GET", 0, "",
       false, false},
      {"endless head", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(300 * 1024, 'a'), false, "GET",
       0, "", false, false},
      {"eight interim answers", Repeat("HTTP/1.1 100 Continue\r\n\r\n", 8) + ok, false, "GET", 200,
       "ok", false, true},
      {"nine interim answers", Repeat("HTTP/1.1 100 Continue\r\n\r\n", 9) + ok, false, "GET", 0, "",
       false, false},
      {"endless interim answers", Repeat("HTTP/1.1 100 Continue\r\n\r\n", 20000), false, "GET", 0,
       "", false, false},
      {"chunked in any letter case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false, "GET",
       200, "ab", false, true},
      {"a coding before chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false,
       "GET", 200, "", true, false},
      {"chunked twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       false, "GET", 0, "", false, false},
      {"a coding alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nab", true, "GET", 200,
       "", true, false},
      {"chunk extension of 4 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=" + std::string(4093, 'e') +
           "\r\nab\r\n0\r\n\r\n",
       false, "GET", 200, "ab", false, true},
      {"chunk extension over 4 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2;x=" +
           std::string(4094, 'e') + "\r\ncd\r\n0\r\n\r\n",
       false, "GET", 200, "ab", true, false},
      {"endless chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=" + std::string(300 * 1024, 'e'),
       false, "GET", 200, "", true, false},
      {"trailer within the head's limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: " +
           std::string(90 * 1024, 't') + "\r\n\r\n",
       false, "GET", 200, "ab", false, true},
      {"trailer over the head's limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: " +
           std::string(60 * 1024, 't') + "\r\nX-U: " + std::string(60 * 1024, 'u') + "\r\n\r\n",
       false, "GET", 200, "ab", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({{row.reply, row.close}, {ok, false}});
    Client client = NewClient(2s, std::nullopt);
    Request request{.method = row.method, .url = server.URL("/x")};

    auto got = client.Send(core::Context::Background(), request, 1024);

    if (row.status == 0) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error(), testsupport::IsError(ErrTransportUnknown));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status, row.status);
    EXPECT_EQ(got->body, row.body);
    EXPECT_EQ(got->body_error.ok(), !row.body_error) << got->body_error.Message();
    if (row.body_error) {
      EXPECT_THAT(got->body_error, testsupport::IsError(ErrInvalidUpstreamResponse));
      continue;
    }
    got->lease.Accept();
    auto next = client.Send(core::Context::Background(), GetURL(server.URL("/next")), 1024);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->body, "ok");
    EXPECT_EQ(server.Connections(), row.reused ? 1 : 2);
  }
}

// An idle connection the server has closed since is not used: the call goes out on a new one
// instead of failing as if the request had been lost.
TEST(Send, IdleConnectionClosedByTheServerIsNotUsed) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ScriptedServer server({{ok, true}, {ok, false}});
  Client client = NewClient(2s, std::nullopt);
  auto first = client.Send(core::Context::Background(), GetURL(server.URL("/a")), 1024);
  ASSERT_TRUE(first) << first.error().Message();
  first->lease.Accept();
  std::this_thread::sleep_for(50ms);

  auto got = client.Send(core::Context::Background(), GetURL(server.URL("/b")), 1024);

  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "ok");
  EXPECT_EQ(server.Connections(), 2);
}

// A connection idle for longer than its age is closed, not used: the server may be closing it
// at that very moment, and a request lost that way cannot be sent again.
TEST(Send, IdleConnectionPastItsAgeIsNotUsed) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const struct {
    const char* name;
    core::Duration age;
    int connections;
  } rows[] = {
      {"within its age", 60s, 1},
      {"past its age", 20ms, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({{ok, false}, {ok, false}});
    auto client = Client::New({.timeout = 2s, .max_idle_age = row.age});
    ASSERT_TRUE(client) << client.error().Message();
    auto first = client->Send(core::Context::Background(), GetURL(server.URL("/a")), 1024);
    ASSERT_TRUE(first) << first.error().Message();
    first->lease.Accept();
    std::this_thread::sleep_for(100ms);

    auto got = client->Send(core::Context::Background(), GetURL(server.URL("/b")), 1024);

    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->body, "ok");
    EXPECT_EQ(server.Connections(), row.connections);
  }
}

// A backend that sends an answer nobody asked for 50 ms after a complete one costs at most the
// call it lands on: that caller sees the answer is not the one it asked for and refuses it,
// which closes the connection, and every later call is right. The answer to the call it landed
// on comes late, so a connection kept after the refusal would hand it to the next call.
TEST(Send, UnaskedAnswerCostsAtMostOneCall) {
  auto answer = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  const struct {
    const char* name;
    std::chrono::milliseconds pause;  // after the first call
    int wrong;                        // at most
  } rows[] = {
      {"next call at once", 0ms, 1},
      {"next call after the unasked answer came", 150ms, 0},
  };
  constexpr int kCalls = 8;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ScriptedServer::Reply> replies;
    replies.push_back({.bytes = answer("answer 1"),
                       .unasked = answer("another hotel's binding"),
                       .unasked_after = 50ms});
    for (int i = 2; i <= kCalls; ++i) {
      replies.push_back({.bytes = answer("answer " + std::to_string(i)), .delay = 30ms});
    }
    ScriptedServer server(std::move(replies));
    Client client = NewClient(2s, std::nullopt);
    std::vector<int> wrong;
    for (int i = 1; i <= kCalls; ++i) {
      auto got = client.Send(core::Context::Background(), GetURL(server.URL("/x")), 1024);
      if (got && got->body == "answer " + std::to_string(i)) {
        got->lease.Accept();
      } else {
        wrong.push_back(i);
      }
      if (i == 1) std::this_thread::sleep_for(row.pause);
    }
    // At once, the unasked answer lands on the second call (unless the machine stalled for
    // longer than 50 ms in between); later, the idle connection is seen to hold it.
    EXPECT_LE(static_cast<int>(wrong.size()), row.wrong) << ::testing::PrintToString(wrong);
    if (!wrong.empty()) {
      EXPECT_EQ(wrong, std::vector<int>{2});
    }
  }
}

// A proxy that opens CONNECT tunnels, one at a time, and keeps the heads it was asked with.
class TunnelProxy {
 public:
  TunnelProxy() {
    fd_ = ListenLoopback(8, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char byte = 0;
      while (!head.ends_with("\r\n\r\n") && ::recv(c, &byte, 1, 0) == 1) head.push_back(byte);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      const std::size_t colon = head.find(':', head.find(' '));
      const int target_port = std::atoi(head.c_str() + colon + 1);
      Relay(c, target_port);
      ::close(c);
    }
  }

  void Relay(int c, int target_port) {
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_port));
    if (::connect(t, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(t);
      return;
    }
    const std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{.fd = c, .events = POLLIN, .revents = 0},
                     {.fd = t, .events = POLLIN, .revents = 0}};
    char buf[16384];
    while (!stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(t);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
  std::thread thread_;
};

// The proxy variables send a call through a tunnel, or straight to the origin when NO_PROXY
// names it; a proxy no tunnel can be made through fails the call instead of being passed by.
TEST(Proxy, CallsGoThroughTheTunnelTheEnvironmentNames) {
  TunnelProxy proxy;
  FakeServer plain = StartServer(false);
  FakeServer secure = StartServer(true);
  plain.On("GET", "/", Answer::Text(200, "plain"));
  secure.On("GET", "/", Answer::Text(200, "secure"));
  const std::string to_plain = "CONNECT 127.0.0.1:" + std::to_string(plain.Port()) + " HTTP/1.1";
  const std::string to_secure = "CONNECT 127.0.0.1:" + std::to_string(secure.Port()) + " HTTP/1.1";
  const std::string with_credentials =
      "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  const struct {
    const char* name;
    const char* variable;
    std::string value;
    const char* no_proxy;
    const FakeServer* server;
    std::string body;  // "" for a transport failure
    std::string head;  // what the proxy was asked, "" for nothing
    std::string authorization;
  } rows[] = {
      {"http", "HTTP_PROXY", proxy.URL(), nullptr, &plain, "plain", to_plain, ""},
      {"https, lower case", "https_proxy", proxy.URL(), nullptr, &secure, "secure", to_secure, ""},
      {"https falls back to ALL_PROXY", "ALL_PROXY", proxy.URL(), nullptr, &secure, "secure",
       to_secure, ""},
      {"credentials", "HTTP_PROXY", with_credentials, nullptr, &plain, "plain", to_plain,
       "Proxy-Authorization: Basic dXNlcjpwQHNz"},
      {"NO_PROXY names the network", "HTTP_PROXY", proxy.URL(), "example.com, 127.0.0.0/8", &plain,
       "plain", "", ""},
      {"NO_PROXY names another host", "HTTP_PROXY", proxy.URL(), "localhost,.example.com", &plain,
       "plain", to_plain, ""},
      {"a proxy scheme no tunnel is made through", "HTTP_PROXY",
       "socks5://127.0.0.1:" + std::to_string(proxy.port()), nullptr, &plain, "", "", ""},
  };
  std::size_t seen = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Client> client;
    {
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                               "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
        env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
      }
      env.push_back(std::make_unique<ScopedEnv>(row.variable, row.value.c_str()));
      env.push_back(std::make_unique<ScopedEnv>("NO_PROXY", row.no_proxy));
      client.emplace(NewClient(8s, secure.CAFile()));
    }
    const std::size_t requests = row.server->RequestCount();

    DoResult got = Do(core::Context::Background(), *client, Get(*row.server, "/"));

    if (row.body.empty()) {
      EXPECT_EQ(got.error, ErrTransportUnknown);
      EXPECT_EQ(row.server->RequestCount(), requests);
    } else {
      EXPECT_TRUE(got.error.ok()) << got.error.Message();
      EXPECT_EQ(got.body, row.body);
    }
    const std::vector<std::string> heads = proxy.Heads();
    if (row.head.empty()) {
      EXPECT_EQ(heads.size(), seen);
    } else {
      ASSERT_EQ(heads.size(), seen + 1);
      EXPECT_TRUE(heads.back().starts_with(row.head + "\r\n")) << heads.back();
      EXPECT_EQ(heads.back().find("Proxy-Authorization") != std::string::npos,
                !row.authorization.empty());
      if (!row.authorization.empty()) {
        EXPECT_NE(heads.back().find(row.authorization + "\r\n"), std::string::npos) << heads.back();
      }
    }
    seen = heads.size();
    // The tunnel ends with the client, so the proxy can take the next one.
    client.reset();
  }
}

TEST(Client, RefusesOptionsWithoutLimits) {
  EXPECT_FALSE(Client::New({}));
  EXPECT_FALSE(Client::New({.timeout = -1s}));
  EXPECT_FALSE(Client::New({.timeout = 1s, .connect_timeout = 0s}));
  EXPECT_TRUE(Client::New({.timeout = 1s}));
}

// A caller that hangs up ends its handler's outbound call at once, though the backend still
// holds its answer: the hang-up cancels the request's context, and the call's wait wakes.
TEST(Send, CallerHangingUpEndsTheHandlersCallAtOnce) {
  FakeServer backend = StartServer(false);
  backend.On("GET", "/held", [&backend](const testsupport::RecordedRequest&) {
    (void)backend.StopContext().SleepFor(30s);
    return Answer::Text(200, "too late");
  });
  Client client = NewClient(20s, std::nullopt);
  std::promise<std::pair<std::string, std::chrono::steady_clock::time_point>> ended;
  web::ServerOptions o;
  o.io_threads = 1;
  o.handler = [&](web::ResponseWriter& w, web::Request& r) {
    auto sent = client.Send(r.Context(), Get(backend, "/held"), kMaxResponseBytes);
    ended.set_value({sent ? "answered" : sent.error().Message(), std::chrono::steady_clock::now()});
    w.Write("done");
  };
  web::testing::TestServer front(std::move(o));
  web::testing::RawConn caller(front.Port());
  ASSERT_TRUE(caller.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(backend.WaitForRequests(1, 5s));
  const auto hung_up = std::chrono::steady_clock::now();
  caller.Close();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "the call went on waiting";
  const auto [how, at] = result.get();
  EXPECT_EQ(how, "context canceled");
  // Loose on purpose: the point is that the call ends with the hang-up, not at its deadline.
  EXPECT_LT(at - hung_up, 1s);
  RecordProperty(
      "hang_up_to_call_end_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(at - hung_up).count()));
}

}  // namespace
}  // namespace kavel::platform::httpx
