/*
 * Drives the HTTP front in memory: tests build a Server from scripted modules, pass requests
 * straight to its outermost handler and read the answer back from a recorder. What the front did
 * besides answering is checked through the dashboard counters, the rendered metrics and the
 * captured log lines. Do runs the handler on the calling thread, so the gate tests park requests
 * on threads of their own and use a mutex, a condition variable and a count to know when the slots
 * are taken. Metrics and the default logger outlive a single server, so tests compare metrics
 * before and after, and start a LogCapture before the requests whose lines they count.
 */
#include "internal/httpapi/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/clients/kavel/kavel.h"
#include "internal/core/request_notes.h"
#include "internal/httpapi/trace_context.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/web/request.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/matchers.h"

namespace kavel::httpapi {
namespace {

namespace web = platform::web;

const std::string kAdminToken = "admin-token-0123456789abcdef-0123456789";

// A module with scripted readiness and routes.
class TestModule : public platform::Module {
 public:
  // The default error is the empty one, which means ready; a module given an error is not ready
  // until SetReady clears it.
  explicit TestModule(std::string name, core::Error ready = {})
      : name_(std::move(name)), ready_(ready) {}

  // Routes are only collected here and reach the router when the server is built, so they must be
  // added before the module is passed to NewWithDashboard. Returning the module lets calls be
  // chained.
  TestModule& Route(std::string pattern, web::Handler h) {
    routes_.emplace_back(std::move(pattern), std::move(h));
    return *this;
  }

  std::string Name() const override { return name_; }
  // Records how often it was asked and how much time the context still had, so tests can tell that
  // a module was really asked and under which deadline. The method is const, hence the mutable
  // fields.
  core::Error Ready(const core::Context& ctx) const override {
    ready_calls_.fetch_add(1);
    last_deadline_left_ = ctx.TimeLeft();
    return ready_;
  }
  // Stops at the first pattern the router refuses and hands that error back unchanged; BuildErrors
  // relies on it to see a clash with a front route fail the build.
  core::Error Register(web::Router& router) const override {
    for (const auto& [pattern, h] : routes_) {
      if (core::Error err = router.Handle(pattern, h)) return err;
    }
    return {};
  }

  int ready_calls() const { return ready_calls_.load(); }
  core::Duration last_deadline_left() const { return last_deadline_left_; }
  // Takes no lock, so it belongs between two readiness checks, never beside a running one.
  // SwitchModule is the variant with a lock.
  void SetReady(core::Error ready) { ready_ = std::move(ready); }

 private:
  std::string name_;
  core::Error ready_;
  std::vector<std::pair<std::string, web::Handler>> routes_;
  mutable std::atomic<int> ready_calls_{0};
  mutable core::Duration last_deadline_left_{};
};

// Stands in for the ingress: claims every path no other pattern does.
std::shared_ptr<TestModule> CatchAll() {
  // The answer is 418, a status the front's own routes do not give in these tests, so a table row
  // can tell "fell through to the catch-all" from an answer of the front. The body repeats method
  // and path to show which request arrived.
  auto m = std::make_shared<TestModule>("catch-all");
  m->Route("/", [](web::ResponseWriter& w, web::Request& r) {
    w.WriteHeader(418);
    w.Write("catch-all " + r.method + " " + r.path);
  });
  return m;
}

// Builds with the default options: access log on, 8 of the 32 gate slots in reserve, 100 refusal
// lines a second. It uses EXPECT because ASSERT returns without a value and cannot stand in a
// function that returns one.
Server MustNew(std::string admin_token, platform::ModuleList modules) {
  auto server = NewWithDashboard(std::move(admin_token), std::move(modules), "", "");
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  return std::move(server).value();
}

// Takes the request by value because the handler wants a request it may change. It returns only
// once the handler has returned, so a handler that waits blocks the caller too.
web::ResponseRecorder Do(const Server& s, web::Request r) {
  web::ResponseRecorder rec;
  s.handler(rec, r);
  return rec;
}

// An empty authorization adds no header at all, which is how the "no token sent" case differs from
// one with a wrong value.
web::ResponseRecorder Do(const Server& s, std::string_view method, std::string_view target,
                         std::string authorization = {}, std::string body = {}) {
  auto r = web::NewRequest(method, target, std::move(body));
  EXPECT_TRUE(r.has_value());
  if (!authorization.empty()) r->header.Add("Authorization", authorization);
  return Do(s, std::move(*r));
}

using testsupport::LogCapture;

TEST(FrontTest, FrontRoutes) {
  auto ready = std::make_shared<TestModule>("ready");
  auto catch_all = CatchAll();
  // Both servers share the same two modules and differ only in the admin token, so a different
  // answer to the same request can come only from the token.
  Server with_token = MustNew(kAdminToken, {ready, catch_all});
  Server without_token = MustNew("", {ready, catch_all});
  const std::string bearer = "Bearer " + kAdminToken;
  std::string inventory_start = R"([{"controller":"AirAPI","owner":"api","status":"inventory"},)";

  struct Case {
    std::string what;
    const Server* server;
    std::string method, target, authorization;
    int status;
    std::string body;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  // The wrong token has the same length as the right one and the prefix case lacks just the last
  // character, so neither a length check nor a partial comparison would be enough to pass. Routes
  // are bound to a method: POST /healthz goes to the catch-all here, while a server without a
  // catch-all answers a wrong method on that path with 405.
  const std::vector<Case> cases = {
      {"healthz", &with_token, "GET", "/healthz", "", 200,
       "{\"service\":\"kavel-api\",\"status\":\"ok\"}\n"},
      {"healthz with a query", &with_token, "GET", "/healthz?x=1", "", 200,
       "{\"service\":\"kavel-api\",\"status\":\"ok\"}\n"},
      {"POST healthz falls through", &with_token, "POST", "/healthz", "", 418,
       "catch-all POST /healthz"},
      {"readyz", &with_token, "GET", "/readyz", "", 200,
       "{\"enabled_modules\":2,\"service\":\"kavel-api\",\"status\":\"ok\"}\n"},
      {"modules", &with_token, "GET", "/internal/modules", bearer, 200,
       "{\"enabled\":[\"ready\",\"catch-all\"]}\n"},
      {"controllers", &with_token, "GET", "/internal/migration/controllers", bearer, 200,
       inventory_start, true},
      {"no token sent", &with_token, "GET", "/internal/modules", "", 401,
       "{\"error\":\"UNAUTHORIZED\"}\n"},
      {"wrong token", &with_token, "GET", "/internal/migration/controllers",
       "Bearer " + std::string(kAdminToken.size(), 'x'), 401, "{\"error\":\"UNAUTHORIZED\"}\n"},
      {"lower-case scheme", &with_token, "GET", "/internal/modules", "bearer " + kAdminToken, 401,
       "{\"error\":\"UNAUTHORIZED\"}\n"},
      {"trailing space", &with_token, "GET", "/internal/modules", bearer + " ", 401,
       "{\"error\":\"UNAUTHORIZED\"}\n"},
      {"token without scheme", &with_token, "GET", "/internal/modules", kAdminToken, 401,
       "{\"error\":\"UNAUTHORIZED\"}\n"},
      {"token prefix", &with_token, "GET", "/internal/modules", bearer.substr(0, bearer.size() - 1),
       401, "{\"error\":\"UNAUTHORIZED\"}\n"},
      {"no admin token: not registered", &without_token, "GET", "/internal/modules", bearer, 418,
       "catch-all GET /internal/modules"},
      {"no admin token: empty bearer is no key", &without_token, "GET",
       "/internal/migration/controllers", "Bearer ", 418,
       "catch-all GET /internal/migration/controllers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = Do(*c.server, c.method, c.target, c.authorization);
    EXPECT_EQ(rec.code(), c.status);
    if (c.prefix) {
      EXPECT_TRUE(rec.body().starts_with(c.body)) << rec.body();
    } else {
      EXPECT_EQ(rec.body(), c.body);
    }
    // The catch-all sets no content type, so only answers of the front itself are held to the JSON
    // one.
    if (c.status != 418) {
      EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

// A valid second value must not rescue a wrong first one. The request after it sends the same
// token alone and gets through, which shows that the 401 came from the order of the values and not
// from the token.
TEST(FrontTest, OnlyTheFirstAuthorizationValueCounts) {
  Server s = MustNew(kAdminToken, {});
  auto r = web::NewRequest("GET", "/internal/modules");
  r->header.Add("Authorization", "Bearer nope");
  r->header.Add("Authorization", "Bearer " + kAdminToken);
  EXPECT_EQ(Do(s, std::move(*r)).code(), 401);
  EXPECT_EQ(Do(s, "GET", "/internal/modules", "Bearer " + kAdminToken).body(),
            "{\"enabled\":[]}\n");
}

TEST(FrontTest, ControllersListsTheWholeInventory) {
  Server s = MustNew(kAdminToken, {});
  auto rec = Do(s, "GET", "/internal/migration/controllers", "Bearer " + kAdminToken);
  ASSERT_EQ(rec.code(), 200);
  // Rows are counted by their opening key. Each search starts one character past the last match,
  // without which it would find the same row for ever. The expected count is fixed, so a change to
  // the inventory must change it here as well.
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = rec.body().find("{\"controller\":", at)) != std::string::npos;
       ++at) {
    ++rows;
  }
  EXPECT_EQ(rows, 50u);
  EXPECT_TRUE(rec.body().ends_with(R"({"controller":"WX","owner":"api","status":"inventory"}])"
                                   "\n"));
}

// Every module is asked, each with its own time, whichever fails: each gauge and each module's
// "ready" or "not ready" line follows its own answer, once per change; the answer names the
// first that is not ready.
TEST(FrontTest, ReadinessAsksEveryModuleAndFollowsEachOne) {
  // The failing module stands in the middle on purpose: a check that stopped at the first failure
  // would leave the last one with no call and no gauge.
  auto first = std::make_shared<TestModule>("first");
  auto failing = std::make_shared<TestModule>("failing", core::Error::New("backend down"));
  auto last = std::make_shared<TestModule>("last");
  Server s = MustNew("", {first, failing, last});
  // Reads one sample out of the full metrics text, so the test sees the value a scrape would see
  // rather than internal state.
  auto gauge = [](const std::string& module) {
    return testsupport::MetricSample(platform::metrics::Render(),
                                     "kavel_module_ready{module=\"" + module + "\"}");
  };
  LogCapture log;
  auto rec = Do(s, "GET", "/readyz");
  EXPECT_EQ(rec.code(), 503);
  EXPECT_EQ(rec.body(), "{\"status\":\"not_ready\"}\n");
  for (const auto& m : {first, failing, last}) EXPECT_EQ(m->ready_calls(), 1) << m->Name();
  // The request brings no deadline, so the time left is the front's own timeout, less the little
  // that passed before the module was asked.
  EXPECT_GT(last->last_deadline_left(), std::chrono::milliseconds(900));
  EXPECT_LE(last->last_deadline_left(), kReadyTimeout);
  EXPECT_EQ(gauge("first"), 1);
  EXPECT_EQ(gauge("failing"), 0);
  EXPECT_EQ(gauge("last"), 1);
  // The first answer of a module counts as a change too: two modules were found ready and one not,
  // which gives two "ready" lines and one "not ready" line.
  EXPECT_EQ(log.Records("ready").size(), 2u);
  ASSERT_EQ(log.Records("not ready").size(), 1u);
  EXPECT_EQ(testsupport::LogFields(log.Records("not ready")[0])["module"], "failing");

  // The background check, with no request: the backend is back, a later module fails.
  failing->SetReady({});
  last->SetReady(core::Error::New("store down"));
  // Of the three modules two change here: the middle one recovers, making three "ready" lines, and
  // the last one fails, making two "not ready" lines. The first stays ready and adds nothing.
  const Readiness::Report report = s.readiness->Check(core::Context::Background());
  EXPECT_FALSE(report.ready);
  EXPECT_EQ(report.module, "last");
  EXPECT_EQ(report.reason, "store down");
  EXPECT_EQ(gauge("failing"), 1);
  EXPECT_EQ(gauge("last"), 0);
  // The same state again must add no line; the counts below would be higher if a check logged
  // states instead of changes.
  s.readiness->Check(core::Context::Background());
  const auto not_ready = log.Records("not ready");
  ASSERT_EQ(not_ready.size(), 2u);
  EXPECT_EQ(testsupport::LogFields(not_ready[1])["module"], "last");
  EXPECT_EQ(log.Records("ready").size(), 3u) << "each change once";

  // With no modules there is nothing that could fail, so the server is ready and reports a count
  // of 0.
  Server none = MustNew("", {});
  EXPECT_EQ(Do(none, "GET", "/readyz").body(),
            "{\"enabled_modules\":0,\"service\":\"kavel-api\",\"status\":\"ok\"}\n");
}

// The log level is read and changed by internal callers only; a change is on record whichever
// way it goes, and a value that is not a level changes nothing.
TEST(FrontTest, LogLevelChangesAtRunTimeForInternalCallers) {
  Server s = MustNew(kAdminToken, {});
  const std::string bearer = "Bearer " + kAdminToken;
  LogCapture log;
  // The route changes the process-wide default logger, so the logger is kept here and put back
  // once the cases are done. Otherwise the last level set would carry over into whatever runs
  // next.
  const platform::logx::Logger before = platform::logx::Default();
  // The rows run in order on one server and build on each other: a refused row repeats the
  // threshold of the row before it, which proves that nothing changed. Names are accepted in any
  // of the letter cases shown and may carry an offset: "Warn+4" is 4 + 4 = 8, the threshold of
  // ERROR, and is answered with that name.
  struct Case {
    const char* name;
    std::string auth;
    std::string body;
    int status;
    std::string answer;
    platform::logx::Level threshold;  // afterwards
  } cases[] = {
      {"info", bearer, R"({"level":"info"})", 200, "{\"level\":\"INFO\"}\n", 0},
      {"no token", "", R"({"level":"debug"})", 401, "{\"error\":\"UNAUTHORIZED\"}\n", 0},
      {"debug", bearer, R"({"level":"debug"})", 200, "{\"level\":\"DEBUG\"}\n", -4},
      {"not a level", bearer, R"({"level":"verbose"})", 400, "{\"error\":\"INVALID_LOG_LEVEL\"}\n",
       -4},
      {"not JSON", bearer, "debug", 400, "{\"error\":\"INVALID_LOG_LEVEL\"}\n", -4},
      {"error with an offset", bearer, R"({"level":"Warn+4"})", 200, "{\"level\":\"ERROR\"}\n", 8},
      {"back to info", bearer, R"({"level":"INFO"})", 200, "{\"level\":\"INFO\"}\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Do(s, "PUT", "/internal/log-level", c.auth, c.body);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.answer);
    EXPECT_EQ(platform::logx::Default().Threshold(), c.threshold);
  }
  EXPECT_EQ(Do(s, "GET", "/internal/log-level", bearer).body(), "{\"level\":\"INFO\"}\n");
  // Each change has its WARN line, the one that raised the level to ERROR included.
  const auto changes = log.Records("log level changed");
  // Four rows were accepted and three refused, so there are four lines. WARN (4) lies below ERROR
  // (8), so an ordinary WARN line would be dropped while that threshold holds; index 2 is the step
  // up to ERROR and index 3 the step back down.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(testsupport::LogFields(changes[2])["to"], "ERROR");
  EXPECT_EQ(testsupport::LogFields(changes[3])["from"], "ERROR");
  platform::logx::SetDefault(before);

  // Without an internal token the route is not there.
  Server without = MustNew("", {});
  // This server has no catch-all either, so the missing route shows as 404 and not as 418.
  EXPECT_EQ(Do(without, "GET", "/internal/log-level").code(), 404);
}

TEST(FrontTest, ReadinessDeadlineComesFromTheRequest) {
  auto m = std::make_shared<TestModule>("m");
  Server s = MustNew("", {m});
  auto r = web::NewRequest("GET", "/readyz");
  // The deadline of 200 ms is shorter than the front's own readiness timeout, so the module must
  // see the shorter of the two. The context has to be set before the request is handed over, and
  // is cancelled only after the answer.
  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  r->SetContext(ctx);
  Do(s, std::move(*r));
  cancel();
  EXPECT_LE(m->last_deadline_left(), std::chrono::milliseconds(200));
}

TEST(FrontTest, RequestMetaHeaders) {
  // One request ends in a module's route and the other in a front route, which shows that the
  // headers do not depend on who answers.
  Server s = MustNew("", {CatchAll()});
  auto r = web::NewRequest("GET", "/anything");
  r->header.Set("X-Request-ID", "client-chosen");
  auto a = Do(s, std::move(*r));
  auto b = Do(s, "GET", "/healthz");
  for (const auto* rec : {&a, &b}) {
    const web::Header& h = rec->sent_header();
    const std::string id = h.Get("X-Request-ID");
    // "client-chosen" has 13 characters and letters that are not hex digits, so an id of 32 hex
    // digits cannot be the one the client sent.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.Get("X-KAVEL-Service"), "api");
    EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  }
  EXPECT_NE(a.sent_header().Get("X-Request-ID"), b.sent_header().Get("X-Request-ID"));
}

TEST(FrontTest, BodyLimit) {
  auto echo = std::make_shared<TestModule>("echo");
  // The front only sets the limit; the failure appears when the handler reads the body, and it is
  // the handler that turns it into 413. A handler that never reads would not notice an oversized
  // body.
  echo->Route("POST /echo", [](web::ResponseWriter& w, web::Request& r) {
    auto body = r.ReadBody();
    if (!body) {
      w.WriteHeader(core::Is(body.error(), web::ErrBodyTooLarge) ? 413 : 400);
      return;
    }
    w.Write(std::to_string(body->size()));
  });
  Server s = MustNew("", {echo});
  struct Case {
    std::size_t size;
    int status;
  };
  // The sizes sit on both sides of the limit: 65,536 bytes are still read in full, one byte more
  // fails.
  for (const Case& c : std::vector<Case>{{0, 200}, {65'536, 200}, {65'537, 413}, {1 << 20, 413}}) {
    SCOPED_TRACE(c.size);
    auto rec = Do(s, "POST", "/echo", "", std::string(c.size, 'b'));
    EXPECT_EQ(rec.code(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(rec.body(), std::to_string(c.size));
    }
  }
}

TEST(FrontTest, HandlerCrash) {
  struct Case {
    std::string what;
    web::Handler handler;
    int status;
    std::string body_before;
    std::uint64_t errors;
  };
  // In the last case the status is already out when the handler throws, so 201 stays, the crash
  // text follows "partial" in the body, and the request does not count as an error because errors
  // are counted by status. In the other two nothing was written yet and the front can still answer
  // 500.
  const std::vector<Case> cases = {
      {"throws before writing",
       [](web::ResponseWriter&, web::Request&) { throw std::runtime_error("secret detail"); }, 500,
       "", 1},
      {"throws a non-exception", [](web::ResponseWriter&, web::Request&) { throw 42; }, 500, "", 1},
      {"writes 201 and then throws",
       [](web::ResponseWriter& w, web::Request&) {
         w.WriteHeader(201);
         w.Write("partial");
         throw std::logic_error("late");
       },
       201, "partial", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture and a new server for each case let the line counts and counters below be exact
    // numbers instead of differences.
    LogCapture log;
    auto m = std::make_shared<TestModule>("crash");
    m->Route("GET /crash", c.handler);
    auto created = NewWithDashboard("", {m}, "", "");
    ASSERT_TRUE(created.has_value());
    auto rec = Do(*created, "GET", "/crash");
    const std::string id = rec.sent_header().Get("X-Request-ID");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(),
              c.body_before + "{\"error\":\"INTERNAL_ERROR\",\"request_id\":\"" + id + "\"}\n");
    // The text of the exception may hold internals and must not reach the client; the request id
    // in the answer is what links it to the log.
    EXPECT_EQ(rec.body().find("secret"), std::string::npos);
    EXPECT_EQ(created->dashboard->errors.load(), c.errors);
    EXPECT_EQ(created->dashboard->requests.load(), 1u);
    EXPECT_EQ(created->dashboard->active.load(), 0);

    std::vector<std::string> lines = log.Records("request panic");
    ASSERT_EQ(lines.size(), 1u);
    // Records compares the whole message, so the "request panic" line is not counted among the
    // "request" lines: a crash writes one of each, tied together by the request id.
    const std::vector<std::string> access = log.Records("request");
    ASSERT_EQ(access.size(), 1u);
    auto fields = testsupport::LogFields(access[0]);
    EXPECT_EQ(fields["status"], std::to_string(c.status));
    EXPECT_EQ(fields["reason"], "handler crashed");
    EXPECT_EQ(fields["request_id"], id);
    // The closing brace right after the id is part of the search, so the panic line must end
    // there, with no field for the text of the exception.
    EXPECT_NE(lines[0].find("\"level\":\"ERROR\",\"msg\":\"request panic\",\"request_id\":\"" + id +
                            "\"}"),
              std::string::npos)
        << lines[0];
  }
}

// A connection that fails every write, so even the crash answer cannot be written.
class FailingWriter : public web::ResponseWriter {
 public:
  web::Header& Header() override { return header_; }
  // Accepts the status without complaint, so the failure comes only when a body is written, in the
  // middle of the crash answer.
  void WriteHeader(int) override {}
  void Write(std::string_view) override { throw std::runtime_error("write failed"); }

 private:
  web::Header header_;
};

TEST(FrontTest, FailedCrashAnswerGivesTheSlotBack) {
  LogCapture log;
  auto m = std::make_shared<TestModule>("crash");
  m->Route("GET /crash", [](web::ResponseWriter&, web::Request&) { throw 42; });
  auto created = NewWithDashboard("", {m}, "", "");
  ASSERT_TRUE(created.has_value());
  const Dashboard& d = *created->dashboard;
  // More than the gate holds: a slot kept by any of them would refuse the last ones.
  for (int i = 0; i < kGateSlots + 1; ++i) {
    FailingWriter w;
    auto r = web::NewRequest("GET", "/crash");
    ASSERT_TRUE(r.has_value());
    // With no way left to answer, the exception leaves the outermost handler. The slot, the active
    // count and the request count therefore have to be settled while the stack unwinds, not by
    // code after the call.
    EXPECT_ANY_THROW(created->handler(w, *r));
  }
  EXPECT_EQ(d.active.load(), 0);
  EXPECT_EQ(d.requests.load(), kGateSlots + 1u);
  EXPECT_EQ(Do(*created, "GET", "/healthz").code(), 200);
}

TEST(FrontTest, CountersByStatus) {
  auto m = std::make_shared<TestModule>("status");
  // The statuses 399 and 400 mark the border between success and error. The handler keeps its own
  // copy of the code because it runs long after the loop variable is gone.
  for (int code : {200, 302, 399, 400, 404, 500}) {
    m->Route("GET /s/" + std::to_string(code),
             [code](web::ResponseWriter& w, web::Request&) { w.WriteHeader(code); });
  }
  // A handler that writes nothing counts as a success, like one that writes a body without setting
  // a status.
  m->Route("GET /silent", [](web::ResponseWriter&, web::Request&) {});
  m->Route("GET /body", [](web::ResponseWriter& w, web::Request&) { w.Write("x"); });
  auto created = NewWithDashboard("", {m}, "", "");
  ASSERT_TRUE(created.has_value());
  const Dashboard& d = *created->dashboard;
  struct Case {
    std::string target;
    std::uint64_t adds_error;
  };
  const std::vector<Case> cases = {{"/s/200", 0}, {"/s/302", 0}, {"/s/399", 0},  {"/s/400", 1},
                                   {"/s/404", 1}, {"/s/500", 1}, {"/silent", 0}, {"/body", 0}};
  // Running totals show that a request adds exactly one and no more. After all eight targets they
  // stand at 8 requests and 3 errors, from 400, 404 and 500.
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::uint64_t nanos_before = d.totalNanos.load();
    Do(*created, "GET", c.target);
    ++requests;
    errors += c.adds_error;
    EXPECT_EQ(d.requests.load(), requests);
    EXPECT_EQ(d.errors.load(), errors);
    EXPECT_EQ(d.active.load(), 0);
    EXPECT_GT(d.totalNanos.load(), nanos_before);
  }
}

// A body that remembers whether anyone read it.
class WatchedBody : public web::BodySource {
 public:
  // The flag is set even if the content is then thrown away, so a flag still false proves that
  // nothing asked for the body.
  core::Result<std::string> ReadAll(std::uint64_t) override {
    read = true;
    return std::string("body");
  }
  std::atomic<bool> read{false};
};

// The platforms' catch-all fills its share of the gate; the next platform call is refused
// without its body read, while the liveness probe and internal callers are still served. Once
// internal callers hold the reserve too, they are refused as well, and the probe is not.
TEST(FrontTest, GateRefusesOverItsShareAndKeepsTheReserveAndTheProbe) {
  // With the defaults this is 32 - 8 = 24 slots.
  constexpr int kIngressSlots = kGateSlots - kDefaultInternalReserve;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  auto hold = [&](web::ResponseWriter& w, web::Request& r) {
    // Only the holding paths wait, so a request the gate wrongly admits answers at once.
    if (!r.path.ends_with("/hold")) return w.WriteHeader(204);
    std::unique_lock lock(mu);
    ++inside;
    // Handlers and the test wait on the same condition variable, so all are woken: notify_one
    // could wake another parked handler and leave the test asleep.
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    w.WriteHeader(204);
  };
  // Waits until the handlers are really inside, since a started thread may not have reached the
  // gate yet. The count is compared for equality; if the gate let in fewer than n, this would
  // never return.
  auto wait_inside = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside == n; });
  };
  auto m = std::make_shared<TestModule>("slow");
  m->Route("/", hold);
  m->Route("POST /internal/hold", hold);
  m->Route("POST /internal/act", [](web::ResponseWriter& w, web::Request&) { w.WriteHeader(202); });
  auto created = NewWithDashboard("", {m}, "", "");
  ASSERT_TRUE(created.has_value());
  const Server& s = *created;
  const Dashboard& d = *s.dashboard;

  std::vector<std::thread> held;
  for (int i = 0; i < kIngressSlots; ++i) {
    held.emplace_back([&] { Do(s, "POST", "/hold"); });
  }
  wait_inside(kIngressSlots);
  EXPECT_EQ(d.active.load(), kIngressSlots);
  // Taken while the 24 held requests are still unanswered. They are counted when they finish, so
  // they belong to the difference checked at the end.
  const std::string metrics_before = platform::metrics::Render();

  auto body = std::make_shared<WatchedBody>();
  auto r = web::NewRequest("POST", "/iot/XiaoDu");
  r->SetBodySource(body);
  auto refused = Do(s, std::move(*r));
  EXPECT_EQ(refused.code(), 503);
  EXPECT_EQ(refused.body(), "{\"error\":\"SERVER_BUSY\"}\n");
  EXPECT_EQ(refused.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  // The gate refuses before the layer that stamps requests is reached, so a refusal carries
  // neither an id nor the cache header.
  EXPECT_FALSE(refused.sent_header().Has("X-Request-ID"));
  EXPECT_FALSE(refused.sent_header().Has("Cache-Control"));
  EXPECT_FALSE(body->read.load());
  // Only the refusal is counted so far; the 24 held requests are active, and a request enters the
  // total when it is done.
  EXPECT_EQ(d.requests.load(), 1u);
  EXPECT_EQ(d.errors.load(), 1u);

  // Uses one of the 8 reserved slots and gives it back at once, so the full reserve is free for
  // the holds that follow.
  EXPECT_EQ(Do(s, "POST", "/internal/act").code(), 202);
  EXPECT_EQ(Do(s, "GET", "/healthz").code(), 200);

  // Internal callers take the reserve; then nothing but the probe gets in.
  for (int i = 0; i < kDefaultInternalReserve; ++i) {
    held.emplace_back([&] { Do(s, "POST", "/internal/hold"); });
  }
  wait_inside(kGateSlots);
  EXPECT_EQ(Do(s, "POST", "/internal/act").code(), 503);
  EXPECT_EQ(Do(s, "POST", "/iot/XiaoDu").code(), 503);
  EXPECT_EQ(Do(s, "GET", "/healthz").code(), 200);
  EXPECT_EQ(Do(s, "HEAD", "/healthz").code(), 200);
  // The seven are the first refusal, the internal call that got 202, the probe, the two refusals
  // at the full gate and the two probes after them. Three of these are refusals, hence 3 errors.
  EXPECT_EQ(d.requests.load(), 7u);
  EXPECT_EQ(d.errors.load(), 3u);

  {
    // The flag changes under the lock because a handler that has just tested it and is about to
    // sleep would otherwise miss the wake-up.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The counters are settled after the handler has returned, so they are read only once the
  // threads are joined. The threads also use locals of this test by reference and must end before
  // it does.
  for (auto& t : held) t.join();
  EXPECT_EQ(d.requests.load(), 7u + kGateSlots);
  EXPECT_EQ(d.errors.load(), 3u);
  // The 2xx figure is 24 + 8 held requests plus the one internal call, 33 in all: a module's
  // routes are labelled "ingress" even under /internal. The three probe answers have a label of
  // their own, and the three refusals count both at the gate and as 5xx.
  EXPECT_EQ(testsupport::MetricDeltaMismatches(
                metrics_before, platform::metrics::Render(),
                {{R"(kavel_gate_refusals_total{gate="front"})", 3},
                 {R"(kavel_http_requests_total{route="ingress",status_class="5xx"})", 3},
                 {R"(kavel_http_requests_total{route="ingress",status_class="2xx"})",
                  kIngressSlots + kDefaultInternalReserve + 1},
                 {R"(kavel_http_requests_total{route="probe",status_class="2xx"})", 3}}),
            "");
  EXPECT_EQ(d.active.load(), 0);

  // Every slot came back: the platforms' share is whole again.
  std::vector<std::thread> again;
  {
    // Both values must be reset before new holds start: with release still true they would not
    // wait, and with the count still at 32 it would never equal 24. No handler is running now, as
    // all threads were joined.
    std::lock_guard lock(mu);
    release = false;
    inside = 0;
  }
  for (int i = 0; i < kIngressSlots; ++i) {
    again.emplace_back([&] { Do(s, "POST", "/hold"); });
  }
  wait_inside(kIngressSlots);
  // Checks the share from both sides. A lost slot would have kept the wait above from ending, and
  // a slot too many would let this request in.
  EXPECT_EQ(Do(s, "POST", "/iot/XiaoDu").code(), 503);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : again) t.join();
}

// A reserve of zero leaves the platforms every slot.
TEST(FrontTest, NoReserveLeavesThePlatformsEverySlot) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  auto m = std::make_shared<TestModule>("slow");
  // Parks whatever reaches it, so the test needs one thread for each slot, 32 in all, before it
  // can send the request that should be refused.
  m->Route("/", [&](web::ResponseWriter& w, web::Request&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    w.WriteHeader(204);
  });
  m->Route("POST /internal/act", [](web::ResponseWriter& w, web::Request&) { w.WriteHeader(202); });
  // The platforms' share becomes 32 - 0 = 32, so they can fill the gate and internal calls are
  // refused along with them. The probe still answers because it takes no slot.
  auto created = NewWithDashboard("", {m}, "", "", FrontOptions{.internal_reserve = 0});
  ASSERT_TRUE(created.has_value());
  std::vector<std::thread> held;
  for (int i = 0; i < kGateSlots; ++i) {
    held.emplace_back([&] { Do(*created, "POST", "/hold"); });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside == kGateSlots; });
  }
  EXPECT_EQ(Do(*created, "POST", "/internal/act").code(), 503);
  EXPECT_EQ(Do(*created, "GET", "/healthz").code(), 200);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : held) t.join();
}

Server WithAccessLog(platform::ModuleList modules, AccessLog mode) {
  // The mode is set by position, which works only while access_log stays the first member of
  // FrontOptions; the other options keep their defaults.
  auto server = NewWithDashboard("", std::move(modules), "", "", FrontOptions{mode});
  EXPECT_TRUE(server.has_value());
  return std::move(server).value();
}

TEST(AccessLogTest, OneLineWithWhatTheRequestLearned) {
  const std::string kSecret = "query-secret-0123456789";
  auto m = std::make_shared<TestModule>("act");
  m->Route("POST /act", [](web::ResponseWriter& w, web::Request& r) {
    // The front hangs a notes object on the request context, and what the handler notes there
    // becomes fields of the access line. That is why the line is written after the handler has
    // answered.
    core::Note(r.Context(), "platform", "dueros");
    core::Note(r.Context(), "hotel", "H1");
    core::Note(r.Context(), "reason", "device not bound");
    core::RequestNotes* notes = r.Context().Notes();
    ASSERT_NE(notes, nullptr);
    notes->AddCall(std::chrono::milliseconds(3));
    notes->AddCall(std::chrono::milliseconds(4));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(502);
    w.Write(R"({"data":{"accepted":false},"error":"UPSTREAM_FAILED"})");
  });
  LogCapture log;
  Server s = WithAccessLog({m}, AccessLog::kOn);
  // The query, the Authorization header and the body all contain the word "secret", so the single
  // search at the end covers the three places a log line might copy from.
  auto r = web::NewRequest("POST", "/act?token=" + kSecret, R"({"text":"body-secret"})");
  r->header.Set("Authorization", "Bearer " + kSecret);
  auto rec = Do(s, std::move(*r));
  ASSERT_EQ(rec.code(), 502);

  const auto lines = log.Records("request");
  ASSERT_EQ(lines.size(), 1u);
  auto f = testsupport::LogFields(lines[0]);
  EXPECT_EQ(f["level"], "INFO");
  EXPECT_EQ(f["request_id"], rec.sent_header().Get("X-Request-ID"));
  EXPECT_EQ(f["trace_id"].size(), 32u);
  EXPECT_EQ(f["method"], "POST");
  EXPECT_EQ(f["route"], "/act");
  EXPECT_EQ(f["status"], "502");
  // The code is the "error" value of the JSON answer, found although "data" comes before it.
  EXPECT_EQ(f["code"], "UPSTREAM_FAILED");
  // The body {"text":"body-secret"} is 22 bytes long.
  EXPECT_EQ(f["bytes_in"], "22");
  EXPECT_EQ(f["bytes_out"], std::to_string(rec.body().size()));
  EXPECT_EQ(f["platform"], "dueros");
  EXPECT_EQ(f["hotel"], "H1");
  EXPECT_EQ(f["reason"], "device not bound");
  // Two outbound calls of 3 ms and 4 ms are summed to 7 ms, written in nanoseconds.
  EXPECT_EQ(f["calls"], "2");
  EXPECT_EQ(f["call_time"], "7000000");
  EXPECT_GT(std::stoll(f["duration"]), 0);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// A caller that hangs up while its request is served is a hang-up in the access line and the
// request metrics: 499 with that reason, not the 5xx the handler went on to answer.
TEST(AccessLogTest, HangUpIsLoggedAndCountedAsAHangUp) {
  // Shared by the handler, which sets it, and the request, which asks it, so a hang-up can happen
  // at a chosen moment in the middle of a request.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto m = std::make_shared<TestModule>("act");
  m->Route("POST /act", [gone](web::ResponseWriter& w, web::Request& r) {
    core::Note(r.Context(), "hotel", "H1");
    gone->store(r.header.Get("X-Hang-Up") == "yes");
    core::Note(r.Context(), "reason", "binding lookup failed");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(503);
    w.Write(R"({"error":"ROUTE_SOURCE_NOT_READY"})");
  });
  Server s = WithAccessLog({m}, AccessLog::kOn);
  // The order matters: the second round starts with the flag still true from the first, and its
  // handler clears it. Its plain 503 shows that the front looks at the flag after the handler, not
  // when the request arrives.
  for (const bool hang_up : {true, false}) {
    SCOPED_TRACE(hang_up ? "hung up" : "still there");
    LogCapture log;
    const std::string before = platform::metrics::Render();
    auto r = web::NewRequest("POST", "/act", "{}");
    r->header.Set("X-Hang-Up", hang_up ? "yes" : "no");
    r->SetClientGone(gone);
    EXPECT_EQ(Do(s, std::move(*r)).code(), 503) << "the answer itself is unchanged";

    const auto lines = log.Records("request");
    ASSERT_EQ(lines.size(), 1u);
    auto f = testsupport::LogFields(lines[0]);
    // A hang-up replaces the status and the reason the handler gave and leaves out the error code,
    // while other notes, such as the hotel, stay.
    EXPECT_EQ(f["status"], hang_up ? "499" : "503");
    EXPECT_EQ(f.count("code"), hang_up ? 0u : 1u);
    EXPECT_EQ(f["reason"], hang_up ? "caller hung up" : "binding lookup failed");
    EXPECT_EQ(f["hotel"], "H1");
    // 499 is a status class of its own, so a caller that leaves does not raise the 5xx count;
    // exactly one of the two counters moves in each round.
    EXPECT_EQ(testsupport::MetricDeltaMismatches(
                  before, platform::metrics::Render(),
                  {{R"(kavel_http_requests_total{route="ingress",status_class="499"})",
                    hang_up ? 1.0 : 0.0},
                   {R"(kavel_http_requests_total{route="ingress",status_class="5xx"})",
                    hang_up ? 0.0 : 1.0}}),
              "");
  }
}

// The size the request announced, an empty body included (0 is a size); a chunked body, whose
// size nobody announced, has none.
TEST(AccessLogTest, BytesInIsTheAnnouncedSizeEvenWhenEmpty) {
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
    std::string want;  // empty: no bytes_in
  } cases[] = {
      {"empty body", "", false, "0"},
      {"three bytes", "abc", false, "3"},
      {"chunked", "abc", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<TestModule>("in");
    m->Route("POST /in", [](web::ResponseWriter& w, web::Request&) { w.WriteHeader(204); });
    Server s = WithAccessLog({m}, AccessLog::kOn);
    LogCapture log;
    auto r = web::NewRequest("POST", "/in", c.body);
    // A length of -1 marks a size that was not announced. The handler never reads the body, so the
    // sizes in the other rows cannot come from counting what was read.
    if (c.chunked) r->content_length = -1;
    EXPECT_EQ(Do(s, std::move(*r)).code(), 204);
    const auto lines = log.Records("request");
    ASSERT_EQ(lines.size(), 1u);
    auto f = testsupport::LogFields(lines[0]);
    const auto seen = f.find("bytes_in");
    EXPECT_EQ(seen == f.end() ? "" : seen->second, c.want) << lines[0];
  }
}

TEST(AccessLogTest, WhichRequestsAreLogged) {
  // With kOn a probe is left out only while it answers below 400, so the refused readiness check
  // is logged. A path or method that matches no pattern gets a fixed name in brackets as its
  // route, which keeps text chosen by the caller out of that field.
  struct Case {
    const char* name;
    AccessLog mode;
    const char* method;
    const char* target;
    bool ready;
    std::string route;  // empty: no line
    int status;
  } cases[] = {
      {"probe answered", AccessLog::kOn, "GET", "/healthz", true, "", 200},
      {"ready probe answered", AccessLog::kOn, "GET", "/readyz", true, "", 200},
      {"ready probe refused", AccessLog::kOn, "GET", "/readyz", false, "/readyz", 503},
      {"probes with all", AccessLog::kAll, "HEAD", "/healthz", true, "/healthz", 200},
      {"off", AccessLog::kOff, "GET", "/readyz", false, "", 503},
      {"unknown path", AccessLog::kOn, "GET", "/nothing/here?x=1", true, "(not found)", 404},
      {"unknown method", AccessLog::kOn, "BREW", "/healthz", true, "(method not allowed)", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<TestModule>(
        "m", c.ready ? core::Error() : core::Error::New("backend down"));
    Server s = WithAccessLog({m}, c.mode);
    LogCapture log;
    EXPECT_EQ(Do(s, c.method, c.target).code(), c.status);
    const auto lines = log.Records("request");
    if (c.route.empty()) {
      // The message after << is evaluated only when the check fails, and then there is at least
      // one line, so front() is valid.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    auto f = testsupport::LogFields(lines[0]);
    EXPECT_EQ(f["route"], c.route);
    EXPECT_EQ(f["status"], std::to_string(c.status));
    // A method the front does not know is written as OTHER rather than copied from the request.
    EXPECT_EQ(f["method"], std::string(c.method) == "BREW" ? "OTHER" : c.method);
    // The readiness route notes the module and its error, so the access line of a refused probe
    // says why without a search for the "not ready" line.
    if (!c.ready) {
      EXPECT_EQ(f["module"], "m");
      EXPECT_EQ(f["reason"], "backend down");
    }
    EXPECT_EQ(lines[0].find("x=1"), std::string::npos);
  }
}

TEST(AccessLogTest, TraceParentIsContinuedOrStarted) {
  const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string kValid = "00-" + kTrace + "-00f067aa0ba902b7-00";
  const std::string kState = "congo=t61rcWkgMzE";
  // Two tracestate headers are joined with a comma in the order sent. A malformed state loses only
  // the state, but without exactly one valid traceparent a new trace starts and the state is
  // dropped with it, since it belongs to the trace that was refused.
  struct Case {
    const char* name;
    std::vector<std::string> sent;
    std::vector<std::string> state;
    bool continued;
    std::string passed_state;
  } cases[] = {
      {"valid",
       {kValid},
       {kState, "rojo=00f067aa0ba902b7"},
       true,
       kState + ",rojo=00f067aa0ba902b7"},
      {"valid without state", {kValid}, {}, true, ""},
      {"valid with a bad state", {kValid}, {"Congo=x"}, true, ""},
      {"none", {}, {kState}, false, ""},
      {"upper case",
       {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-00"},
       {kState},
       false,
       ""},
      {"sent twice", {kValid, kValid}, {kState}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    std::string seen_state;
    auto m = std::make_shared<TestModule>("t");
    m->Route("GET /t", [&](web::ResponseWriter& w, web::Request& r) {
      // Read inside the handler because the notes belong to the request and are looked at while it
      // is being served.
      seen = r.Context().Notes()->TraceParent();
      seen_state = r.Context().Notes()->TraceState();
      w.WriteHeader(204);
    });
    Server s = WithAccessLog({m}, AccessLog::kOn);
    LogCapture log;
    auto r = web::NewRequest("GET", "/t");
    for (const std::string& v : c.sent) r->header.Add("traceparent", v);
    for (const std::string& v : c.state) r->header.Add("tracestate", v);
    Do(s, std::move(*r));
    const auto lines = log.Records("request");
    ASSERT_EQ(lines.size(), 1u);
    auto fields = testsupport::LogFields(lines[0]);
    const std::string trace = fields["trace_id"];

    auto parsed = ParseTraceParent(seen);
    ASSERT_TRUE(parsed.has_value()) << seen;
    EXPECT_EQ(parsed->trace_id, trace);
    // Our own span, never the caller's, and the one the access line names.
    EXPECT_EQ(seen.find("00f067aa0ba902b7"), std::string::npos);
    EXPECT_EQ(fields["span_id"].size(), 16u);
    // A traceparent is "00-", 32 digits of trace id, a dash, 16 digits of span id, a dash and the
    // flags. The span id therefore starts at 3 + 32 + 1 = 36.
    EXPECT_EQ(seen.substr(36, 16), fields["span_id"]);
    EXPECT_EQ(seen_state, c.passed_state);
    if (c.continued) {
      EXPECT_EQ(trace, kTrace);
      // A continued trace keeps the caller's flags, here "00", while a new one starts with "01".
      EXPECT_EQ(parsed->flags, "00");
    } else {
      EXPECT_NE(trace, kTrace);
      EXPECT_EQ(parsed->flags, "01");
    }
  }
}

// A flood of refusals writes at most the limit of lines a second and then one line counting the
// rest; every successful answer keeps its line. Timing only decides in which second a line
// falls, never how many lines there are in all.
TEST(AccessLogTest, RefusalLinesAreLimitedAndCounted) {
  constexpr std::uint32_t kPerSecond = 5;
  constexpr int kRefused = 60;
  constexpr int kServed = 20;
  auto m = std::make_shared<TestModule>("flood");
  m->Route("POST /refuse", [](web::ResponseWriter& w, web::Request&) { w.WriteHeader(403); });
  m->Route("POST /serve", [](web::ResponseWriter& w, web::Request&) { w.WriteHeader(200); });
  auto created =
      NewWithDashboard("", {m}, "", "", FrontOptions{.refusal_lines_per_second = kPerSecond});
  ASSERT_TRUE(created.has_value());
  LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefused; ++i) {
    Do(*created, "POST", "/refuse");
    // True for 20 of the 60 values of i, which is where kServed comes from. Mixing the two kinds
    // shows that successful answers keep their lines even while refusals are over the limit.
    if (i % 3 == 0) Do(*created, "POST", "/serve");
  }
  // The elapsed time is cut to whole seconds, and a run can begin and end in the middle of one. A
  // run of 0.4 s gives 0 but may touch two seconds, so 2 is added and at most 2 * 5 = 10 refusal
  // lines are allowed.
  const auto seconds_spanned =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count() +
      2;
  // The count of the last second is written by a request after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // A probe that succeeds has no access line of its own in this mode, so it brings out the pending
  // count without changing the number of 200 lines.
  EXPECT_EQ(Do(*created, "GET", "/healthz").code(), 200);

  std::size_t refused_lines = 0;
  std::size_t served_lines = 0;
  for (const std::string& line : log.Records("request")) {
    const std::string status = testsupport::LogFields(line)["status"];
    if (status == "403") ++refused_lines;
    if (status == "200") ++served_lines;
  }
  std::uint64_t left_out = 0;
  for (const std::string& line : log.Records("access lines left out")) {
    left_out += std::stoull(testsupport::LogFields(line)["count"]);
  }
  EXPECT_EQ(served_lines, static_cast<std::size_t>(kServed));
  EXPECT_LE(refused_lines, kPerSecond * static_cast<std::size_t>(seconds_spanned));
  // The exact rule, whatever the timing: a refusal is either written or counted, so both together
  // give 60.
  EXPECT_EQ(refused_lines + left_out, static_cast<std::size_t>(kRefused));

  // No limit: every refusal has its line.
  auto unlimited = NewWithDashboard("", {m}, "", "", FrontOptions{.refusal_lines_per_second = 0});
  ASSERT_TRUE(unlimited.has_value());
  LogCapture all;
  for (int i = 0; i < kRefused; ++i) Do(*unlimited, "POST", "/refuse");
  EXPECT_EQ(all.Records("request").size(), static_cast<std::size_t>(kRefused));
  EXPECT_TRUE(all.Records("access lines left out").empty());
}

// What a handler says of the request reaches its line: a catch-all that served nothing names
// no pattern, and the first failed outbound call ends the reason (or is the reason).
TEST(AccessLogTest, RouteAndUpstreamFailureFromTheHandler) {
  auto m = std::make_shared<TestModule>("notes");
  m->Route("/", [](web::ResponseWriter& w, web::Request& r) {
    // Without this the line would name the pattern "/", which says nothing about a path that
    // nobody served.
    r.Context().Notes()->SetRoute("(not found)");
    w.WriteHeader(404);
  });
  m->Route("POST /refused", [](web::ResponseWriter& w, web::Request& r) {
    // Only the first failure is used, so the second must not show up. The reason is noted after
    // both, yet it comes first in the line, followed by a colon and the failure.
    r.Context().Notes()->AddUpstreamFailure("xiaodu status 503");
    r.Context().Notes()->AddUpstreamFailure("tcl timeout");
    core::Note(r.Context(), "reason", "iot token check unavailable");
    w.WriteHeader(503);
  });
  m->Route("POST /silent", [](web::ResponseWriter& w, web::Request& r) {
    r.Context().Notes()->AddUpstreamFailure("kavel TLS");
    w.WriteHeader(503);
  });
  Server s = WithAccessLog({m}, AccessLog::kOn);
  LogCapture log;
  Do(s, "GET", "/no/such/path");
  Do(s, "POST", "/refused");
  Do(s, "POST", "/silent");
  const auto lines = log.Records("request");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(testsupport::LogFields(lines[0])["route"], "(not found)");
  EXPECT_EQ(testsupport::LogFields(lines[1])["route"], "/refused");
  EXPECT_EQ(testsupport::LogFields(lines[1])["reason"],
            "iot token check unavailable: xiaodu status 503");
  EXPECT_EQ(testsupport::LogFields(lines[2])["reason"], "kavel TLS");
}

// Readiness that a test can switch.
class SwitchModule : public platform::Module {
 public:
  std::string Name() const override { return "switch"; }
  core::Error Ready(const core::Context&) const override {
    // The lock lets a test switch the answer while a check may be running on another thread; the
    // mutex is mutable because Ready is const.
    std::lock_guard lock(mu_);
    return ready_;
  }
  core::Error Register(web::Router&) const override { return {}; }
  void Set(core::Error err) {
    std::lock_guard lock(mu_);
    ready_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  core::Error ready_;
};

TEST(ReadinessLogTest, EachChangeIsLoggedOnce) {
  auto m = std::make_shared<SwitchModule>();
  // The access log is off so that readiness changes are the only lines, which lets the test count
  // all lines at the end.
  Server s = WithAccessLog({m}, AccessLog::kOff);
  LogCapture log;
  m->Set(clients::kavel::MakeHTTPError(401));
  // Repeated checks with the same answer write one line. The five steps give down, up and down
  // again, three lines in all.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Do(s, "GET", "/readyz").code(), 503);
  EXPECT_THAT(platform::metrics::Render(),
              ::testing::HasSubstr("kavel_module_ready{module=\"switch\"} 0\n"));
  m->Set({});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Do(s, "GET", "/readyz").code(), 200);
  m->Set(core::Error::New("record store unreachable"));
  EXPECT_EQ(Do(s, "GET", "/readyz").code(), 503);

  const auto down = log.Records("not ready");
  ASSERT_EQ(down.size(), 2u);
  auto f = testsupport::LogFields(down[0]);
  EXPECT_EQ(f["level"], "WARN");
  EXPECT_EQ(f["module"], "switch");
  // The reason is the message of the module's error, so the log shows the status the backend gave.
  EXPECT_EQ(f["reason"], "KAVEL request rejected (status 401)");
  EXPECT_EQ(testsupport::LogFields(down[1])["reason"], "record store unreachable");
  const auto up = log.Records("ready");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(testsupport::LogFields(up[0])["level"], "INFO");
  EXPECT_EQ(log.Lines().size(), 3u);
}

TEST(FrontTest, BuildErrors) {
  auto dup_a = std::make_shared<TestModule>("voice");
  auto dup_b = std::make_shared<TestModule>("voice");
  // The two modules have no routes, so the shared name alone is what fails the build.
  auto built = NewWithDashboard(kAdminToken, {dup_a, dup_b}, "", "");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), platform::ErrInvalidModule);

  // An empty module pointer must give an error, not a crash when the module is first used.
  auto absent = NewWithDashboard("", {nullptr}, "", "");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), platform::ErrInvalidModule);

  // A module claiming a front route is a wiring fault the router reports.
  auto clash = std::make_shared<TestModule>("clash");
  // Has the same method and path as the front's own route. A plain "/" does not clash, as the
  // catch-all tests show, because the router prefers the more specific pattern.
  clash->Route("GET /healthz", [](web::ResponseWriter&, web::Request&) {});
  auto clashed = NewWithDashboard("", {clash}, "", "");
  ASSERT_FALSE(clashed.has_value());
  EXPECT_THAT(clashed.error(), testsupport::IsError(web::ErrDuplicatePattern));
}

}  // namespace
}  // namespace kavel::httpapi
