/*
 * Exercises the server over real connections by sending raw request bytes and comparing the parsed
 * answers, the recorded handler state and the time taken. Helpers at the top build requests and
 * handlers, among them a gate that holds a handler until the test thread releases it. Handlers run
 * on the server's threads, so what they record reaches the test thread through mutexes, atomics or
 * promises, and the gtest checks are made on the test thread. Tables run either over one
 * connection, where a framing slip would spoil the following rows, or over a new connection per
 * row. Short sleeps give the server time to reach a state, and time limits are checked with some
 * slack.
 */
#include "internal/platform/web/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/fiber.h"
#include "internal/platform/web/router.h"
#include "internal/platform/web/test_client.h"
#include "internal/testsupport/matchers.h"

namespace kavel::platform::web {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RawResponse;
using testing::TestServer;

// Content-Length is added just for a non-empty body. A caller that wants to announce a body and
// send it later, or not at all, puts the length into extra instead. Lines in extra must each bring
// their own CRLF, since the blank line follows directly.
std::string Req(std::string_view method, std::string_view target, std::string_view extra = "",
                std::string_view body = "") {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  s += extra;
  if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

// What handlers wait for (through core::fiber, as handlers must): released by the test thread,
// counted as they enter.
class Gate {
 public:
  // inside_ counts entries and is not lowered again, so WaitInside(n) means that n handlers have
  // come in so far. Once released, the gate stays open and later handlers pass straight through.
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    entered_.NotifyAll();
    open_.Wait(lock, [&] { return released_; });
  }
  // The deadline is a fixed point in time, so repeated wake-ups do not extend the 10 seconds. The
  // result is false when too few handlers came, which lets the test fail instead of hanging.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (inside_ < n && std::chrono::steady_clock::now() < until) entered_.WaitUntil(lock, until);
    return inside_ >= n;
  }
  void Release() {
    {
      // Setting the flag under the mutex closes the gap between a handler's check of released_ and
      // its going to sleep; without the lock the notification could fall into that gap and be
      // lost.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    open_.NotifyAll();
  }

 private:
  std::mutex mu_;
  core::fiber::Condition entered_;
  core::fiber::Condition open_;
  int inside_ = 0;
  bool released_ = false;
};

// Fills in the handler and leaves the other options at their defaults, so a test can still change
// limits on the result before it starts a server.
ServerOptions WithRouter(const std::function<void(Router&)>& setup) {
  Router router;
  setup(router);
  ServerOptions o;
  o.handler = std::move(router);
  return o;
}

// Answers with the body (or the read error) so tests can see what the handler got.
void ReadAndEcho(ResponseWriter& w, Request& r) {
  // The request chooses its own limit through X-Limit, which lets one route serve both limited and
  // unlimited rows. The limit has to be set before ReadBody to affect that read. The value must be
  // a number, as stoull throws otherwise.
  if (std::string limit = r.header.Get("X-Limit"); !limit.empty()) {
    r.SetBodyLimit(std::stoull(limit));
  }
  auto body = r.ReadBody();
  // Reports the length the server understood, before the read error is looked at, so that failed
  // reads show it too. A chunked body shows up as -1 here.
  w.Header().Set("X-Content-Length", std::to_string(r.content_length));
  if (!body) {
    // A body over the limit gives 413 and other read failures give 400, with the error's text as
    // the body, so a test can tell the causes apart from the client's side.
    w.WriteHeader(core::Is(body.error(), ErrBodyTooLarge) ? 413 : 400);
    w.Write(body.error().Message());
    return;
  }
  w.Write(*body);
}

TEST(ServerTest, RequestCarriesWhatTheClientSent) {
  std::mutex mu;
  std::optional<Request> seen;
  std::string body;
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody();
    std::lock_guard lock(mu);
    // The request is copied so that its fields, and its context in particular, can still be
    // inspected after the handler has returned.
    seen = r;
    body = b.value_or("<error>");
    w.Write("ok");
  };
  TestServer ts(std::move(o));
  ASSERT_TRUE(ts.listen_err.ok());
  RawConn c(ts.Port());
  // One request covers an escaped path, a query with an escape, a Host with a port, a repeated
  // field in two spellings and a body of three bytes.
  ASSERT_TRUE(
      c.Send("POST /p%20q/r?x=1&y=%20 HTTP/1.1\r\nHost: example.test:99\r\nX-Multi: a\r\n"
             "x-multi: b\r\nContent-Length: 3\r\n\r\nabc"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/p%20q/r?x=1&y=%20");
  // The path is decoded and cut off from the query, so /p%20q becomes "/p q", while target and
  // raw_query keep their escapes as sent.
  EXPECT_EQ(seen->path, "/p q/r");
  EXPECT_EQ(seen->raw_query, "x=1&y=%20");
  EXPECT_EQ(seen->host, "example.test:99");
  // Host is moved out of the header fields into its own member; a handler has to look there for
  // it.
  EXPECT_FALSE(seen->header.Has("Host"));
  // Field names compare without regard to case, so X-Multi and x-multi gather into one list in the
  // order of arrival.
  EXPECT_EQ(seen->header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen->remote_addr.rfind("127.0.0.1:", 0), 0u) << seen->remote_addr;
  EXPECT_EQ(seen->proto, "HTTP/1.1");
  EXPECT_EQ(seen->content_length, 3);
  EXPECT_EQ(body, "abc");
  // The request's context ends once the handler has returned.
  EXPECT_THAT(seen->Context().Err(), testsupport::IsError(core::Canceled));
}

TEST(ServerTest, ResponseFraming) {
  TestServer ts(WithRouter([](Router& r) {
    (void)r.Handle("/plain", [](ResponseWriter& w, Request&) { w.Write("hello"); });
    (void)r.Handle("/typed", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(201);
      w.Write("{}");
    });
    (void)r.Handle("/empty", [](ResponseWriter&, Request&) {});
    (void)r.Handle("/no-content", [](ResponseWriter& w, Request&) {
      // A 204 answer has no body by definition, so the bytes written next must not reach the wire;
      // on a shared connection they would be taken for the start of the next answer.
      w.WriteHeader(204);
      w.Write("dropped");
    });
    (void)r.Handle("/first-wins", [](ResponseWriter& w, Request&) {
      // The first WriteHeader fixes both the status and the fields: X-Late is set too late to
      // appear, and the 500 changes nothing.
      w.WriteHeader(201);
      w.Header().Set("X-Late", "1");
      w.WriteHeader(500);
      w.Write("x");
    });
    (void)r.Handle("/implicit", [](ResponseWriter& w, Request&) {
      // Writing without a status settles on 200, which makes the 404 that follows too late.
      w.Write("a");
      w.WriteHeader(404);
    });
    (void)r.Handle("/inject", [](ResponseWriter& w, Request&) {
      // A value with line breaks must not split into further fields or a second answer, and a
      // field whose name contains a space must be left out.
      w.Header().Set("X-Evil", "a\r\nSet-Cookie: x=1\r\n\r\nHTTP/1.1 200 OK");
      w.Header().Set("Bad Name", "v");
      w.Write("safe");
    });
    (void)r.Handle("/wrong-length", [](ResponseWriter& w, Request&) {
      // The handler's own framing fields contradict the body of three bytes. The server has to
      // replace the length with 3 and drop Transfer-Encoding, or the client would wait for 999
      // bytes.
      w.Header().Set("Content-Length", "999");
      w.Header().Set("Transfer-Encoding", "chunked");
      w.Write("abc");
    });
    (void)r.Handle("/own-date", [](ResponseWriter& w, Request&) {
      w.Header().Set("Date", "yesterday");
      w.Write("d");
    });
  }));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string content_length;  // "" means absent
    std::string content_type;
    std::vector<std::string> absent;
  };
  const std::string text = "text/plain; charset=utf-8";
  // HEAD /plain announces the 5 bytes that GET would send but carries none. HEAD /empty leaves the
  // length out, whereas GET /empty states 0.
  const Case cases[] = {
      {"GET", "/plain", 200, "hello", "5", text, {}},
      {"HEAD", "/plain", 200, "", "5", text, {}},
      {"GET", "/typed", 201, "{}", "2", "application/json", {}},
      {"GET", "/empty", 200, "", "0", "", {"Content-Type"}},
      {"HEAD", "/empty", 200, "", "", "", {"Content-Length"}},
      {"GET", "/no-content", 204, "", "", "", {"Content-Length"}},
      {"GET", "/first-wins", 201, "x", "1", text, {"X-Late"}},
      {"GET", "/implicit", 200, "a", "1", text, {}},
      {"GET", "/inject", 200, "safe", "4", text, {"Set-Cookie", "Bad Name"}},
      {"GET", "/wrong-length", 200, "abc", "3", text, {"Transfer-Encoding"}},
  };
  // One connection for all rows: a framing fault shows up in the rows after it.
  RawConn c(ts.Port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    ASSERT_TRUE(c.Send(Req(k.method, k.path)));
    // The reader must know that it is a HEAD answer: its Content-Length announces bytes that do
    // not follow.
    auto res = c.Read(k.method == "HEAD");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->proto, "HTTP/1.1");
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->body, k.body);
    EXPECT_EQ(res->header.Get("Content-Length"), k.content_length);
    EXPECT_EQ(res->header.Has("Content-Length"), !k.content_length.empty());
    EXPECT_EQ(res->header.Get("Content-Type"), k.content_type);
    EXPECT_FALSE(res->header.Get("Date").empty());
    for (const std::string& name : k.absent) EXPECT_FALSE(res->header.Has(name)) << name;
  }
  ASSERT_TRUE(c.Send(Req("GET", "/inject")));
  auto injected = c.Read();
  ASSERT_TRUE(injected);
  // Each CR and each LF turns into one space, so the first break leaves two spaces and the double
  // break leaves four.
  EXPECT_EQ(injected->header.Get("X-Evil"), "a  Set-Cookie: x=1    HTTP/1.1 200 OK");
  ASSERT_TRUE(c.Send(Req("GET", "/own-date")));
  auto dated = c.Read();
  ASSERT_TRUE(dated);
  // The list holds exactly one value: a Date set by the handler replaces the server's own and is
  // not sent beside it.
  EXPECT_EQ(dated->header.Values("Date"), (std::vector<std::string>{"yesterday"}));
}

TEST(ServerTest, KeepAliveAndClose) {
  // The /addr handler answers with the client's address and port, which is how the test recognises
  // a connection that was really kept.
  TestServer ts(WithRouter([](Router& r) {
    (void)r.Handle("/addr", [](ResponseWriter& w, Request& req) { w.Write(req.remote_addr); });
    (void)r.Handle("/bye", [](ResponseWriter& w, Request&) {
      w.Header().Set("Connection", "close");
      w.Write("bye");
    });
  }));
  struct Case {
    std::string name, request, proto, connection_header;
    bool stays_open;
  };
  // The expected Connection field is empty where the protocol's default applies: HTTP/1.1 stays
  // open and HTTP/1.0 closes. It is spelled out where the client or the handler asked for
  // something else.
  const Case cases[] = {
      {"HTTP/1.1 keeps the connection", Req("GET", "/addr"), "HTTP/1.1", "", true},
      {"Connection: close", Req("GET", "/addr", "Connection: close\r\n"), "HTTP/1.1", "close",
       false},
      {"HTTP/1.0 closes", "GET /addr HTTP/1.0\r\n\r\n", "HTTP/1.0", "", false},
      {"HTTP/1.0 keep-alive", "GET /addr HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0",
       "keep-alive", true},
      {"handler asks to close", Req("GET", "/bye"), "HTTP/1.1", "close", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(k.request));
    auto first = c.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->proto, k.proto);
    EXPECT_EQ(first->header.Get("Connection"), k.connection_header);
    if (k.stays_open) {
      // The same bytes are sent again, so whatever kept the connection open the first time applies
      // to the second request too.
      ASSERT_TRUE(c.Send(k.request));
      auto second = c.Read();
      ASSERT_TRUE(second);
      // Same connection, so the same client address and port.
      EXPECT_EQ(second->body, first->body);
    } else {
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer ts(WithRouter([](Router& r) {
    (void)r.Handle("/slow", [](ResponseWriter& w, Request& r) {
      (void)r.Context().SleepFor(50ms);
      w.Write("slow");
    });
    (void)r.Handle("POST /echo", ReadAndEcho);
    (void)r.Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  }));
  RawConn c(ts.Port());
  // Five requests go out in one write. The first sleeps for 50 ms, so a server that answered as
  // handlers finished would let "fast" overtake it. The two POST bodies, one with a length and one
  // chunked, must end at the right byte for the requests behind them to be read.
  ASSERT_TRUE(c.Send(Req("GET", "/slow") + Req("POST", "/echo", "", "body-one") +
                     Req("GET", "/fast") +
                     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n" +
                     Req("GET", "/fast")));
  // The bodies differ enough to reveal the order: "abc" can come from the chunked request alone,
  // and "fast" stands on both sides of it.
  for (std::string want : {"slow", "body-one", "fast", "abc", "fast"}) {
    SCOPED_TRACE(want);
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, want);
  }
}

// An idle connection holds no read buffer and no parser; each request after idling is read
// into fresh ones, whichever way its bytes arrive.
TEST(ServerTest, RequestsAfterIdleArriveInPieces) {
  TestServer ts(WithRouter([](Router& r) {
    (void)r.Handle("POST /echo", ReadAndEcho);
    (void)r.Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  }));
  // The shortest request serves as the base for splitting; the 100,000-byte body is there to need
  // more than one read.
  const std::string get = Req("GET", "/fast");
  const std::string big(100'000, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent apart, with a pause between
    std::string want;
  };
  const Case cases[] = {
      {"whole", {get}, "fast"},
      {"one byte, then the rest", {get.substr(0, 1), get.substr(1)}, "fast"},
      {"header cut before its blank line",
       {get.substr(0, get.size() - 2), get.substr(get.size() - 2)},
       "fast"},
      {"body after the header",
       {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n", "hello"},
       "hello"},
      {"body larger than a read", {Req("POST", "/echo", "", big)}, big},
      {"chunked body in pieces",
       {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
        "c\r\n0\r\n\r\n"},
       "abc"},
      {"whole again", {get}, "fast"},
  };
  // One connection serves all rows, so bytes left over or lost in one row would disturb the next.
  // The closing "whole again" row checks that case after the chunked one.
  RawConn c(ts.Port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::this_thread::sleep_for(20ms);  // idle between requests
    for (const std::string& piece : k.pieces) {
      ASSERT_TRUE(c.Send(piece));
      // The pause makes it likely that the pieces arrive in separate reads, which the table is
      // about; without it they could merge into one.
      std::this_thread::sleep_for(20ms);
    }
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, k.want);
  }
}

// Request line + fields + blank line of exactly `size` bytes.
std::string HeaderOfSize(std::size_t size) {
  // The size must be at least 36, the 32 bytes of head plus the 4 of tail, because the unsigned
  // subtraction would wrap below that. For 100 the padding is 100 - 32 - 4 = 64 letters.
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  std::string tail = "\r\n\r\n";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(ServerTest, HeaderBlockLimit) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  TestServer ts(std::move(o));
  struct Case {
    std::size_t size;
    int status;
  };
  // The limit itself is still accepted: 16384 bytes pass and 16385 get 431. The 64 KiB row goes
  // far beyond it, where the answer must still reach a client that has sent much more than the
  // server wants.
  const Case cases[] = {{16000, 200}, {16384, 200}, {16385, 431}, {64 * 1024, 431}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(HeaderOfSize(k.size)));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    // The refusal ends the connection, because the unread rest of the header cannot be told apart
    // from a new request.
    if (k.status == 431) {
      EXPECT_EQ(res->body, "431 Request Header Fields Too Large");
      EXPECT_EQ(res->header.Get("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed());
    }
  }
  // The limit follows the option, counted the same way.
  ServerOptions small;
  small.handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  small.max_header_bytes = 100;
  TestServer ts_small(std::move(small));
  // With a limit of 100 the edge moves to 100 and 101, which shows that the option is used and
  // that the blank line counts towards the size.
  for (const Case& k : {Case{100, 200}, Case{101, 431}}) {
    SCOPED_TRACE(k.size);
    RawConn c(ts_small.Port());
    ASSERT_TRUE(c.Send(HeaderOfSize(k.size)));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
  }
}

TEST(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  // Counts handler calls over all rows. It must stay at 0, since a malformed request has to be
  // refused before a handler sees it.
  std::atomic<int> handled{0};
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, Request&) {
    ++handled;
    w.Write("ok");
  };
  TestServer ts(std::move(o));
  struct Case {
    std::string name, bytes;
    int status;
  };
  // Most rows break one rule of the request line or the fields and get 400; the unknown
  // expectation is well formed but cannot be met, hence 417.
  const Case cases[] = {
      {"not HTTP", "hello there\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"space in a field name", "GET / HTTP/1.1\r\nHost: t\r\nBad Name: v\r\n\r\n", 400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"asterisk without OPTIONS", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh connection per row is needed, as a refusal closes the one it came on.
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(k.bytes));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(handled.load(), 0);

  // "OPTIONS *" is answered by the server itself and the connection stays usable.
  RawConn c(ts.Port());
  // Both requests go out together, so the GET also proves that nothing of the OPTIONS request was
  // left unread. The counter ends at 1 because the handler sees the GET alone.
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n" + Req("GET", "/")));
  auto options = c.Read();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->header.Get("Content-Length"), "0");
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");
  EXPECT_EQ(handled.load(), 1);
}

// A body the server cannot delimit must not let its bytes run as the next request: here the
// "body" is a GET of a route that must never answer.
TEST(ServerTest, TransferEncodingItCannotFrameIsRefused) {
  std::atomic<int> handled{0};
  TestServer ts(WithRouter([&](Router& r) {
    (void)r.Handle("/", [&](ResponseWriter& w, Request& req) {
      ++handled;
      w.Write(req.ReadBody().value_or("unreadable"));
    });
  }));
  // These bytes form a complete request and follow directly on the refused head. If the server
  // guessed where the body ends, they could be served as a request of their own.
  const std::string smuggled = Req("GET", "/internal/listing", "Authorization: Bearer t\r\n");
  // Closes the head with the blank line after the given fields, so what a row appends stands where
  // the body would be.
  auto post = [](std::string_view fields) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
  };
  struct Case {
    std::string name, head;
    int status;
  };
  // A well-formed list with a coding that is not decoded here gives 501. A list that is malformed,
  // puts chunked anywhere but last, repeats it or comes with Content-Length gives 400, as does
  // chunked in an HTTP/1.0 request.
  const Case cases[] = {
      {"gzip", post("Transfer-Encoding: gzip\r\n"), 501},
      {"identity", post("Transfer-Encoding: identity\r\n"), 501},
      {"compress", post("Transfer-Encoding: compress\r\n"), 501},
      {"deflate", post("Transfer-Encoding: deflate\r\n"), 501},
      {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", 501},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n"), 400},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n", 400},
      {"chunked twice in one field", post("Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n",
       400},
      {"chunked twice in two fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 400},
      {"empty value", post("Transfer-Encoding: \r\n"), 400},
      {"empty element", post("Transfer-Encoding: ,chunked\r\n") + "0\r\n\r\n", 400},
      {"with Content-Length, chunked first",
       post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n", 400},
      {"with Content-Length, gzip first",
       post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n") + "hello", 400},
      {"with Content-Length, length first",
       post("Content-Length: 5\r\nTransfer-Encoding: gzip\r\n") + "hello", 400},
      {"HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(k.head + smuggled));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
    // Nothing may follow the refusal: leftover bytes would mean that the appended request got an
    // answer too.
    EXPECT_EQ(c.unread, "");
  }
  EXPECT_EQ(handled.load(), 0);

  // The one coding decoded here, in any case, still frames the body.
  RawConn c(ts.Port());
  // The chunked body is just the closing zero chunk, so the GET starts right behind it. Both
  // requests reach the handler, which makes the count 2.
  ASSERT_TRUE(c.Send(post("Transfer-Encoding: Chunked\r\n") + "0\r\n\r\n" + Req("GET", "/next")));
  for (int i = 0; i < 2; ++i) {
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(handled.load(), 2);
}

// Start lines and line ends: each is served or refused as soon as its bytes are in, well
// inside the header time limit.
TEST(ServerTest, RequestLineAndLineEnds) {
  std::mutex mu;
  // Records the version the handler saw, one entry per call, so an empty list also proves that a
  // refused request did not get through.
  std::vector<std::string> protos;
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    protos.push_back(r.proto);
    w.Write("ok");
  };
  // Raised far above the 5 seconds that Read waits below, so an answer that came merely because
  // the header limit ran out would be too late to pass.
  o.read_header_timeout = 20s;
  TestServer ts(std::move(o));
  struct Case {
    std::string name, bytes;
    int status;  // 0: no answer may come, only the close
    std::string proto;
  };
  // Other minor versions of HTTP/1 are served and shown to the handler as HTTP/1.1, while another
  // major version gets 505. Several refused rows stop before the header's end, so the server must
  // decide on the bytes it has instead of waiting for more.
  const Case cases[] = {
      {"empty line first", "\r\n" + Req("GET", "/"), 200, "HTTP/1.1"},
      {"empty lines first", "\r\n\r\n\r\n" + Req("GET", "/"), 200, "HTTP/1.1"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: t\r\n\r\n", 200, "HTTP/1.1"},
      {"HTTP/1.9", "GET / HTTP/1.9\r\nHost: t\r\n\r\n", 200, "HTTP/1.1"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, ""},
      {"HTTP/3.0 line alone", "GET / HTTP/3.0\r\n", 505, ""},
      {"HTTP/0.9 version", "GET / HTTP/0.9\r\n", 505, ""},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, ""},
      {"HTTP/0.9 request line", "GET /\r\n", 400, ""},
      {"two-digit minor", "GET / HTTP/1.10\r\n", 400, ""},
      {"bare LF everywhere", "GET / HTTP/1.1\nHost: t\n\n", 400, ""},
      {"bare LF after one field", "GET / HTTP/1.1\r\nHost: t\nX-A: b\r\n\r\n", 400, ""},
      {"bare LF, header unfinished", "GET / HTTP/1.1\r\nHost: t\n", 400, ""},
      {"bare LF as the empty line", "GET / HTTP/1.1\r\nHost: t\r\n\n", 400, ""},
      {"bare LF before the request line", "\n" + Req("GET", "/"), 400, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(mu);
      // Emptied for each row, since the server and its handler are shared by the whole table.
      protos.clear();
    }
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(k.bytes));
    auto res = c.Read(false, 5s);
    ASSERT_TRUE(res) << "no answer";
    EXPECT_EQ(res->status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(res->proto, "HTTP/1.1");
      std::lock_guard lock(mu);
      // Comparing the whole list checks the version and also that the leading empty lines did not
      // count as a request.
      EXPECT_EQ(protos, std::vector<std::string>{k.proto});
      continue;
    }
    EXPECT_EQ(res->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(5s));
    std::lock_guard lock(mu);
    EXPECT_TRUE(protos.empty());
  }
}

// What a handler saw of its context while it waited for a client that may hang up.
class ContextWatch {
 public:
  // Waits on the request's context for at most `wait` after an optional body read, then
  // records how the wait ended.
  Handler Handle(std::chrono::milliseconds wait) {
    // The returned handler keeps a pointer to this object, so the watch must outlive the server
    // that runs it; the tests declare it first for that reason.
    return [this, wait](ResponseWriter& w, Request& r) {
      std::string body;
      // Reading the body is optional because a hang-up has to be noticed in both situations, with
      // the body consumed and with it still outstanding.
      if (r.header.Get("X-Read") == "1") body = r.ReadBody().value_or("<read failed>");
      // SleepFor returns an empty error when the full time has passed, recorded as "waited", and
      // the context's error when it was cut short.
      core::Error err = r.Context().SleepFor(wait);
      std::string ended = err ? err.Message() : "waited";
      if (r.ClientGone()) ended += ", client gone";
      {
        // The ending is stored before the answer is written, since in the hang-up tests no client
        // is left to receive that answer.
        std::lock_guard lock(mu_);
        ended_.push_back(std::move(ended));
      }
      cv_.notify_all();
      w.Write(body.empty() ? r.path : body);
    };
  }
  // The endings recorded once `n` handlers have ended, waiting at most 10 s.
  std::vector<std::string> Ended(std::size_t n) {
    // When the 10 seconds run out, the list is returned as it is, so a missing ending appears as a
    // failed comparison and not as a hang.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return ended_.size() >= n; });
    return ended_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    ended_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ended_;
};

TEST(ServerTest, ClientThatHangsUpCancelsItsRequest) {
  ContextWatch watch;
  ServerOptions o;
  // The handler would wait 30 seconds while Ended gives up after 10, so an ending can be seen in
  // time just when the hang-up cuts the wait short.
  o.handler = watch.Handle(30s);
  TestServer ts(std::move(o));
  struct Case {
    std::string name, bytes;
    bool reset;
    std::chrono::milliseconds before_close = 50ms;  // lets the handler start waiting first
  };
  // The rows with 0 ms close right behind the request, so the end of the stream may be there
  // before the handler starts waiting. Two rows leave an announced body unsent, where the hang-up
  // comes while the server still expects bytes.
  const Case cases[] = {
      {"end of stream", Req("GET", "/"), false},
      {"reset", Req("GET", "/"), true},
      {"end of stream with the request", Req("GET", "/"), false, 0ms},
      {"end of stream after the body was read", Req("POST", "/", "X-Read: 1\r\n", "body"), false},
      {"end of stream with the body", Req("POST", "/", "X-Read: 1\r\n", "body"), false, 0ms},
      {"end of stream before an unread body", Req("POST", "/", "Content-Length: 10\r\n"), false},
      {"end of stream while waiting to send the body",
       Req("POST", "/", "Expect: 100-continue\r\nContent-Length: 10\r\n"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    watch.Clear();
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(k.bytes));
    std::this_thread::sleep_for(k.before_close);
    // The flag chooses between an orderly end of stream and a reset, which reach the server as
    // different events and must have the same effect.
    c.Close(k.reset);
    EXPECT_EQ(watch.Ended(1), std::vector<std::string>{"context canceled, client gone"});
  }
}

// Bytes that follow a request on its connection are no end of stream: the handler runs its
// course and every request is answered in order.
TEST(ServerTest, PipelinedBytesDoNotCancelTheRequest) {
  ContextWatch watch;
  ServerOptions o;
  // The 100 ms wait is longer than the 20 ms between writes, so in the row with separate writes
  // the second request arrives while the first handler is still waiting.
  o.handler = watch.Handle(100ms);
  TestServer ts(std::move(o));
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // sent 20 ms apart
    std::vector<std::string> answers;
  };
  // A row with X-Read answers with the body and the others with the path, so the expected texts
  // show which request an answer belongs to.
  const Case cases[] = {
      {"pipelined in one write", {Req("GET", "/a") + Req("GET", "/b")}, {"/a", "/b"}},
      {"next request while the first waits", {Req("GET", "/a"), Req("GET", "/b")}, {"/a", "/b"}},
      {"body, then the next request",
       {Req("POST", "/", "X-Read: 1\r\n", "body") + Req("GET", "/b")},
       {"body", "/b"}},
      {"body arriving late, then the next request",
       {Req("POST", "/", "X-Read: 1\r\nContent-Length: 4\r\n"), "body", Req("GET", "/b")},
       {"body", "/b"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    watch.Clear();
    RawConn c(ts.Port());
    for (const std::string& bytes : k.writes) {
      ASSERT_TRUE(c.Send(bytes));
      std::this_thread::sleep_for(20ms);
    }
    for (const std::string& want : k.answers) {
      auto res = c.Read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, want);
    }
    // Both waits must have run their full time: "context canceled" here would mean that the extra
    // bytes were mistaken for a hang-up.
    EXPECT_EQ(watch.Ended(2), (std::vector<std::string>{"waited", "waited"}));
    // The connection is still good for one more.
    ASSERT_TRUE(c.Send(Req("GET", "/c")));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/c");
  }
}

TEST(ServerTest, BodyReadsAndLimits) {
  TestServer ts(WithRouter([](Router& r) {
    (void)r.Handle("POST /echo", ReadAndEcho);
    (void)r.Handle("POST /ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
    (void)r.Handle("GET /next", [](ResponseWriter& w, Request&) { w.Write("next"); });
  }));
  // The caller supplies the chunks with their sizes and the closing zero chunk, which lets a row
  // send a broken size as well.
  auto chunked = [](std::string_view extra, std::string_view chunks) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + std::string(extra) +
           "\r\n" + std::string(chunks);
  };
  // One byte more than 2 MiB, that is 2,097,153 bytes, sent without X-Limit.
  const std::string big(2 * 1024 * 1024 + 1, 'b');
  struct Case {
    std::string name, bytes;
    int status;
    std::string body;
    std::string content_length;
    bool reusable;  // the connection carries a next request
  };
  // Limits are inclusive: chunks of 4 and 6 bytes make 10 and pass, while 4 and 7 make 11 and
  // fail. The sum counts, as neither chunk exceeds 10 alone.
  const Case cases[] = {
      {"length at the limit", Req("POST", "/echo", "X-Limit: 10\r\n", "0123456789"), 200,
       "0123456789", "10", true},
      {"length over the limit", Req("POST", "/echo", "X-Limit: 10\r\n", "0123456789A"), 413,
       "http: request body too large", "11", false},
      {"chunked at the limit", chunked("X-Limit: 10\r\n", "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"),
       200, "0123456789", "-1", true},
      {"chunked over the limit",
       chunked("X-Limit: 10\r\n", "4\r\n0123\r\n7\r\n456789A\r\n0\r\n\r\n"), 413,
       "http: request body too large", "-1", false},
      {"chunked with trailer", chunked("", "2\r\nab\r\n0\r\nX-Trailer: t\r\n\r\n"), 200, "ab", "-1",
       true},
      {"bad chunk size", chunked("", "zz\r\nab\r\n0\r\n\r\n"), 400, "", "-1", false},
      {"no body", Req("POST", "/echo"), 200, "", "0", true},
      {"larger than the parser's default limit", Req("POST", "/echo", "", big), 200, big,
       std::to_string(big.size()), true},
      {"unread body", Req("POST", "/ignore", "", "unread"), 200, "ignored", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(k.bytes));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    // The text of a 400 comes from the read error and is not fixed by the table, so the bad chunk
    // row leaves it empty and skips the comparison.
    if (k.status != 400) {
      EXPECT_EQ(res->body, k.body);
    }
    if (!k.content_length.empty()) {
      EXPECT_EQ(res->header.Get("X-Content-Length"), k.content_length);
    }
    // A body that was read to its end leaves the connection at the start of the next request.
    // After a refused, broken or unread body that position is not reached, so the server has to
    // announce the close and carry it out.
    if (k.reusable) {
      ASSERT_TRUE(c.Send(Req("GET", "/next")));
      auto next = c.Read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "next");
    } else {
      EXPECT_EQ(res->header.Get("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(ServerTest, ExpectContinue) {
  TestServer ts(WithRouter([](Router& r) {
    (void)r.Handle("POST /echo", ReadAndEcho);
    (void)r.Handle("POST /refuse", [](ResponseWriter& w, Request&) { w.WriteHeader(503); });
  }));
  {
    SCOPED_TRACE("body sent after 100 Continue");
    RawConn c(ts.Port());
    // The length is announced through extra and the body is left out, so the client really does
    // wait for permission.
    ASSERT_TRUE(c.Send(Req("POST", "/echo", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
    // The 100 is an answer of its own without a body and must be read first; the final one follows
    // on the same connection after the body has been sent.
    auto interim = c.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send("hello"));
    auto final = c.Read();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status, 200);
    EXPECT_EQ(final->body, "hello");
  }
  struct Case {
    std::string name, path, extra;
    int status;
  };
  // The client holds its body back; the answer must come without it.
  const Case refusals[] = {
      {"declared length over the limit", "/echo",
       "Expect: 100-continue\r\nX-Limit: 3\r\nContent-Length: 5\r\n", 413},
      {"handler refuses before reading", "/refuse", "Expect: 100-continue\r\nContent-Length: 5\r\n",
       503},
  };
  for (const Case& k : refusals) {
    SCOPED_TRACE(k.name);
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(Req("POST", k.path, k.extra)));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    // The client may or may not still send the body it announced, so the connection cannot be
    // reused and has to close.
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    SCOPED_TRACE("HTTP/1.0 ignores the expectation");
    RawConn c(ts.Port());
    ASSERT_TRUE(
        c.Send("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hi");
  }
}

// Starts a server with short time limits for each test. kWrite counts from the end of the header
// and exceeds kRead by 400 ms, which leaves time to report a failed body read; the /sleep route
// waits 300 ms longer than kWrite to miss that limit for certain.
class TimeoutTest : public ::testing::Test {
 protected:
  static constexpr auto kHeader = 300ms;
  static constexpr auto kRead = 600ms;
  static constexpr auto kWrite = 1000ms;  // longer than kRead, so a read failure can be answered
  static constexpr auto kIdle = 300ms;

  void SetUp() override {
    ServerOptions o = WithRouter([](Router& r) {
      (void)r.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
      (void)r.Handle("POST /echo", ReadAndEcho);
      (void)r.Handle("/sleep", [](ResponseWriter& w, Request& r) {
        (void)r.Context().SleepFor(kWrite + 300ms);
        // Written after 1300 ms, when the limit of 1000 ms has passed, so a client that receives
        // it has found a limit that does not work.
        w.Write("late");
      });
    });
    o.read_header_timeout = kHeader;
    o.read_timeout = kRead;
    o.write_timeout = kWrite;
    o.idle_timeout = kIdle;
    ts_ = std::make_unique<TestServer>(std::move(o));
  }

  std::unique_ptr<TestServer> ts_;
};

TEST_F(TimeoutTest, HeaderTooSlowIsCutWithoutAnswer) {
  struct Case {
    std::string name;
    std::string first;
    bool trickle;  // keep sending a byte now and then
  };
  // The server has to give up silently in these rows: without a complete header there is no
  // request to answer.
  const Case cases[] = {
      {"nothing sent", "", false},
      {"header never finished", "GET / HTTP/1.1\r\nHost: t\r\n", false},
      // The limit covers the whole header, not each read.
      {"header trickling in", "GET / HTTP/1.1\r\nHost: t\r\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c(ts_->Port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(k.first));
    bool closed = false;
    // A byte goes out about every 50 ms, so a limit that restarted with each read would not fire
    // while the loop runs. One hundred rounds bound the test at about 5 seconds.
    if (k.trickle) {
      for (int i = 0; i < 100 && !closed; ++i) {
        if (!c.Send("X")) break;
        closed = c.WaitClosed(50ms);
      }
    } else {
      closed = c.WaitClosed();
    }
    EXPECT_TRUE(closed);
    // The lower bound shows that the connection was not cut for some other reason earlier. It
    // allows 50 ms of slack, because the server's clock may start at accept, before start is taken
    // here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHeader - 50ms);
    EXPECT_EQ(c.unread, "");
  }
}

TEST_F(TimeoutTest, IdleKeepAliveIsClosed) {
  RawConn c(ts_->Port());
  ASSERT_TRUE(c.Send(Req("GET", "/")));
  ASSERT_TRUE(c.Read());
  // Taken after the answer has been read, so the measured time covers the idle phase and not the
  // request.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kIdle - 50ms);
}

TEST_F(TimeoutTest, SlowBodyFailsTheRead) {
  RawConn c(ts_->Port());
  // Five of ten announced bytes arrive, so the read has to run into its 600 ms limit. The handler
  // then still answers, and its 400 carries the text of the timeout.
  ASSERT_TRUE(c.Send(Req("POST", "/echo", "Content-Length: 10\r\n") + "12345"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "http: read body: i/o timeout");
}

TEST_F(TimeoutTest, AnswerAfterTheWriteLimitIsDropped) {
  RawConn c(ts_->Port());
  ASSERT_TRUE(c.Send(Req("GET", "/sleep")));
  // The connection closes without a byte sent: a late answer is dropped whole instead of being cut
  // off.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.unread, "");
}

TEST(ServerTest, DefaultHeaderLimitIsFiveSeconds) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  TestServer ts(std::move(o));
  RawConn c(ts.Port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
  // Waits up to 30 seconds so that a limit set too long fails by its time and not by a hang. Since
  // the real default is used, the test takes about 5 seconds.
  EXPECT_TRUE(c.WaitClosed(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

TEST(ServerTest, ThrowingHandlerGets500AndServerGoesOn) {
  TestServer ts(WithRouter([](Router& r) {
    (void)r.Handle("/throw", [](ResponseWriter& w, Request&) {
      // Status and text are written before the throw. They must not reach the client: the buffered
      // answer is discarded and replaced by the 500, after which the connection closes.
      w.WriteHeader(201);
      w.Write("partial");
      throw std::runtime_error("boom");
    });
    (void)r.Handle("/ok", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  }));
  {
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(Req("GET", "/throw")));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Internal Server Error\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  // A new connection shows that the exception ended one request and not the thread serving it.
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/ok")));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

TEST(ServerTest, ManyConcurrentRequests) {
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    int now = ++active;
    int seen = peak.load();
    // Raises peak to now unless another handler has already gone higher. A failed exchange reloads
    // seen: with now at 5 and peak moved from 3 to 7 meanwhile, seen becomes 7 and the loop ends.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    (void)r.Context().SleepFor(10ms);
    --active;
    w.Write(r.path);
  };
  TestServer ts(std::move(o));
  constexpr int kClients = 64;
  constexpr int kPerClient = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawConn c(ts.Port());
      for (int j = 0; j < kPerClient; ++j) {
        // The path is unique to client and request, so an answer delivered to the wrong connection
        // or out of order does not count as good.
        std::string path = "/c" + std::to_string(i) + "/r" + std::to_string(j);
        if (!c.Send(Req("GET", path))) return;
        auto res = c.Read();
        if (res && res->status == 200 && res->body == path) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  // All 64 * 4 = 256 answers must match; a client that fails to send returns early and so lowers
  // the count.
  EXPECT_EQ(good.load(), kClients * kPerClient);
  // Shows that handlers overlapped at all, without which the test would prove nothing about
  // concurrency.
  EXPECT_GT(peak.load(), 1);
}

// ---- shutdown ------------------------------------------------------------------------------

TEST(ShutdownTest, IdleConnectionsCloseAtOnce) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  TestServer ts(std::move(o));  // idle limit 60 s
  // Two kinds of idle connection are prepared: one that has had its answer and one that has not
  // yet sent a byte. Both would otherwise live on until a time limit closes them.
  RawConn used(ts.Port());
  ASSERT_TRUE(used.Send(Req("GET", "/")));
  ASSERT_TRUE(used.Read());
  RawConn fresh(ts.Port());
  ASSERT_TRUE(fresh.ok());
  std::this_thread::sleep_for(50ms);  // let the server accept it

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ts.Stop().ok());
  // Far below the idle limit of 60 seconds, so the close must come from the shutdown itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(used.WaitClosed(1s));
  EXPECT_TRUE(fresh.WaitClosed(1s));
  EXPECT_THAT(ts.serve_err, testsupport::IsError(ErrServerClosed));
  EXPECT_EQ(ts.serve_err.Message(), "http: Server closed");
  // A server that has been shut down cannot be started again: Listen looks at the flag before
  // anything else and returns the same error.
  EXPECT_THAT(ts.server().ListenAndServe(), testsupport::IsError(ErrServerClosed));
}

TEST(ShutdownTest, RequestInProgressFinishes) {
  Gate gate;
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") gate.Enter();
    w.Write("done " + r.path);
  };
  TestServer ts(std::move(o));
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/slow")));
  ASSERT_TRUE(gate.WaitInside(1));

  // Stop blocks until the handler is done, and the handler needs the test thread to open the gate,
  // so Stop has to run on a thread of its own.
  auto stopped = std::async(std::launch::async, [&] { return ts.Stop(); });
  // Shutdown waits for the handler...
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  // ...while new connections are no longer served.
  RawConn late(ts.Port());
  // The late connection may be refused outright or may still get through to the system's queue.
  // Both are fine as long as no answer comes back.
  if (late.ok()) {
    late.Send(Req("GET", "/late"));
    EXPECT_TRUE(late.WaitClosed(2s));
    EXPECT_EQ(late.unread, "");
  }
  gate.Release();
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done /slow");
  // The answer itself tells the client not to send another request, although the request had not
  // asked for a close.
  EXPECT_EQ(res->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(stopped.get().ok());
}

// A handler that ignores its context and waits on regardless: teardown ends its waits again
// and again, then leaves it suspended for good instead of waiting for it.
TEST(ShutdownTest, HandlerOutlivingTheDeadline) {
  struct State {
    Gate gate;
    std::atomic<bool> finished{false};
  };
  // The handler may stay suspended past the end of the test, so its state is shared and captured
  // by value instead of living on the test's stack.
  auto state = std::make_shared<State>();
  ServerOptions o;
  o.handler = [state](ResponseWriter& w, Request&) {
    state->gate.Enter();
    w.Write("too late");
    state->finished = true;
  };
  TestServer ts(std::move(o));
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/")));
  ASSERT_TRUE(state->gate.WaitInside(1));

  // The gate stays shut, so Stop can end just through its 200 ms limit, and the context's error
  // must be passed on unchanged.
  core::Error err = ts.Stop(200ms);
  EXPECT_THAT(err, testsupport::IsError(core::DeadlineExceeded)) << err.Message();
  EXPECT_EQ(err.Message(), "context deadline exceeded");

  // Tearing the server down does not wait for the stuck handler.
  auto destroyed = std::async(std::launch::async, [&] { ts.Destroy(); });
  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(c.WaitClosed(2s));
  // Still false because the handler neither was released nor got past the gate when its waits were
  // ended.
  EXPECT_FALSE(state->finished.load());
}

// The server's own end cancels a handler's context too, but nobody hung up: only the client
// going away is a hang-up.
TEST(ShutdownTest, ServersEndIsNoHangUp) {
  struct State {
    std::atomic<bool> waiting{false};
    std::mutex mu;
    std::string ended;  // guarded by mu
    // Starts as true, so the final check passes just when the handler has run and stored false.
    bool client_gone = true;
  };
  auto state = std::make_shared<State>();
  ServerOptions o;
  o.handler = [state](ResponseWriter& w, Request& r) {
    std::mutex m;
    core::fiber::Condition never;
    std::unique_lock lock(m);
    state->waiting = true;
    // The predicate is constantly false and nobody notifies the condition, which leaves the end of
    // the context as the way out of this wait.
    const core::Error err = r.Context().WaitOn(lock, never, [] { return false; });
    {
      std::lock_guard guard(state->mu);
      state->ended = err.Message();
      state->client_gone = r.ClientGone();
    }
    w.Write("ended");
  };
  TestServer ts(std::move(o));
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/")));
  // Polls for up to 2000 * 5 ms = 10 seconds. Stopping before the handler waits would test an idle
  // server instead.
  for (int i = 0; i < 2000 && !state->waiting.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(state->waiting.load());
  EXPECT_THAT(ts.Stop(200ms), testsupport::IsError(core::DeadlineExceeded));
  // Stop ran into its deadline and left the handler waiting; destroying the server is what cancels
  // the context. The handler has run to its end by the time the fields are read.
  ts.Destroy();
  std::lock_guard guard(state->mu);
  EXPECT_EQ(state->ended, "context canceled");
  EXPECT_FALSE(state->client_gone);
}

TEST(ShutdownTest, BlockedBodyReadEndsWhenTheServerIsDestroyed) {
  auto read_result = std::make_shared<std::promise<std::string>>();
  std::promise<void> entered;
  ServerOptions o;
  o.handler = [read_result, &entered](ResponseWriter&, Request& r) {
    entered.set_value();
    auto body = r.ReadBody();
    read_result->set_value(body ? "read" : body.error().Message());
  };
  auto result = read_result->get_future();
  TestServer ts(std::move(o));
  RawConn c(ts.Port());
  // Two of ten bytes are sent, so the read has something to start with and then blocks for the
  // rest.
  ASSERT_TRUE(c.Send(Req("POST", "/", "Content-Length: 10\r\n") + "12"));
  // Without this wait Stop could come before the handler runs, and no read would be pending when
  // the server goes away.
  entered.get_future().wait();
  EXPECT_THAT(ts.Stop(100ms), testsupport::IsError(core::DeadlineExceeded));
  ts.Destroy();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  // The cause must be told apart from a slow client, whose read fails with "i/o timeout" instead.
  EXPECT_EQ(result.get(), "http: read body: server closed");
  std::this_thread::sleep_for(50ms);
}

TEST(ListenTest, Errors) {
  ServerOptions first;
  first.handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  TestServer holder(std::move(first));
  ASSERT_TRUE(holder.listen_err.ok());
  // The port is in use for as long as holder lives, which makes the bind failure in the first row
  // certain.
  const std::string taken = "127.0.0.1:" + std::to_string(holder.Port());

  struct Case {
    std::string addr, message;
  };
  // The first row fails at the bind; the others fail while the address is parsed, before a socket
  // is opened. 65536 is the first number above the valid range.
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"127.0.0.1:http", "listen tcp: lookup tcp/http: unknown port"},
      {"127.0.0.1:65536", "listen tcp: lookup tcp/65536: unknown port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.addr);
    ServerOptions o;
    o.addr = k.addr;
    Server s(std::move(o));
    core::Error err = s.ListenAndServe();
    EXPECT_EQ(err.Message(), k.message);
    // The port is stored after listening has succeeded, so a failed attempt leaves it at 0.
    EXPECT_EQ(s.Port(), 0);
  }
}

TEST(ListenTest, EmptyHostListensOnLoopbackToo) {
  ServerOptions o;
  o.addr = ":0";
  o.handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  Server s(std::move(o));
  ASSERT_TRUE(s.Listen().ok());
  // Port 0 asks the system for a free port, so the real number can be read just after Listen.
  ASSERT_GT(s.Port(), 0);
  // Serve blocks until the shutdown, hence the thread. A client may connect before Serve runs,
  // because the socket is already listening and the system queues the connection.
  std::thread serving([&] { (void)s.Serve(); });
  RawConn c(s.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/")));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 5s);
  EXPECT_TRUE(s.Shutdown(ctx.ctx).ok());
  // Shutdown ends accepting, which lets Serve return, so the join does not block.
  serving.join();
}

// One loop: a handler that waits must not hold up the loop's other connections.
TEST(ServerLoopTest, WaitingHandlerDoesNotHoldUpItsLoop) {
  Gate gate;
  ServerOptions o;
  // With a single loop the waiting and the other connections necessarily share a thread; more
  // loops could hide a handler that blocks it.
  o.io_threads = 1;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") gate.Enter();
    w.Write("done " + r.path);
  };
  TestServer ts(std::move(o));
  RawConn a(ts.Port());
  ASSERT_TRUE(a.Send(Req("GET", "/block")));
  ASSERT_TRUE(gate.WaitInside(1));
  // Three new connections are accepted, read and answered while the first handler is still behind
  // the gate.
  for (int i = 0; i < 3; ++i) {
    RawConn b(ts.Port());
    ASSERT_TRUE(b.Send(Req("GET", "/other")));
    auto res = b.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "done /other");
  }
  gate.Release();
  // The suspended handler must resume where it stopped and still answer on its own connection.
  auto res = a.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done /block");
}

// Many waiting handlers at once on one loop, each reading a body late: all finish.
TEST(ServerLoopTest, ManyWaitingBodyReads) {
  ServerOptions o;
  o.io_threads = 1;
  o.handler = [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    w.Write(body ? *body : body.error().Message());
  };
  TestServer ts(std::move(o));
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&, i] {
      RawConn c(ts.Port());
      // The bodies run from b0 to b23, so their lengths differ, and an answer that belongs to
      // another client is noticed.
      std::string body = "b" + std::to_string(i);
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n");
      // The pause lets the header arrive alone, so the handler has to suspend in ReadBody while
      // the other clients are doing the same.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.Send(body);
      auto res = c.Read();
      if (res && res->body == body) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 24);
}

// Marked handlers run on the loop itself; the rest, and a marked one whose body is still on
// the wire, run as coroutines, so one that waits holds up no marked one.
TEST(ServerLoopTest, InlineHandlersRunOnTheLoop) {
  std::mutex mu;
  std::map<std::string, bool> in_coroutine;  // by path
  std::set<std::thread::id> threads;
  Gate gate;
  ServerOptions o;
  o.io_threads = 1;
  // Marks every path except /block. For /late the mark is not enough, since its body is still
  // missing when the header has been read.
  o.runs_inline = [](const Request& r) { return r.path != "/block"; };
  o.handler = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      // Current() is null when the handler runs directly on the loop, which is how the two ways of
      // running are told apart.
      in_coroutine[r.path] = core::fiber::Current() != nullptr;
      threads.insert(std::this_thread::get_id());
    }
    if (r.path == "/block") gate.Enter();
    auto body = r.ReadBody();
    w.Write(body ? "done " + *body : body.error().Message());
  };
  TestServer ts(std::move(o));
  RawConn a(ts.Port());
  ASSERT_TRUE(a.Send(Req("GET", "/block")));
  ASSERT_TRUE(gate.WaitInside(1));
  // Three marked requests with their bodies attached go over one connection while /block is
  // suspended, so a stuck loop would stop the first of them already.
  RawConn b(ts.Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.Send(Req("POST", "/fast", "", "b" + std::to_string(i))));
    auto res = b.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "done b" + std::to_string(i));
  }
  // The body comes after the header: the handler must not wait on the loop for it.
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send("POST /late HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(c.Send("late"));
  auto late = c.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "done late");
  {
    std::lock_guard lock(mu);
    // Expected: /block is unmarked and runs as a coroutine, /fast runs inline, and /late falls
    // back to a coroutine because of its missing body. One thread served them all.
    EXPECT_EQ(in_coroutine,
              (std::map<std::string, bool>{{"/block", true}, {"/fast", false}, {"/late", true}}));
    EXPECT_EQ(threads.size(), 1U);
  }
  gate.Release();
  auto res = a.Read();
  ASSERT_TRUE(res);
  // The text ends after "done " because the GET had no body.
  EXPECT_EQ(res->body, "done ");
}

// ---- coroutines -----------------------------------------------------------------------------

// One loop: handlers that wait are suspended, and the loop's one thread runs all of them and
// answers other connections meanwhile.
TEST(CoroutineTest, WaitingHandlersShareOneLoop) {
  constexpr int kWaiting = 16;
  Gate gate;
  std::mutex mu;
  std::set<std::thread::id> threads;
  ServerOptions o;
  o.io_threads = 1;
  o.handler = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    if (r.path == "/wait") gate.Enter();
    w.Write("done " + r.path);
  };
  TestServer ts(std::move(o));
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConn>(ts.Port()));
    ASSERT_TRUE(waiting.back()->Send(Req("GET", "/wait")));
  }
  // All 16 handlers must be inside together before the other request is sent; handlers that ran
  // one after another would not get there.
  ASSERT_TRUE(gate.WaitInside(kWaiting));
  RawConn other(ts.Port());
  ASSERT_TRUE(other.Send(Req("GET", "/other")));
  auto res = other.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done /other");
  gate.Release();
  for (auto& c : waiting) {
    auto answer = c->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "done /wait");
  }
  std::lock_guard lock(mu);
  // The 17 requests were handled by one thread, so the waiting handlers were suspended and did not
  // each hold a thread.
  EXPECT_EQ(threads.size(), 1U);
}

// How a socket wait ended, as the handlers below write it.
std::string WaitedName(core::fiber::Waited w) {
  switch (w) {
    case core::fiber::Waited::kReady:
      return "ready";
    case core::fiber::Waited::kTimedOut:
      return "timed out";
    case core::fiber::Waited::kContextEnded:
      return "context ended";
    case core::fiber::Waited::kFailed:
      return "failed";
  }
  // Reached just for a value outside the four names; it also gives the function a return on that
  // path.
  return "?";
}

// A socket wait in a coroutine: ready, timed out, or ready at once.
TEST(CoroutineTest, SocketWaitsForReadiness) {
  // The handler watches pair[0], and the test makes it readable by writing to pair[1].
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ServerOptions o;
  o.io_threads = 1;
  o.handler = [&](ResponseWriter& w, Request& r) {
    core::fiber::Socket socket(pair[0]);
    const auto timeout = r.path == "/short" ? 50ms : 10'000ms;
    const auto start = std::chrono::steady_clock::now();
    const core::fiber::Waited waited = socket.Wait(POLLIN, start + timeout, r.Context());
    // Tells a real wait from an immediate return. The threshold of 40 ms lies below both the 50 ms
    // timeout and the 50 ms pause before the byte is written.
    const bool late = std::chrono::steady_clock::now() - start >= 40ms;
    w.Write(WaitedName(waited) + (late ? " late" : ""));
  };
  TestServer ts(std::move(o));
  const struct {
    std::string name, path;
    bool write_while_waiting;
    // The order matters: nobody reads the byte sent in the second row, so the third finds the
    // socket already readable and must return without the "late" mark.
    std::string want;
  } cases[] = {
      {"nothing comes", "/short", false, "timed out late"},
      {"a byte comes while it waits", "/long", true, "ready late"},
      {"already readable", "/long", false, "ready"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(Req("GET", k.path)));
    if (k.write_while_waiting) {
      std::this_thread::sleep_for(50ms);
      ASSERT_EQ(::write(pair[1], "x", 1), 1);
    }
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, k.want);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

// A socket waited on, closed, and a new one given its number: the new one's wait sees its own
// readiness, not what the loop kept of the old one. Then the server stops at once, though a
// wait that ended early had asked for ten seconds.
TEST(CoroutineTest, SocketWaitFollowsReusedDescriptorsAndHoldsNoShutdown) {
  ServerOptions o;
  o.io_threads = 1;
  o.handler = [&](ResponseWriter& w, Request& r) {
    std::string out;
    int reused = -1;
    for (int round = 0; round < 3; ++round) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return w.Write("no socketpair");
      // Remembers the first number. The system hands out the lowest free descriptor, so closing
      // the pair makes the same number come up in the next round; the note added below would show
      // if it did not.
      if (round == 0) reused = pair[0];
      if (pair[0] != reused) out += "(number not reused) ";
      core::fiber::Socket socket(pair[0]);
      // Nothing yet: the wait times out.
      const auto now = std::chrono::steady_clock::now();
      // The short wait must time out in each round. Readiness left over from the previous socket
      // with this number would make it return "ready" instead.
      out += WaitedName(socket.Wait(POLLIN, now + 5ms, r.Context())) + ", ";
      (void)::write(pair[1], "x", 1);
      out += WaitedName(socket.Wait(POLLIN, now + 10s, r.Context())) + "; ";
      // Let go of before the close, while the number still belongs to this socket and not to a
      // newer one.
      socket.Reset();
      ::close(pair[0]);
      ::close(pair[1]);
    }
    w.Write(out);
  };
  TestServer ts(std::move(o));
  RawConn c(ts.Port());
  ASSERT_TRUE(c.Send(Req("GET", "/")));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "timed out, ready; timed out, ready; timed out, ready; ");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ts.Stop().ok());
  // The second wait in a round ends early although it allowed 10 seconds. A timer left behind
  // would keep the loop busy that long, hence the limit of 5.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a finished wait held the loop";
}

TEST(CoroutineTest, ThrowingHandlerGets500) {
  ServerOptions o;
  o.io_threads = 1;
  o.handler = [](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("ok");
  };
  TestServer ts(std::move(o));
  RawConn a(ts.Port());
  ASSERT_TRUE(a.Send(Req("GET", "/throw")));
  auto res = a.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The next request runs on the same single loop, so it is answered just if the exception stayed
  // inside its coroutine.
  RawConn b(ts.Port());
  ASSERT_TRUE(b.Send(Req("GET", "/ok")));
  res = b.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

// Shutdown waits for a suspended handler; tearing the server down ends its waits at once, and
// the handler runs to its end instead of being left on a stack nobody resumes.
TEST(CoroutineTest, ShutdownAndTeardownWithSuspendedHandlers) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> ended;
  ServerOptions o;
  o.io_threads = 1;
  o.handler = [&](ResponseWriter& w, Request& r) {
    std::string how;
    if (r.path == "/gate") {
      gate.Enter();
      how = "released";
    } else if (r.path == "/socket") {
      // Not under the request's context: only the teardown ends this one.
      core::fiber::Socket socket(pair[0]);
      // With no time limit and the background context, neither a timeout nor a cancelled request
      // can end this wait. Teardown ends it and the result is "failed".
      how = "socket wait " +
            WaitedName(socket.Wait(POLLIN, std::chrono::steady_clock::time_point::max(),
                                   core::Context::Background()));
    } else {
      std::mutex m;
      core::fiber::Condition never;
      std::unique_lock lock(m);
      // This one waits under the request's context, so it ends through the cancellation that comes
      // with destroying the server.
      core::Error err = r.Context().WaitOn(lock, never, [] { return false; });
      how = "context: " + err.Message();
    }
    {
      std::lock_guard lock(mu);
      ended.push_back(how);
    }
    w.Write(how);
  };
  // The options are copied because the second server below uses them again, with the same handler
  // and the same shared state.
  TestServer ts(o);
  {
    SCOPED_TRACE("shutdown waits for the handler");
    RawConn c(ts.Port());
    ASSERT_TRUE(c.Send(Req("GET", "/gate")));
    ASSERT_TRUE(gate.WaitInside(1));
    auto stopped = std::async(std::launch::async, [&] { return ts.Stop(); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    gate.Release();
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "released");
    EXPECT_TRUE(stopped.get().ok());
  }
  TestServer second(o);
  RawConn polling(second.Port());
  ASSERT_TRUE(polling.Send(Req("GET", "/socket")));
  RawConn waiting(second.Port());
  ASSERT_TRUE(waiting.Send(Req("GET", "/context")));
  // Gives both handlers time to reach their waits, as neither path goes through the gate that
  // could report it.
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(second.Stop(100ms), testsupport::IsError(core::DeadlineExceeded));
  auto destroyed = std::async(std::launch::async, [&] { second.Destroy(); });
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(polling.WaitClosed(2s));
  std::lock_guard lock(mu);
  // The two waits may end in either order, so the list is sorted before comparing. Its "released"
  // entry comes from the first server, whose handler was let through the gate.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"context: context canceled", "released",
                                             "socket wait failed"}));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace kavel::platform::web
