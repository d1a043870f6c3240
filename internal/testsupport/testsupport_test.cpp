/*
 * Tests the fakes themselves: the HTTP server FakeServer, the certificate authority behind its TLS
 * mode and the form decoder. The server tests that send requests start a server, script its
 * answers by method and path, and go through a real httpx client that is given the server's CA
 * file. They then compare what the client got with the script, and in places the server's record
 * of requests and connections with what was sent. The form decoder is checked from a table without
 * a server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/httpx/httpx.h"
#include "internal/testsupport/fake_form.h"
#include "internal/testsupport/fake_server.h"
#include "internal/testsupport/matchers.h"

namespace kavel::testsupport {
namespace {

using namespace std::chrono_literals;
namespace httpx = platform::httpx;

// Aborts the process on failure, because there would be no server to return; the failure is added
// first so that its message is reported.
FakeServer MustStart(FakeServer::Options options = {}) {
  auto started = FakeServer::Start(options);
  if (!started) {
    ADD_FAILURE() << started.error().Message();
    std::abort();
  }
  return std::move(started).value();
}

// The CA file is the server's own, and is "" for a plain HTTP server. The timeout must exceed
// whatever delay a test scripts.
httpx::Client MustClient(const FakeServer& server, core::Duration timeout = 8s) {
  auto client = httpx::Client::New({.timeout = timeout, .ca_file = server.CAFile()});
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    std::abort();
  }
  return std::move(client).value();
}

// `target` is appended to the base URL as it stands, so it starts with a slash and may carry a
// query.
httpx::Request Req(const FakeServer& server, std::string method, std::string target,
                   std::string body = "") {
  return httpx::Request{
      .method = std::move(method), .url = server.BaseURL() + target, .body = std::move(body)};
}

// Routes match on method and path together: "/a?q=1" finds "/a", while "/a/" and a PUT to "/a"
// fall through to the 404.
TEST(FakeServer, RoutesByMethodAndExactPath) {
  FakeServer server = MustStart();
  server.On("GET", "/a", Answer::Text(200, "get a"));
  server.On("POST", "/a", Answer::JSON(201, R"({"made":true})"));
  // The handler echoes the parsed parts, so one body shows how the request was split:
  // "/echo?x=1&y" gives path "/echo" and query "x=1&y". It asks for "x-tag" where the client sends
  // "X-Tag".
  server.On("GET", "/echo", [](const RecordedRequest& r) {
    return Answer::Text(200,
                        r.method + " " + r.path + " " + r.query + " " + r.HeaderValue("x-tag"));
  });
  Answer custom;
  custom.status = 299;
  custom.headers = {{"X-One", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  custom.body = "custom";
  server.On("GET", "/custom", custom);
  httpx::Client client = MustClient(server);

  struct Row {
    const char* name;
    httpx::Request request;
    int status;
    std::string body;
  };
  httpx::Request tagged = Req(server, "GET", "/echo?x=1&y");
  tagged.headers.push_back({"X-Tag", "t"});
  const Row rows[] = {
      {"GET", Req(server, "GET", "/a"), 200, "get a"},
      {"POST", Req(server, "POST", "/a", "{}"), 201, R"({"made":true})"},
      {"query does not take part", Req(server, "GET", "/a?q=1"), 200, "get a"},
      {"trailing slash is another path", Req(server, "GET", "/a/"), 404, "not found"},
      {"other method", Req(server, "PUT", "/a"), 404, "not found"},
      {"handler sees the request", tagged, 200, "GET /echo x=1&y t"},
      {"any status", Req(server, "GET", "/custom"), 299, "custom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    httpx::DoResult got = httpx::Do(core::Context::Background(), client, row.request);
    EXPECT_TRUE(got.error.ok()) << got.error.Message();
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.body, row.body);
  }

  // Send is used here because the headers matter: the two Set-Cookie fields must arrive separately
  // and in the order given, not merged or overwritten.
  auto sent = client.Send(core::Context::Background(), Req(server, "GET", "/custom"), 100);
  ASSERT_TRUE(sent);
  std::vector<std::string> cookies;
  for (const auto& h : sent->headers) {
    if (h.name == "Set-Cookie") cookies.push_back(h.value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  // Until now an unmatched request got the built-in 404; from here on this handler answers it.
  server.OnDefault([](const RecordedRequest&) { return Answer::Text(418, "teapot"); });
  EXPECT_EQ(httpx::Do(core::Context::Background(), client, Req(server, "GET", "/nowhere")).status,
            418);
}

TEST(FakeServer, RecordsEveryRequest) {
  FakeServer server = MustStart();
  httpx::Client client = MustClient(server);
  // The explicit length of 5 keeps the zero byte and the "dy" after it; built from the bare
  // literal, the string would end at "bo".
  httpx::Request first = Req(server, "POST", "/v1/x?b=2&a=1", std::string("bo\0dy", 5));
  first.headers = {{"Authorization", "Bearer abc"}, {"X-Dup", "1"}, {"x-dup", "2"}};
  // Taken before sending, as a lower bound for the arrival time. A steady clock cannot jump
  // backwards between the two.
  const auto before = std::chrono::steady_clock::now();
  httpx::DoResult answered = httpx::Do(core::Context::Background(), client, first);
  ASSERT_EQ(answered.status, 404);
  // The first answer is accepted before the second request goes out; the connection numbers below
  // expect both on connection 1.
  answered.lease.Accept();
  ASSERT_EQ(httpx::Do(core::Context::Background(), client, Req(server, "GET", "/second")).status,
            404);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/x?b=2&a=1");
  EXPECT_EQ(r.path, "/v1/x");
  EXPECT_EQ(r.query, "b=2&a=1");
  EXPECT_EQ(r.body, std::string("bo\0dy", 5));
  // Lookup ignores case, and of the fields "X-Dup: 1" and "x-dup: 2" the first one wins.
  EXPECT_EQ(r.HeaderValue("AUTHORIZATION"), "Bearer abc");
  EXPECT_EQ(r.HeaderValue("x-dup"), "1");
  EXPECT_TRUE(r.HasHeader("Host"));
  EXPECT_FALSE(r.HasHeader("X-Missing"));
  // A missing header reads as "", the same as an empty one; HasHeader is what tells them apart.
  EXPECT_EQ(r.HeaderValue("X-Missing"), "");
  EXPECT_GE(r.arrived, before);
  EXPECT_EQ(requests[1].path, "/second");
  EXPECT_LE(requests[0].arrived, requests[1].arrived);
  EXPECT_EQ(requests[0].connection, 1u);
  EXPECT_EQ(requests[1].connection, 1u);

  server.ClearRequests();
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(FakeServer, KeepAliveUnlessTheAnswerCloses) {
  FakeServer server = MustStart();
  Answer closing = Answer::Text(200, "bye");
  closing.close = true;
  server.On("GET", "/keep", Answer::Text(200, "ok"));
  server.On("GET", "/close", closing);
  httpx::Client client = MustClient(server);
  // The first three requests share connection 1, and the answer to "/close" ends it. The last two
  // share connection 2, which makes two accepted connections for five requests.
  for (const char* path : {"/keep", "/keep", "/close", "/keep", "/keep"}) {
    httpx::DoResult got = httpx::Do(core::Context::Background(), client, Req(server, "GET", path));
    ASSERT_EQ(got.status, 200);
    got.lease.Accept();
  }
  EXPECT_EQ(server.AcceptedConnections(), 2u);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // Index 2 is "/close" itself, still on the old connection; index 3 is the first request after
  // it.
  EXPECT_EQ(requests[2].connection, 1u);
  EXPECT_EQ(requests[3].connection, 2u);
}

TEST(FakeServer, GeneratedBodiesStream) {
  FakeServer server = MustStart({.tls = true});
  // 10485763 bytes: far more than one read or TLS record holds, and the extra 3 keep the size off
  // a round block boundary.
  constexpr std::size_t kSize = 10 * 1024 * 1024 + 3;
  Answer big;
  big.generated_body = kSize;
  server.On("GET", "/big", big);
  httpx::Client client = MustClient(server, 60s);
  // The last argument equals the body's size, so a body of exactly that length must come through
  // without a body error.
  auto got = client.Send(core::Context::Background(), Req(server, "GET", "/big"), kSize);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->body_error.ok()) << got->body_error.Message();
  ASSERT_EQ(got->body.size(), kSize);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both ten-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(got->body == FillerBytes(0, kSize));
  // Filler depends on the offset: byte 25 is 'z', and the next two start the alphabet again with
  // "ab".
  EXPECT_EQ(FillerBytes(25, 3), "zab");
}

TEST(FakeServer, ServesTLSForBothNames) {
  FakeServer server = MustStart({.tls = true});
  server.On("GET", "/", Answer::Text(200, "tls"));
  EXPECT_TRUE(server.TLS());
  EXPECT_TRUE(server.BaseURL().starts_with("https://127.0.0.1:"));
  // Reads the file itself, since a client given this path needs PEM text there, not merely a path
  // that is set.
  std::ifstream file(server.CAFile());
  std::stringstream pem;
  pem << file.rdbuf();
  EXPECT_TRUE(pem.str().starts_with("-----BEGIN CERTIFICATE-----")) << server.CAFile();

  httpx::Client client = MustClient(server);
  // Same server and port under both names; each must pass the client's check of the host against
  // the certificate.
  for (const std::string& base :
       {server.BaseURL(), "https://localhost:" + std::to_string(server.Port())}) {
    SCOPED_TRACE(base);
    httpx::DoResult got =
        httpx::Do(core::Context::Background(), client, httpx::Request{.url = base + "/"});
    EXPECT_TRUE(got.error.ok()) << got.error.Message();
    EXPECT_EQ(got.body, "tls");
  }
  // Without TLS there is no authority to trust, so the path is empty and the scheme is http.
  FakeServer plain = MustStart();
  EXPECT_EQ(plain.CAFile(), "");
  EXPECT_TRUE(plain.BaseURL().starts_with("http://127.0.0.1:"));
}

// The inner block holds the last reference to the fresh authority, so leaving it runs the
// destructor and the file must be gone. Two calls to Shared must name one file, and a different
// one from the fresh authority's.
TEST(FakeServer, OwnAuthorityFileGoesWithIt) {
  std::string path;
  {
    auto ca = TestCA::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    path = (*ca)->CAFile();
    EXPECT_TRUE(std::filesystem::exists(path));
    auto shared = TestCA::Shared();
    ASSERT_TRUE(shared);
    EXPECT_NE((*shared)->CAFile(), path);
    EXPECT_EQ((*TestCA::Shared())->CAFile(), (*shared)->CAFile());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Shutdown must not wait for delayed answers or idle keep-alive clients.
TEST(FakeServer, ShutsDownWithClientsAttached) {
  // Held by pointer so that the test can destroy the server at a chosen moment, while its clients
  // are still waiting.
  auto server = std::make_unique<FakeServer>(MustStart());
  Answer slow = Answer::Text(200, "late");
  slow.delay = 120s;
  server->On("GET", "/slow", slow);
  // Atomic because the handler sets it on another thread than the one that checks it.
  std::atomic<bool> handler_woken{false};
  // The handler sleeps on the server's stop context, so shutdown should wake it with Canceled long
  // before the 120 s are over.
  server->On("GET", "/sleeper",
             [&handler_woken, stop = server->StopContext()](const RecordedRequest&) {
               handler_woken = stop.SleepFor(120s) == core::Canceled;
               return Answer::Text(200, "slept");
             });
  server->On("GET", "/idle", Answer::Text(200, "idle"));
  // 300 s is longer than both 120 s waits, so the client's own timeout cannot be what ends the
  // requests.
  httpx::Client client = MustClient(*server, 300s);
  // An idle keep-alive connection held by this thread's client.
  ASSERT_EQ(httpx::Do(core::Context::Background(), client, Req(*server, "GET", "/idle")).status,
            200);

  // Each result is written by one thread and read only after that thread is joined, so no lock is
  // needed.
  httpx::DoResult slow_result, sleeper_result;
  std::thread slow_client([&] {
    slow_result = httpx::Do(core::Context::Background(), client, Req(*server, "GET", "/slow"));
  });
  std::thread sleeper_client([&] {
    sleeper_result =
        httpx::Do(core::Context::Background(), client, Req(*server, "GET", "/sleeper"));
  });
  // Three requests: "/idle", "/slow" and "/sleeper". Waiting for all of them makes sure that the
  // last two are in flight when the server goes; otherwise a request might never reach it.
  ASSERT_TRUE(server->WaitForRequests(3, 10s));
  server.reset();
  slow_client.join();
  sleeper_client.join();
  // The requests had arrived but were never answered, so the client must report that the outcome
  // is unknown.
  EXPECT_EQ(slow_result.error, httpx::ErrTransportUnknown);
  EXPECT_EQ(sleeper_result.error, httpx::ErrTransportUnknown);
  EXPECT_TRUE(handler_woken.load());
}

TEST(FakeServer, RawFaultsOnTheWire) {
  FakeServer server = MustStart();
  // Promises 10 bytes, sends the 5 of "short" and closes, so the client sees the body end early.
  Answer lying;
  lying.headers = {{"Content-Length", "10"}};
  lying.body = "short";
  lying.close = true;
  server.On("GET", "/lying", lying);
  // Six bytes sent two at a time make three pieces, "ab", "cd" and "ef", paced 20 ms apart.
  Answer trickle;
  trickle.body = "abcdef";
  trickle.trickle_every = 20ms;
  trickle.trickle_bytes = 2;
  server.On("GET", "/trickle", trickle);
  httpx::Client client = MustClient(server);

  auto lied = client.Send(core::Context::Background(), Req(server, "GET", "/lying"), 100);
  // Send itself succeeds, since status and headers were sound. The cut shows up in body_error, and
  // the bytes that did arrive are kept.
  ASSERT_TRUE(lied) << lied.error().Message();
  EXPECT_THAT(lied->body_error, testsupport::IsError(httpx::ErrInvalidUpstreamResponse));
  EXPECT_EQ(lied->body, "short");

  auto trickled = client.Send(core::Context::Background(), Req(server, "GET", "/trickle"), 100);
  ASSERT_TRUE(trickled) << trickled.error().Message();
  EXPECT_TRUE(trickled->body_error.ok());
  EXPECT_EQ(trickled->body, "abcdef");
}

TEST(FakeForm, DecodesPairsAndRefusesBrokenEscapes) {
  // `want` is nullopt where the text must be refused as a whole, which differs from an empty list
  // of pairs.
  struct Case {
    std::string name;
    std::string text;
    bool keep_empty = false;
    std::optional<FormPairs> want;
  };
  // In the first case "%20" becomes a space in the name, '+' a space in the value, "%2b" a real
  // plus despite its lower-case digit, and "%C3%A9" two raw bytes. In "&a=1&&b=2&" the leading and
  // the doubled '&' each yield an empty pair when these are kept, but the trailing one does not,
  // hence four pairs.
  const std::vector<Case> cases = {
      {.name = "escapes and plus",
       .text = "a=1&b%20c=x+y%2b%C3%A9",
       .want = FormPairs{{"a", "1"}, {"b c", "x y+\xC3\xA9"}}},
      {.name = "repeated name and no value",
       .text = "a=1&a&a=",
       .want = FormPairs{{"a", "1"}, {"a", ""}, {"a", ""}}},
      {.name = "empty pairs passed over",
       .text = "&a=1&&b=2&",
       .want = FormPairs{{"a", "1"}, {"b", "2"}}},
      {.name = "empty pairs kept",
       .text = "&a=1&&b=2&",
       .keep_empty = true,
       .want = FormPairs{{"", ""}, {"a", "1"}, {"", ""}, {"b", "2"}}},
      {.name = "short escape", .text = "a=%4", .want = std::nullopt},
      {.name = "escape at the end", .text = "a=%", .want = std::nullopt},
      {.name = "not hex", .text = "a%zz=1", .want = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseFormPairs(c.text, c.keep_empty), c.want);
  }
  // With `plus` false, '+' stays as it is while "%2F" is still decoded to a slash.
  EXPECT_EQ(PercentDecode("/a+b%2Fc", /*plus=*/false), "/a+b/c") << "a path keeps its plus";
}

}  // namespace
}  // namespace kavel::testsupport
