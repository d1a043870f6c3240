/*
 * Drives the dashboard mostly through a real router and checks the JSON it answers by exact text,
 * so member order and number format are tested too. Board joins a Dashboard to a router and calls
 * routes on it, ScriptedModule supplies fixed readiness, and FakeServer plays the backend that the
 * probe contacts. The figures tests leave HTTP aside: they call ReadProcessFigures directly, or
 * give SampledFigures a counting reader and, where age matters, a clock the test moves. Latches
 * hold a reading open there, so that overlapping callers meet in a fixed order.
 */
#include "internal/httpapi/dashboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/web/request.h"
#include "internal/testsupport/fake_server.h"

namespace kavel::httpapi {
namespace {

namespace web = platform::web;
using testsupport::Answer;
using testsupport::FakeServer;
using namespace std::chrono_literals;

const std::string kToken = "dashboard-token-0123456789abcdef-xyz";

// Answers Ready with a fixed error, the empty one meaning ready, and records how often it was
// asked and how much time was left. Ready is const, hence the mutable records.
class ScriptedModule : public platform::Module {
 public:
  ScriptedModule(std::string name, core::Error ready) : name_(std::move(name)), ready_(ready) {}
  std::string Name() const override { return name_; }
  core::Error Ready(const core::Context& ctx) const override {
    calls_.fetch_add(1);
    // Noted during the call, because ServeStatus cancels the context once all modules have been
    // asked.
    deadline_left_ = ctx.TimeLeft();
    return ready_;
  }
  core::Error Register(web::Router&) const override { return {}; }

  int calls() const { return calls_.load(); }
  core::Duration deadline_left() const { return deadline_left_; }

 private:
  std::string name_;
  core::Error ready_;
  mutable std::atomic<int> calls_{0};
  mutable core::Duration deadline_left_{};
};

// The dashboard's routes on a router of their own: no gate, so the counters hold exactly
// what a test puts in them.
struct Board {
  explicit Board(std::string health_url, platform::ModuleList modules = {})
      : dashboard(kToken, std::move(health_url), std::move(modules)) {
    // An Error tests true on failure, so false means that the routes were added.
    EXPECT_FALSE(dashboard.Register(router));
  }

  web::ResponseRecorder Call(std::string_view method, std::string_view target,
                             std::string authorization = "Bearer " + kToken) {
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // a recorder.
    auto r = web::NewRequest(method, target);
    EXPECT_TRUE(r.has_value());
    // An empty string stands for no header at all, not for a header with an empty value.
    if (!authorization.empty()) r->header.Set("Authorization", authorization);
    web::ResponseRecorder rec;
    router.ServeHTTP(rec, *r);
    return rec;
  }
  web::ResponseRecorder Status() { return Call("GET", "/internal/dashboard/status"); }
  web::ResponseRecorder Probe() { return Call("POST", "/internal/dashboard/check-kavel"); }

  // Declared before the router and so destroyed after it, because the routes refer to this record.
  Dashboard dashboard;
  web::Router router;
};

// The document inverts what Ready returns: an empty error becomes true. The top-level ready is the
// AND over the modules, so {ok, down, ok} gives false while m2 is still asked and listed as ready.
TEST(DashboardStatusTest, EveryModuleIsAskedUnderOneDeadline) {
  const core::Error down = core::Error::New("backend down");
  struct Case {
    std::string name;
    std::vector<core::Error> readiness;  // one module per entry, named m0, m1, ...
    std::string modules;                 // the "modules" member
    bool ready;
  };
  const std::vector<Case> cases = {
      {"no modules", {}, "[]", true},
      {"all ready", {{}, {}}, R"([{"name":"m0","ready":true},{"name":"m1","ready":true}])", true},
      {"a failure in the middle does not stop the others",
       {{}, down, {}},
       R"([{"name":"m0","ready":true},{"name":"m1","ready":false},{"name":"m2","ready":true}])",
       false},
      {"first fails", {down}, R"([{"name":"m0","ready":false}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<ScriptedModule>> scripted;
    platform::ModuleList modules;
    for (std::size_t i = 0; i < c.readiness.size(); ++i) {
      scripted.push_back(std::make_shared<ScriptedModule>("m" + std::to_string(i), c.readiness[i]));
      // Both lists point to the same module, so its records can be read after the status call.
      modules.push_back(scripted.back());
    }
    Board board("", modules);
    web::ResponseRecorder rec = board.Status();
    ASSERT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
    const std::string& body = rec.body();
    EXPECT_NE(body.find("\"modules\":" + c.modules + ","), std::string::npos) << body;
    // Module entries have a brace after their ready value, and business_ready has no quote right
    // before "ready", so the quote and the comma together match only the top-level member.
    EXPECT_NE(body.find(std::string("\"ready\":") + (c.ready ? "true" : "false") + ","),
              std::string::npos)
        << body;
    // business_ready says only whether there are modules, so it stays true when one of them fails.
    EXPECT_NE(
        body.find(std::string("\"business_ready\":") + (c.readiness.empty() ? "false" : "true")),
        std::string::npos)
        << body;
    for (const auto& m : scripted) {
      EXPECT_EQ(m->calls(), 1) << m->Name();
      EXPECT_GT(m->deadline_left(), 0s);
      // The limit itself is allowed as a value, since hardly any time may have passed when the
      // first module is asked.
      EXPECT_LE(m->deadline_left(), kStatusReadyTimeout);
    }
  }
}

// average_ms is nanos / requests / 1e6: 10,000,000 ns over 4 requests is 2.5 ms. With no requests
// the division is skipped and the default 0 stays.
TEST(DashboardStatusTest, CountersAndAverage) {
  struct Case {
    std::uint64_t requests, errors, nanos;
    std::int64_t active;
    std::string average;  // as written
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, "0"},
      // Gate refusals count as requests but add no time, so the average can be 0 with
      // requests counted.
      {3, 3, 0, 0, "0"},
      {4, 1, 10'000'000, 2, "2.5"},
      {3, 0, 1'000'000, 1, "0.3333333333333333"},
      {1, 0, 123'456'789'012, 0, "123456.789012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.average);
    Board board("http://127.0.0.1:9/health");
    board.dashboard.requests = c.requests;
    board.dashboard.errors = c.errors;
    board.dashboard.totalNanos = c.nanos;
    board.dashboard.active = c.active;
    const std::string body = board.Status().body();
    // Members are written in ascending order of name, so these two open the document. The comma
    // before "build" ends the number, so extra digits in the average would fail the match.
    EXPECT_TRUE(body.starts_with("{\"active\":" + std::to_string(c.active) +
                                 ",\"average_ms\":" + c.average + ",\"build\":{"))
        << body;
    EXPECT_NE(body.find(",\"http_errors\":" + std::to_string(c.errors) + ","), std::string::npos);
    EXPECT_NE(body.find(",\"requests\":" + std::to_string(c.requests) + ","), std::string::npos);
    // The board has no modules, so business_ready is false. The status route only looks at whether
    // the health URL is empty and never contacts it.
    EXPECT_NE(
        body.find(
            R"("configuration":{"business_ready":false,"kavel_probe_configured":true,"metrics":"process_lifetime_aggregates","persistent_history":false})"),
        std::string::npos)
        << body;
  }
}

// Uptime is cut down to whole seconds: 0 right after creation, 1 after 1.5 s, with about half a
// second to spare before it would read 2. It is the last member, hence the brace and newline in
// the pattern.
TEST(DashboardStatusTest, UptimeIsWholeSecondsSinceCreation) {
  Board board("");
  EXPECT_NE(board.Status().body().find(",\"uptime_seconds\":0}\n"), std::string::npos);
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(board.Status().body().find(",\"uptime_seconds\":1}\n"), std::string::npos);
}

// Keeps the compiler from dropping an allocation it can prove unused.
void Escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

TEST(ProcessFiguresTest, FollowLiveAllocationsAndThreads) {
  // Above the largest mmap threshold glibc uses: such a block lives outside the arenas.
  constexpr std::size_t kBig = 40u << 20;
  // The checks below compare against this reading, because the process already has allocations and
  // threads of its own.
  const ProcessFigures before = ReadProcessFigures();
  EXPECT_GT(before.heap_bytes, 0u);
  // sys_bytes includes free chunks the allocator keeps as well as live ones, so it cannot be the
  // smaller figure.
  EXPECT_GE(before.sys_bytes, before.heap_bytes);
  EXPECT_GE(before.tasks, 1);

  void* big = std::malloc(kBig);
  ASSERT_NE(big, nullptr);
  Escape(big);
  const ProcessFigures holding = ReadProcessFigures();
  // With glibc this block of 41,943,040 bytes is counted in hblkhd, which is part of both figures,
  // so each must grow by at least that much.
  EXPECT_GE(holding.heap_bytes, before.heap_bytes + kBig);
  EXPECT_GE(holding.sys_bytes, before.sys_bytes + kBig);
  EXPECT_GE(holding.sys_bytes, holding.heap_bytes);
  std::free(big);
  EXPECT_LT(ReadProcessFigures().heap_bytes, holding.heap_bytes);

  // started makes sure both threads exist before they are counted, and stop keeps them alive until
  // then.
  std::latch started(2), stop(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      started.count_down();
      stop.wait();
    });
  }
  started.wait();
  // EXPECT and not ASSERT: returning here would destroy threads that are still joinable, which
  // terminates the process.
  EXPECT_GE(ReadProcessFigures().tasks, before.tasks + 2);
  stop.count_down();
  for (auto& t : threads) t.join();
}

// Readings numbered 1, 2, ... in heap_bytes, on a clock the test moves.
struct CountedFigures {
  std::atomic<int> reads{0};
  core::Clock::time_point now{};
  // The callbacks capture this. The atomic and the mutexes make the struct impossible to copy or
  // move, so that pointer stays good.
  SampledFigures sampled{kFiguresMaxAge,
                         [this] {
                           ProcessFigures f;
                           // fetch_add returns the old count, so adding 1 numbers the first
                           // reading 1.
                           f.heap_bytes = static_cast<std::uint64_t>(reads.fetch_add(1)) + 1;
                           return f;
                         },
                         [this] { return now; }};
};

// A reading serves while its age is below 1 s. The one from 0 ms still answers at 999 ms but not
// at exactly 1000 ms; the second is stamped 1000 ms and lasts through 1999 ms; the call at 5 s
// takes the third. Eight calls make three reads.
TEST(SampledFiguresTest, ReadsAtMostOncePerMaxAge) {
  CountedFigures figures;
  // (time since start, reading expected)
  const std::vector<std::pair<core::Duration, std::uint64_t>> calls = {
      {0ms, 1}, {0ms, 1}, {999ms, 1}, {1000ms, 2}, {1500ms, 2}, {1999ms, 2}, {5s, 3}, {5s, 3}};
  for (const auto& [at, want] : calls) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()));
    // The first call falls on the clock's zero point, so it is the missing reading, not its age,
    // that makes Get read.
    figures.now = core::Clock::time_point{} + at;
    EXPECT_EQ(figures.sampled.Get().heap_bytes, want);
  }
  EXPECT_EQ(figures.reads.load(), 3);
}

// Reading 1 is taken at 0 ms and is stale at 2000 ms. The slow caller then parks inside reading 2,
// holding the reading lock but not the one that guards the stored figures. The others find the
// figures stale, fail to get the reading lock and return reading 1.
TEST(SampledFiguresTest, CallersDuringASlowReadTakeThePreviousOne) {
  std::latch reading(1), release(1);
  std::atomic<int> reads{0};
  // Atomic, because callers on other threads read the clock.
  std::atomic<std::int64_t> now_ms{0};
  SampledFigures sampled(
      kFiguresMaxAge,
      [&] {
        ProcessFigures f;
        f.heap_bytes = static_cast<std::uint64_t>(reads.fetch_add(1)) + 1;
        // Only the second reading blocks; the first has to finish so that there is a previous one
        // to hand out.
        if (f.heap_bytes == 2) {
          reading.count_down();
          release.wait();
        }
        return f;
      },
      [&] { return core::Clock::time_point{} + std::chrono::milliseconds(now_ms.load()); });
  ASSERT_EQ(sampled.Get().heap_bytes, 1u);

  now_ms = 2000;
  auto slow = std::async(std::launch::async, [&] { return sampled.Get().heap_bytes; });
  // From here on the slow caller is known to own the reading lock. Without this wait, one of the
  // others could get it first and block in the reader itself.
  reading.wait();
  // The second reading is stuck; these neither wait for it nor start a third.
  auto others = std::async(std::launch::async, [&] {
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 3; ++i) got.push_back(sampled.Get().heap_bytes);
    return got;
  });
  // The outcome is stored and the reader released before anything is checked, because both get()
  // calls below, and the destructors of the async futures, wait for their threads.
  const bool waited = others.wait_for(5s) != std::future_status::ready;
  release.count_down();
  EXPECT_FALSE(waited) << "callers waited for a reading under way";
  EXPECT_EQ(others.get(), (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(slow.get(), 2u);
  // Reading 2 was stamped at 2000 ms and the clock has not moved, so this call is answered from
  // the stored figures and the count stays at 2.
  EXPECT_EQ(sampled.Get().heap_bytes, 2u);
  EXPECT_EQ(reads.load(), 2);
}

// With no earlier reading to fall back on, the second caller has to wait for the reading lock.
// Once it has the lock it looks at the stored figures again, finds the fresh reading 1 and does
// not read a second time.
TEST(SampledFiguresTest, FirstCallersWaitForTheFirstReading) {
  std::latch reading(1), release(1);
  std::atomic<int> reads{0};
  SampledFigures sampled(kFiguresMaxAge, [&] {
    ProcessFigures f;
    f.heap_bytes = static_cast<std::uint64_t>(reads.fetch_add(1)) + 1;
    reading.count_down();
    release.wait();
    return f;
  });
  auto first = std::async(std::launch::async, [&] { return sampled.Get().heap_bytes; });
  reading.wait();
  auto second = std::async(std::launch::async, [&] { return sampled.Get().heap_bytes; });
  // Takes the full 50 ms on a passing run, as the second caller is expected to be still waiting.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  release.count_down();
  EXPECT_EQ(first.get(), 1u);
  EXPECT_EQ(second.get(), 1u);
  EXPECT_EQ(reads.load(), 1);
}

// A missing or unusable URL gives 503 before anything is sent, and an exchange without a response
// gives 502. Once a response head has arrived the code is 200 and the verdict is in http_ok and
// http_status, so a 404 still counts as reachable.
TEST(DashboardProbeTest, AnswersAndTheSlotIsGivenBack) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake.has_value());
  fake->On("GET", "/ok", Answer::Text(200, "up"));
  fake->On("GET", "/cut", Answer{.cut = Answer::Cut::kBeforeHead});
  fake->On("GET", "/broken-body",
           Answer{.status = 200,
                  .body = std::string(1000, 'x'),
                  .cut = Answer::Cut::kMidBody,
                  .cut_after = 10});
  const std::string base = fake->BaseURL();
  struct Case {
    std::string url;
    int code;
    std::string body;  // exact, or the pattern of a probe answer when it starts with "^"
  };
  const std::vector<Case> cases = {
      {"", 503, "{\"status\":\"not_configured\"}\n"},
      {"ftp://127.0.0.1/health", 503, "{\"status\":\"invalid_configuration\"}\n"},
      {"http:///no-host", 503, "{\"status\":\"invalid_configuration\"}\n"},
      {"http://127.0.0.1/%zz", 503, "{\"status\":\"invalid_configuration\"}\n"},
      {"health.example/no-scheme", 503, "{\"status\":\"invalid_configuration\"}\n"},
      {base + "/cut", 502, "{\"status\":\"unreachable\"}\n"},
      {base + "/ok", 200,
       R"(^\{"business_verified":false,"elapsed_ms":\d+,"http_ok":true,"http_status":200,"reachable":true\}
$)"},
      {base + "/missing", 200,
       R"(^\{"business_verified":false,"elapsed_ms":\d+,"http_ok":false,"http_status":404,"reachable":true\}
$)"},
      // The head said 200 but the body broke off: the read did not end cleanly.
      {base + "/broken-body", 200,
       R"(^\{"business_verified":false,"elapsed_ms":\d+,"http_ok":false,"http_status":200,"reachable":true\}
$)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A new board for each URL, since healthURL is const and set at construction.
    Board board(c.url);
    // Twice: a probe that kept its slot would make the second one "busy".
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      web::ResponseRecorder rec = board.Probe();
      EXPECT_EQ(rec.code(), c.code);
      EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
      // elapsed_ms differs from run to run, so these bodies are matched by pattern. regex_match
      // must cover the whole body, including the final newline, which is a real line break inside
      // the raw string.
      if (c.body.starts_with("^")) {
        EXPECT_TRUE(std::regex_match(rec.body(), std::regex(c.body))) << rec.body();
      } else {
        EXPECT_EQ(rec.body(), c.body);
      }
    }
  }
}

// Configuration accepts any path that parses; the probe sends it with the path escaped.
TEST(DashboardProbeTest, SendsAPathWithSpacesAndNonASCIITextEscaped) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake.has_value());
  // Registered in escaped form: the space becomes %20, and each of the six UTF-8 bytes of the two
  // characters becomes one escape, while the slashes stay as they are.
  fake->On("GET", "/kavel%20health/%E5%81%A5%E5%BA%B7", Answer::Text(200, "up"));
  Board board(fake->BaseURL() + "/kavel health/\xE5\x81\xA5\xE5\xBA\xB7");
  web::ResponseRecorder rec = board.Probe();
  EXPECT_EQ(rec.code(), 200) << rec.body();
  EXPECT_NE(rec.body().find("\"http_ok\":true"), std::string::npos) << rec.body();
  const auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/kavel%20health/%E5%81%A5%E5%BA%B7");
}

// The caller's request carries a body, a token and a cookie, and none of them may reach the
// backend. ServeProbe uses the incoming request only for its context.
TEST(DashboardProbeTest, SendsNothingOfTheCaller) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake.has_value());
  fake->On("GET", "/health/", Answer::Text(200, "up"));
  Board board(fake->BaseURL() + "/health/");
  // Built by hand because Call makes requests without a body.
  auto r = web::NewRequest("POST", "/internal/dashboard/check-kavel", "request body");
  ASSERT_TRUE(r.has_value());
  r->header.Set("Authorization", "Bearer " + kToken);
  r->header.Set("Cookie", "session=secret");
  web::ResponseRecorder rec;
  board.router.ServeHTTP(rec, *r);
  ASSERT_EQ(rec.code(), 200) << rec.body();

  const auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The trailing slash of the configured URL has to survive.
  EXPECT_EQ(requests[0].target, "/health/");
  EXPECT_EQ(requests[0].body, "");
  for (const auto& h : requests[0].headers) {
    SCOPED_TRACE(h.name);
    // Header names are case-insensitive, so the comparison ignores case.
    EXPECT_TRUE(web::EqualFold(h.name, "Host")) << "unexpected header " << h.name;
  }
}

// The cap is 65,537 bytes, so the first piece is 69,633 bytes of a 10 MiB body. Stopping at the
// cap counts as a complete read, so http_ok is true although most of the body is never read.
TEST(DashboardProbeTest, StopsReadingAtTheCap) {
  // The first piece covers the cap; the rest would come only after the 2 s limit, so a probe
  // that read on could not report a clean read.
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake.has_value());
  fake->On("GET", "/big",
           Answer{.status = 200,
                  .generated_body = 10u << 20,
                  .trickle_every = 10s,
                  .trickle_bytes = kProbeReadBytes + 4096});
  Board board(fake->BaseURL() + "/big");
  web::ResponseRecorder rec = board.Probe();
  ASSERT_EQ(rec.code(), 200);
  EXPECT_NE(rec.body().find("\"http_ok\":true,\"http_status\":200"), std::string::npos)
      << rec.body();
}

TEST(DashboardRoutesTest, OnlyWithAToken) {
  struct Case {
    std::string method, target;
  };
  const std::vector<Case> routes = {{"GET", "/dashboard"},
                                    {"GET", "/internal/dashboard/status"},
                                    {"POST", "/internal/dashboard/check-kavel"}};
  Dashboard off("", "http://127.0.0.1:9/health", {});
  web::Router router;
  // An empty token is not an error: Register succeeds and adds nothing, so the lookups below find
  // no route.
  ASSERT_FALSE(off.Register(router));
  for (const Case& c : routes) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(router.Find(c.method, c.target).kind, web::Router::Match::Kind::kNotFound);
  }

  Board on("");
  for (const Case& c : routes) {
    SCOPED_TRACE(c.target);
    // The page is registered without protect, so it answers 200 whatever the header holds.
    const bool guarded = c.target != "/dashboard";
    // A trailing space or a lower-case scheme must be refused just like a missing header: the
    // value has to match exactly.
    for (const std::string& auth : {std::string(), "Bearer " + kToken + " ", "bearer " + kToken}) {
      SCOPED_TRACE(auth);
      web::ResponseRecorder rec = on.Call(c.method, c.target, auth);
      if (guarded) {
        EXPECT_EQ(rec.code(), 401);
        EXPECT_EQ(rec.body(), "{\"error\":\"UNAUTHORIZED\"}\n");
      } else {
        EXPECT_EQ(rec.code(), 200);
      }
    }
  }
}

TEST(DashboardPageTest, HeadersAndASelfContainedDocument) {
  Board board("");
  // The empty authorization sends no header, as a browser opening the page would.
  web::ResponseRecorder rec = board.Call("GET", "/dashboard", "");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.sent_header().Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(rec.sent_header().Get("X-Frame-Options"), "DENY");
  const std::string& page = rec.body();
  EXPECT_EQ(page, DashboardPage());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">")) << page.substr(0, 40);
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // Nothing the browser would fetch from elsewhere: no scripts, styles, images or fonts by
  // address, and the only link is the empty inline icon that stops a favicon request.
  for (const std::regex& outside :
       {std::regex(R"(\bsrc\s*=)"), std::regex(R"(@import)"), std::regex(R"(url\s*\()"),
        std::regex(R"(https?://)"), std::regex(R"(<link(?![^>]*href="data:,"))")}) {
    // The last pattern matches a link tag unless href="data:," follows inside the same tag; [^>]*
    // keeps the lookahead from running past its closing bracket.
    EXPECT_FALSE(std::regex_search(page, outside));
  }
}

}  // namespace
}  // namespace kavel::httpapi
