/*
 * Drives statusWriter over a ResponseRecorder and compares what the wrapper remembers with what
 * the wrapped writer received. The wrapper must forward everything but a late status, so both
 * sides are checked after the same calls. ErrorCodeOf is also tested alone on literal bodies,
 * since the wrapper consults it for error statuses only.
 */
#include "internal/httpapi/status_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kavel::httpapi {
namespace {

namespace web = platform::web;

// With no calls at all, the wrapper reports 0 while the recorder's code() still reads 200, which
// is why the two expectations are separate fields.
TEST(StatusWriterTest, FirstStatusWins) {
  struct Case {
    std::string what;
    std::function<void(web::ResponseWriter&)> run;
    int recorded;  // what the gate counts
    int sent;      // what reached the wrapped writer
    std::string body;
  };
  const std::vector<Case> cases = {
      {"nothing written", [](web::ResponseWriter&) {}, 0, 200, ""},
      {"status only", [](web::ResponseWriter& w) { w.WriteHeader(404); }, 404, 404, ""},
      {"body implies 200", [](web::ResponseWriter& w) { w.Write("hi"); }, 200, 200, "hi"},
      {"second status ignored",
       [](web::ResponseWriter& w) {
         w.WriteHeader(201);
         w.WriteHeader(500);
         w.Write("x");
       },
       201, 201, "x"},
      {"status after body ignored",
       [](web::ResponseWriter& w) {
         w.Write("a");
         w.WriteHeader(503);
         w.Write("b");
       },
       200, 200, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::ResponseRecorder rec;
    statusWriter sw(rec);
    c.run(sw);
    EXPECT_EQ(sw.status(), c.recorded);
    EXPECT_EQ(rec.code(), c.sent);
    // Tells a real 200 from the recorder's default: "nothing written" expects false here, "body
    // implies 200" expects true.
    EXPECT_EQ(rec.wrote_header(), c.recorded != 0);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST(StatusWriterTest, HeaderIsTheWrappedOne) {
  web::ResponseRecorder rec;
  statusWriter sw(rec);
  sw.Header().Set("X-A", "1");
  sw.WriteHeader(202);
  EXPECT_EQ(rec.sent_header().Get("X-A"), "1");
  // Comparing addresses proves that no copy is made, so headers set through either writer land in
  // the same object.
  EXPECT_EQ(&sw.Header(), &rec.Header());
}

TEST(StatusWriterTest, ErrorCodeOfAnAnswer) {
  struct Case {
    std::string_view body;
    std::string want;
  } cases[] = {
      {R"({"error":"SERVER_BUSY"})", "SERVER_BUSY"},
      {R"({"data":{"accepted":false},"error":"DELIVERY_UNKNOWN"})", "DELIVERY_UNKNOWN"},
      {R"({"code":"ROUTE_NOT_FOUND","message":"x"})", "ROUTE_NOT_FOUND"},
      {R"({"error":"SERVER_BUSY","code":"OTHER"})", "SERVER_BUSY"},
      // Only a code of our own form: never free text a caller or platform chose.
      {R"({"error":"token abc123 refused"})", ""},
      {R"({"error":"lower_case"})", ""},
      {R"({"error":""})", ""},
      {R"({"message":"the \"error\":\"X\" text"})", ""},
      {"404 page not found\n", ""},
      {R"({"error":"UNTERMINATED)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ErrorCodeOf(c.body), c.want);
  }
}

TEST(StatusWriterTest, CountsBytesAndReadsTheCodeOfErrorsOnly) {
  web::ResponseRecorder ok_rec;
  statusWriter ok(ok_rec);
  ok.Write(R"({"error":"NOT_AN_ERROR"})");
  EXPECT_EQ(ok.code(), "");
  // 10 bytes of {"error":" plus 12 of NOT_AN_ERROR plus 2 of "} make 24; bytes are counted
  // although the implied 200 stops the code scan.
  EXPECT_EQ(ok.bytes(), 24u);

  web::ResponseRecorder bad_rec;
  statusWriter bad(bad_rec);
  bad.WriteHeader(409);
  bad.Write(R"({"error":"IDEMPOTENCY_CONFLICT"})");
  // The first write already filled code_, so this body is counted but not scanned.
  bad.Write(R"({"error":"SECOND"})");
  EXPECT_EQ(bad.code(), "IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(bad.bytes(), bad_rec.body().size());
}

}  // namespace
}  // namespace kavel::httpapi
