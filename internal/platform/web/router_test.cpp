/*
 * Checks path cleaning, pattern registration and routing. Some tests call CleanPath and Router
 * directly; the fixture puts three routers behind real servers, and its table sends raw requests
 * to them, so target parsing, escaping and the written answer are covered together. The handlers
 * made by Echo name themselves in the answer, which is how a test tells the route that ran from
 * the router's own answers.
 */
#include "internal/platform/web/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/web/test_client.h"
#include "internal/testsupport/matchers.h"

namespace kavel::platform::web {
namespace {

using testing::RawConn;
using testing::TestServer;

// The name is captured by value because the handler outlives this call. The body joins the route
// name and the decoded path, so "/he%61lthz" answers "GET /healthz /healthz" and shows both the
// match and the decoding.
Handler Echo(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Route", name);
    w.Write(name + " " + r.path);
  };
}

// Rows worth noting when changing CleanPath: "/..." is an ordinary segment and stays, "/a/." loses
// its end while "/a/./" keeps the slash, and ".." above the root is dropped.
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "/"},          {"/", "/"},
      {"a", "/a"},        {"//", "/"},
      {"//a", "/a"},      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/a/b/", "/a/b/"}, {"/a/./", "/a/"},
      {"/a/.", "/a"},     {"/a/..", "/"},
      {"/../a", "/a"},    {"/a/b/../../..", "/"},
      {"/...", "/..."},   {"/a/b/../", "/a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

// All rows share one router, so their order matters: a row that wants a duplicate needs the
// earlier row that was accepted. "POST /x" clashes with "POST \t /x" because the blanks between
// method and path are not part of the key.
TEST(RouterTest, HandleRefusesBadAndDuplicatePatterns) {
  Router router;
  struct Case {
    std::string pattern;
    // Passes an empty Handler, with a pattern that is otherwise valid, to reach the last check in
    // Handle.
    bool null_handler;
    const core::Error* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"GET /x", false, nullptr},
      {"/x", false, nullptr},  // any method beside GET is no conflict
      {"POST \t /x", false, nullptr},
      {"/", false, nullptr},
      {"GET /", false, nullptr},
      {"GET /x", false, &ErrDuplicatePattern},
      {"/x", false, &ErrDuplicatePattern},
      {"POST /x", false, &ErrDuplicatePattern},
      {"/", false, &ErrDuplicatePattern},
      {"", false, &ErrInvalidPattern},
      {"x", false, &ErrInvalidPattern},
      {"GET", false, &ErrInvalidPattern},
      {"GET x", false, &ErrInvalidPattern},
      {" /y", false, &ErrInvalidPattern},
      {"G(T /y", false, &ErrInvalidPattern},
      {"example.com/y", false, &ErrInvalidPattern},
      {"/items/{id}", false, &ErrInvalidPattern},
      {"/dir/", false, &ErrInvalidPattern},
      {"/a//b", false, &ErrInvalidPattern},
      {"/a/../b", false, &ErrInvalidPattern},
      {"/y", true, &ErrInvalidPattern},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    core::Error err = router.Handle(c.pattern, c.null_handler ? Handler() : Echo("h"));
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      // The returned error wraps the sentinel with a longer message, so it is matched by identity
      // and not by text.
      EXPECT_THAT(err, testsupport::IsError(*c.want)) << err.Message();
    }
  }
  // A refused pattern leaves nothing behind; the listing shows each route once.
  EXPECT_EQ(router.Patterns(), (std::vector<std::string>{"/", "GET /", "/x", "GET /x", "POST /x"}));
}

// The message quotes the pattern as it was given. The second handler differs from the first and is
// still refused, since the key is method and path.
TEST(RouterTest, DuplicateMessageNamesThePattern) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /healthz", Echo("a")).ok());
  EXPECT_EQ(router.Handle("GET /healthz", Echo("b")).Message(),
            "web: pattern \"GET /healthz\" is already registered");
}

// The routers behind real servers, so targets go through the server's parsing too.
class RouterServeTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so every row of the table uses the same three servers. The routers
  // have to be complete before start, which moves each one into its server's handler.
  static void SetUpTestSuite() {
    Router with_catch_all;
    Router without;
    Router get_only_catch_all;
    // These two get the same routes, so a difference between their answers comes from the
    // catch-all alone.
    for (Router* r : {&with_catch_all, &without}) {
      ASSERT_TRUE(r->Handle("GET /healthz", Echo("GET /healthz")).ok());
      ASSERT_TRUE(r->Handle("POST /items", Echo("POST /items")).ok());
      ASSERT_TRUE(r->Handle("PUT /items", Echo("PUT /items")).ok());
      ASSERT_TRUE(r->Handle("/any", Echo("/any")).ok());
      ASSERT_TRUE(r->Handle("GET /h", Echo("GET /h")).ok());
      ASSERT_TRUE(r->Handle("HEAD /h", Echo("HEAD /h")).ok());
    }
    ASSERT_TRUE(with_catch_all.Handle("/", Echo("/")).ok());
    ASSERT_TRUE(get_only_catch_all.Handle("GET /", Echo("GET /")).ok());
    auto start = [](Router r) {
      ServerOptions o;
      o.handler = std::move(r);  // a Router is a Handler
      return std::make_unique<TestServer>(std::move(o));
    };
    // The positions must agree with the values of Which in the table test.
    servers_[0] = start(std::move(with_catch_all));
    servers_[1] = start(std::move(without));
    servers_[2] = start(std::move(get_only_catch_all));
  }
  // Destroys the servers at the end of the suite and not during static destruction at program
  // exit.
  static void TearDownTestSuite() {
    for (auto& s : servers_) s.reset();
  }
  // Static because each test gets a fixture object of its own, while the servers are shared.
  static inline std::unique_ptr<TestServer> servers_[3];
};

// Sends each row on a connection of its own and compares the status, the route and the parts of
// the answer that matter for that status.
TEST_F(RouterServeTest, Table) {
  // Used as indexes into servers_.
  enum Which { kCatchAll = 0, kNoCatchAll = 1, kGetCatchAll = 2 };
  struct Case {
    Which router;
    std::string method, target;
    int status;
    std::string route;     // X-Route of the handler that ran, "" for the router's own answers
    std::string body;      // checked unless HEAD
    std::string location;  // for 301
    std::string allow;     // for 405
  };
  const std::string not_found = "404 page not found\n";
  const std::string not_allowed = "Method Not Allowed\n";
  // In "/x/..//caf%C3%A9%20?q=%20" the path is decoded, cleaning drops "x" and the extra slash,
  // and the accented letter and the space are escaped again, while the query is copied unchanged.
  // "/a/b/" is already clean, as a trailing slash is kept, so it reaches the catch-all; for the
  // same reason "/healthz/" is a 404 without one.
  const Case cases[] = {
      {kCatchAll, "GET", "/healthz", 200, "GET /healthz", "GET /healthz /healthz", "", ""},
      {kCatchAll, "HEAD", "/healthz", 200, "GET /healthz", "", "", ""},
      // A HEAD pattern wins over the GET one for HEAD.
      {kCatchAll, "HEAD", "/h", 200, "HEAD /h", "", "", ""},
      {kCatchAll, "GET", "/h", 200, "GET /h", "GET /h /h", "", ""},
      {kCatchAll, "DELETE", "/any", 200, "/any", "/any /any", "", ""},
      // Unmatched methods and paths fall through to the catch-all, never 404 or 405.
      {kCatchAll, "POST", "/healthz", 200, "/", "/ /healthz", "", ""},
      {kCatchAll, "GET", "/items", 200, "/", "/ /items", "", ""},
      {kCatchAll, "GET", "/iot/XiaoDu", 200, "/", "/ /iot/XiaoDu", "", ""},
      {kCatchAll, "GET", "/a/b/", 200, "/", "/ /a/b/", "", ""},
      {kCatchAll, "GET", "/", 200, "/", "/ /", "", ""},
      {kCatchAll, "GET", "/he%61lthz", 200, "GET /healthz", "GET /healthz /healthz", "", ""},
      // Paths not in clean form are redirected before any handler, query kept.
      {kCatchAll, "GET", "//a", 301, "", "<a href=\"/a\">Moved Permanently</a>.\n\n", "/a", ""},
      {kCatchAll, "GET", "/a/./b", 301, "", "", "/a/b", ""},
      {kCatchAll, "GET", "/a/../b", 301, "", "", "/b", ""},
      {kCatchAll, "GET", "//a/b/?x=1&y", 301, "", "", "/a/b/?x=1&y", ""},
      {kCatchAll, "GET", "/a/..", 301, "", "", "/", ""},
      {kCatchAll, "GET", "/%2E%2E/healthz", 301, "", "", "/healthz", ""},
      {kCatchAll, "GET", "/x/..//caf%C3%A9%20?q=%20", 301, "", "", "/caf%C3%A9%20?q=%20", ""},
      {kCatchAll, "POST", "//items?q", 301, "", "", "/items?q", ""},
      {kCatchAll, "HEAD", "/./healthz", 301, "", "", "/healthz", ""},
      // Without a catch-all the router answers 405 and 404 itself.
      {kNoCatchAll, "GET", "/items", 405, "", not_allowed, "", "POST, PUT"},
      {kNoCatchAll, "POST", "/healthz", 405, "", not_allowed, "", "GET, HEAD"},
      {kNoCatchAll, "DELETE", "/h", 405, "", not_allowed, "", "GET, HEAD"},
      {kNoCatchAll, "GET", "/missing", 404, "", not_found, "", ""},
      {kNoCatchAll, "GET", "/healthz/", 404, "", not_found, "", ""},
      {kNoCatchAll, "GET", "/", 404, "", not_found, "", ""},
      {kNoCatchAll, "PATCH", "/any", 200, "/any", "/any /any", "", ""},
      // A catch-all limited to GET counts for the allowed methods of every path.
      {kGetCatchAll, "GET", "/whatever", 200, "GET /", "GET / /whatever", "", ""},
      {kGetCatchAll, "POST", "/whatever", 405, "", not_allowed, "", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.router) + " " + c.method + " " + c.target);
    RawConn conn(servers_[c.router]->Port());
    ASSERT_TRUE(conn.ok());
    // The request is written by hand so that targets such as "//a" and "/a/../b" reach the server
    // unchanged; an HTTP client might tidy them first. HTTP/1.1 requires the Host field.
    ASSERT_TRUE(conn.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // An answer to HEAD has no body, whatever its Content-Length says, so the reader has to know
    // the method.
    auto res = conn.Read(c.method == "HEAD");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Echo sets this field on each call, so an empty value here shows that no handler ran.
    EXPECT_EQ(res->header.Get("X-Route"), c.route);
    // A 301 row with an empty body skips this check, since GET redirects do carry a short HTML
    // link; the "//a" row spells that link out in full.
    if (c.method != "HEAD" && (c.status != 301 || !c.body.empty())) {
      EXPECT_EQ(res->body, c.body);
    }
    if (c.status == 301) {
      EXPECT_EQ(res->header.Get("Location"), c.location);
    }
    if (c.status == 405) {
      EXPECT_EQ(res->header.Get("Allow"), c.allow);
    }
    // Both answers come from WriteError, which sets these two fields.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res->header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Following a redirect must not lead to another one. Calling Find directly also allows paths
// without a leading slash, such as "a/b", which cleans to "/a/b", and "", which cleans to "/". The
// catch-all is there so that each cleaned path ends at a handler and not at kNotFound.
TEST(RouterFindTest, RedirectTargetsAreClean) {
  Router router;
  ASSERT_TRUE(router.Handle("/", Echo("/")).ok());
  for (std::string path : {"//", "/a/./b/", "/a/../../b", "/./", "a/b", ""}) {
    SCOPED_TRACE(path);
    auto m = router.Find("GET", path);
    // Stops here on a mismatch, because clean_path is filled in just for redirects.
    ASSERT_EQ(m.kind, Router::Match::Kind::kRedirect);
    EXPECT_EQ(router.Find("GET", m.clean_path).kind, Router::Match::Kind::kHandler);
  }
}

}  // namespace
}  // namespace kavel::platform::web
