/*
 * Checks header fields, target parsing, request bodies, recorded responses and the error and
 * redirect helpers. Requests are built by NewRequest, so their targets pass through ParseTarget,
 * and responses are captured by a ResponseRecorder. The larger input sets are tables whose
 * SCOPED_TRACE names the failing row, and the response checks take a new recorder per block
 * because a status, once written, stays.
 */
#include "internal/platform/web/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/web/request.h"
#include "internal/platform/web/response.h"
#include "internal/testsupport/matchers.h"

namespace kavel::platform::web {
namespace {

// Flattens the fields to "name=value" in iteration order, so one comparison checks spelling, order
// and the absence of leftovers.
std::vector<std::string> Flatten(const Header& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.push_back(f.name + "=" + f.value);
  return out;
}

TEST(HeaderTest, NamesIgnoreCaseAndValuesKeepOrder) {
  Header h;
  h.Add("Accept", "a");
  h.Add("X-Id", "1");
  h.Add("accept", "b");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  // Set keeps the field where its first value was and drops the others.
  h.Set("ACCEPT", "c");
  // The field now carries the spelling given to Set, not the "Accept" it was added with.
  EXPECT_EQ(Flatten(h), (std::vector<std::string>{"ACCEPT=c", "X-Id=1"}));
  h.Set("New", "n");
  EXPECT_EQ(Flatten(h), (std::vector<std::string>{"ACCEPT=c", "X-Id=1", "New=n"}));
  h.Del("x-id");
  EXPECT_EQ(Flatten(h), (std::vector<std::string>{"ACCEPT=c", "New=n"}));
  // An empty value is still a value.
  h.Set("Empty", "");
  EXPECT_TRUE(h.Has("empty"));
}

TEST(ParseTargetTest, Forms) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, raw_query, host;
  };
  // Rows that must fail leave the last three fields empty, as the loop doesn't compare them. In
  // the rows that pass, escapes are decoded in the path only: "%20" stays as it is in the query,
  // while "%2F" becomes a plain slash in the path.
  const Case cases[] = {
      {"/", true, "/", "", ""},
      {"/a/b?x=1&y=%20", true, "/a/b", "x=1&y=%20", ""},
      {"/a%2Fb%20c", true, "/a/b c", "", ""},
      {"/caf%C3%A9", true, "/caf\xC3\xA9", "", ""},
      // Characters a strict URI grammar refuses but clients send.
      {"/a|b{c}?q=a|b", true, "/a|b{c}", "q=a|b", ""},
      {"/a?", true, "/a", "", ""},
      {"//a", true, "//a", "", ""},
      {"http://example.com:8080/p?q", true, "/p", "q", "example.com:8080"},
      {"http://example.com", true, "/", "", "example.com"},
      {"*", true, "*", "", ""},
      {"/bad%zzescape", false, "", "", ""},
      {"/trailing%2", false, "", "", ""},
      {"relative/path", false, "", "", ""},
      {"example.com:443", false, "", "", ""},
      {"", false, "", "", ""},
      {"/a b", false, "", "", ""},
      {std::string("/a\x01", 3), false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseTarget(c.target);
    // An ASSERT, since the lines below read either the error or the value, and only one of them is
    // there.
    ASSERT_EQ(t.has_value(), c.ok) << t.error().Message();
    if (!c.ok) {
      EXPECT_THAT(t.error(), testsupport::IsError(ErrInvalidTarget));
      continue;
    }
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.raw_query);
    EXPECT_EQ(t->host, c.host);
  }
}

TEST(RequestBodyTest, LimitAndOneTimeRead) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::uint64_t> limits;
    bool ok;
  };
  // Limits are applied in the order listed and the smallest one holds. With {10, 1000} the limit
  // stays 10, so 11 bytes are refused; {1000, 10} ends at 10 as well. A body of exactly 10 bytes
  // passes, as only a larger size is an error.
  const Case cases[] = {
      {"no limit", std::string(100, 'x'), {}, true},
      {"exactly the limit", std::string(10, 'x'), {10}, true},
      {"one past the limit", std::string(11, 'x'), {10}, false},
      {"empty body under zero limit", "", {0}, true},
      {"a later, larger limit does not loosen", std::string(11, 'x'), {10, 1000}, false},
      {"a later, smaller limit applies", std::string(11, 'x'), {1000, 10}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest("POST", "/x", c.body);
    ASSERT_TRUE(r);
    for (auto n : c.limits) r->SetBodyLimit(n);
    auto first = r->ReadBody();
    ASSERT_EQ(first.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*first, c.body);
      // Read once, like a stream: a second read finds nothing left.
      auto second = r->ReadBody();
      ASSERT_TRUE(second);
      EXPECT_EQ(*second, "");
    } else {
      EXPECT_THAT(first.error(), testsupport::IsError(ErrBodyTooLarge));
      EXPECT_EQ(first.error().Message(), "http: request body too large");
      // The refusal is remembered: reading again gives the same error, not the empty string that
      // follows a successful read.
      EXPECT_THAT(r->ReadBody().error(), testsupport::IsError(ErrBodyTooLarge));
    }
  }
}

TEST(RequestBodyTest, CopiesShareTheBodyAndReplaceTheContext) {
  auto r = NewRequest("POST", "/x", "payload");
  ASSERT_TRUE(r);
  auto ctx = core::Context::WithCancel(core::Context::Background());
  Request copy = r->WithContext(ctx.ctx);
  // Cancelled after the copy was made, to show that the copy follows the live context and not a
  // snapshot of its state.
  ctx.cancel();
  EXPECT_THAT(copy.Context().Err(), testsupport::IsError(core::Canceled));
  EXPECT_FALSE(r->Context().Done());
  EXPECT_EQ(copy.ReadBody().value(), "payload");
  // Both requests point to one body source, so the read through the copy has used up the
  // original's body too.
  EXPECT_EQ(r->ReadBody().value(), "");

  copy.SetBody("again");
  // SetBody keeps the length in step with the new bytes, five for "again", and gives the copy a
  // fresh source that can be read once more.
  EXPECT_EQ(copy.content_length, 5);
  EXPECT_EQ(copy.ReadBody().value(), "again");
}

TEST(ResponseRecorderTest, StatusWriterSemantics) {
  {
    SCOPED_TRACE("first status wins and fixes the header");
    ResponseRecorder w;
    w.Header().Set("X-A", "1");
    w.WriteHeader(201);
    // Changes the handler's header after the status has gone out; sent_header() must not show it.
    w.Header().Set("X-B", "2");
    w.WriteHeader(500);
    w.Write("body");
    EXPECT_EQ(w.code(), 201);
    EXPECT_EQ(w.sent_header().Get("X-A"), "1");
    EXPECT_FALSE(w.sent_header().Has("X-B"));
    EXPECT_EQ(w.body(), "body");
  }
  {
    SCOPED_TRACE("a write implies 200");
    ResponseRecorder w;
    w.Write("x");
    // Comes too late: the write before it has already settled the status as 200.
    w.WriteHeader(404);
    EXPECT_EQ(w.code(), 200);
  }
  {
    SCOPED_TRACE("informational and invalid codes are not a final status");
    ResponseRecorder w;
    // Neither 100 nor 42 may settle the response, or the 204 below would be ignored as a second
    // status.
    w.WriteHeader(100);
    w.WriteHeader(42);
    EXPECT_FALSE(w.wrote_header());
    w.WriteHeader(204);
    EXPECT_EQ(w.code(), 204);
  }
}

TEST(ResponseHelpersTest, ErrorAndRedirectBodies) {
  auto get = NewRequest("GET", "/x").value();
  auto post = NewRequest("POST", "/x").value();
  {
    ResponseRecorder w;
    // A length set for some other body would be wrong for the error text, so WriteError has to
    // drop it.
    w.Header().Set("Content-Length", "99");
    WriteError(w, "Method Not Allowed", 405);
    EXPECT_EQ(w.code(), 405);
    EXPECT_EQ(w.body(), "Method Not Allowed\n");
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.sent_header().Has("Content-Length"));
  }
  {
    ResponseRecorder w;
    Redirect(w, get, "/a?x=<1>", 301);
    EXPECT_EQ(w.sent_header().Get("Location"), "/a?x=<1>");
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
    // The same target appears raw in Location but HTML-escaped in the link, where "<1>" would
    // otherwise be read as markup.
    EXPECT_EQ(w.body(), "<a href=\"/a?x=&lt;1&gt;\">Moved Permanently</a>.\n\n");
  }
  {
    ResponseRecorder w;
    // For a POST the redirect carries only the status and Location, with no HTML body and hence no
    // Content-Type.
    Redirect(w, post, "/a", 301);
    EXPECT_EQ(w.code(), 301);
    EXPECT_FALSE(w.sent_header().Has("Content-Type"));
    EXPECT_EQ(w.body(), "");
  }
}

}  // namespace
}  // namespace kavel::platform::web
