/*
 * Runs the JSON writers, the error table and the bearer guard against an in-memory recorder and
 * checks the status, the content type and the exact body bytes. The table is tested by direct
 * lookups first and then once through Write, which joins lookup, framing and body. The guard wraps
 * a handler that notes whether it ran, so a refusal is judged both by its answer and by the
 * handler having stayed idle.
 */
#include "internal/platform/httpjson/httpjson.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/platform/httpjson/bearer.h"

namespace kavel::platform::httpjson {
namespace {

using StringMap = std::map<std::string, std::string>;

TEST(WriteJSON, FramesTheBodyAsAsked) {
  struct Case {
    Framing framing;
    std::string content_type;
    std::string body;
  };
  // The keys are given out of order and one value holds the three escaped characters, so the
  // expected text shows both sorting and escaping.
  const StringMap value{{"z", "<&>"}, {"a", "1"}};
  const std::string json = R"({"a":"1","z":"\u003c\u0026\u003e"})";
  const std::vector<Case> cases = {
      {kServiceFraming, "application/json; charset=utf-8", json + "\n"},
      {{.content_type = "application/json", .trailing_newline = true},
       "application/json",
       json + "\n"},
      {{.content_type = "application/json; charset=utf-8", .trailing_newline = false},
       "application/json; charset=utf-8",
       json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    web::ResponseRecorder rec;
    writeJSON(rec, 201, value, c.framing);
    EXPECT_EQ(rec.code(), 201);
    // The recorder keeps the header as it stood when the status went out.
    EXPECT_EQ(rec.sent_header().Get("Content-Type"), c.content_type);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST(WriteErrorBody, IsTheCommonErrorBody) {
  web::ResponseRecorder rec;
  WriteErrorBody(rec, 503, "SERVER_BUSY");
  EXPECT_EQ(rec.code(), 503);
  EXPECT_EQ(rec.body(), "{\"error\":\"SERVER_BUSY\"}\n");
}

const core::Error kErrA = core::Error::New("a failed");
const core::Error kErrB = core::Error::New("b failed");
const core::Error kErrOther = core::Error::New("a failed");  // same text, other error

TEST(ErrorTable, FirstMatchingRowWinsElseTheFallback) {
  // Row A stands before row B. The joined error below names kErrB first, yet the scan asks about
  // kErrA first and stops there with 422.
  const ErrorTable table({{kErrA, {422, "A"}}, {kErrB, {403, "B"}}}, {503, "NOT_READY"});
  struct Case {
    std::string name;
    core::Error err;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"sentinel", kErrA, 422, "A"},
      {"wrapped", core::WrapPrefix("resolve: ", kErrB), 403, "B"},
      {"both, table order decides", core::Join(kErrB, kErrA), 422, "A"},
      {"same message is not the sentinel", kErrOther, 503, "NOT_READY"},
      {"success is no answer of its own", core::Error(), 503, "NOT_READY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ErrorAnswer& answer = table.Lookup(c.err);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.code, c.code);
  }

  web::ResponseRecorder rec;
  // Just the content type is set, so the line feed keeps its default and still ends the body. The
  // "x: " prefix must not show up in the answer.
  table.Write(rec, core::WrapPrefix("x: ", kErrB), {.content_type = "application/json"});
  EXPECT_EQ(rec.code(), 403);
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body(), "{\"error\":\"B\"}\n");
}

TEST(Protect, RunsTheHandlerOnlyForTheExactBearerValue) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::vector<std::string> authorization;
    bool admitted;
  };
  // The header has to match byte for byte: a lower-case scheme, a space before or after, or a
  // token one character short is refused.
  const std::vector<Case> cases = {
      {{"Bearer " + token}, true},
      {{}, false},
      {{""}, false},
      {{"bearer " + token}, false},
      {{"Bearer " + token + " "}, false},
      {{" Bearer " + token}, false},
      {{"Bearer " + token.substr(1)}, false},
      {{"Bearer " + token, "Bearer nope"}, true},  // the first value is the one checked
      {{"Bearer nope", "Bearer " + token}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    bool ran = false;
    // 204 is a status the guard does not produce itself, so seeing it means the answer came from
    // this handler.
    const web::Handler h = protect(token, [&](web::ResponseWriter& w, web::Request&) {
      ran = true;
      w.WriteHeader(204);
    });
    auto r = web::NewRequest("GET", "/internal/modules", "");
    ASSERT_TRUE(r.has_value());
    // Add keeps earlier values, which the two-value cases need; an empty list leaves the request
    // without the header.
    for (const std::string& v : cases[i].authorization) r->header.Add("Authorization", v);
    web::ResponseRecorder rec;
    h(rec, *r);
    EXPECT_EQ(ran, cases[i].admitted);
    if (cases[i].admitted) {
      EXPECT_EQ(rec.code(), 204);
    } else {
      EXPECT_EQ(rec.code(), 401);
      EXPECT_EQ(rec.body(), "{\"error\":\"UNAUTHORIZED\"}\n");
    }
  }
}

}  // namespace
}  // namespace kavel::platform::httpjson
