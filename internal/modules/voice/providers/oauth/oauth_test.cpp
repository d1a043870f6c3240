/*
 * Drives the token cache through its public calls against a fake TLS server, with a real HTTP
 * client in between and a manual clock deciding what has expired. The fixture's default handler
 * numbers its tokens, so a new token or a higher count shows that a fetch took place. Tests that
 * need a fixed, broken or slow answer put their own handler on the same path before calling Get.
 * Expiry is reached by advancing the clock, while the waits and timeouts of the concurrency tests
 * run in real time.
 */
#include "internal/modules/voice/providers/oauth/oauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "internal/modules/voice/voice.h"
#include "internal/testsupport/fake_server.h"

namespace kavel::modules::voice::providers::oauth {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testsupport::Answer;
using testsupport::FakeServer;
namespace httpx = platform::httpx;

constexpr const char* kPath = "/oauth/token";

class CacheTest : public ::testing::Test {
 protected:
  // The server has to run before the client is built, because the client takes the server's CA
  // file to accept its certificate. A failed ASSERT here also keeps gtest from running the test
  // body, so the tests use server_ and client_ unchecked.
  void SetUp() override {
    auto started = FakeServer::Start({.tls = true});
    ASSERT_TRUE(started) << started.error().Message();
    server_.emplace(std::move(started).value());
    auto client = httpx::Client::New({.timeout = 8s, .ca_file = server_->CAFile()});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::make_shared<const httpx::Client>(std::move(client).value());
    // A token endpoint issuing tok-1, tok-2, ... with the lifetime the test sets.
    server_->On("GET", kPath, [this](const testsupport::RecordedRequest&) {
      // Incremented before use: the first token is tok-1, and issued_ equals the number in the
      // latest one. lifetime_ is read per request, so a test has to set it before the Get that
      // fetches.
      const int n = ++issued_;
      return Answer::JSON(200, R"({"errno":0,"data":{"access_token":"tok-)" + std::to_string(n) +
                                   R"(","expires_in":)" + std::to_string(lifetime_.load()) + "}}");
    });
  }

  // Each cache made here starts without a token but shares clock_ with the others, so one Advance
  // ages them all.
  std::shared_ptr<Cache> NewCache(bool grant = true) {
    auto cache = Cache::New(server_->BaseURL() + kPath, "app", "shh", grant, client_, clock_);
    EXPECT_TRUE(cache) << cache.error().Message();
    return cache ? std::move(cache).value() : nullptr;
  }

  // EXPECT, since gtest's fatal assertions work only in functions returning void. A failure yields
  // "", which equals no token the default handler issues.
  std::string MustGet(Cache& cache) {
    auto token = cache.Get(core::Context::Background());
    EXPECT_TRUE(token) << token.error().Message();
    return token ? *token : "";
  }

  std::optional<FakeServer> server_;
  std::shared_ptr<const httpx::Client> client_;
  std::shared_ptr<core::ManualTime> clock_ = std::make_shared<core::ManualTime>();
  // Atomic, so that the handler and the test body may touch them from different threads.
  std::atomic<int> issued_{0};
  std::atomic<long long> lifetime_{7200};
};

TEST_F(CacheTest, NewRefusesWhatItCannotUseSafely) {
  const std::string base = server_->BaseURL();
  struct Case {
    std::string name;
    std::string endpoint;
    // The defaults are acceptable and the expected outcome is refusal, so a row names only the one
    // thing it spoils.
    std::string app_id = "app";
    std::string secret = "shh";
    bool with_client = true;
    bool ok = false;
  };
  // The bare "?" counts as a query although nothing follows it. New appends its own "?" and
  // parameters, so letting it through would put two question marks in the URL.
  const std::vector<Case> cases = {
      {.name = "https", .endpoint = base + kPath, .ok = true},
      {.name = "scheme in capitals", .endpoint = "HTTPS://example.com/t", .ok = true},
      {.name = "http", .endpoint = "http://example.com/t"},
      {.name = "query", .endpoint = base + kPath + "?x=1"},
      {.name = "empty query", .endpoint = base + kPath + "?"},
      {.name = "user information", .endpoint = "https://user:pw@example.com/t"},
      {.name = "no host", .endpoint = "https:///t"},
      {.name = "relative", .endpoint = "/oauth/token"},
      {.name = "not a URL", .endpoint = "https://exa mple.com/t"},
      {.name = "empty app id", .endpoint = base + kPath, .app_id = ""},
      {.name = "empty secret", .endpoint = base + kPath, .secret = ""},
      {.name = "no client", .endpoint = base + kPath, .with_client = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache =
        Cache::New(c.endpoint, c.app_id, c.secret, true, c.with_client ? client_ : nullptr);
    if (c.ok) {
      EXPECT_TRUE(cache) << cache.error().Message();
    } else {
      // Fatal, because error() is read next and a result holding a cache has none to give.
      ASSERT_FALSE(cache);
      EXPECT_EQ(cache.error(), voice::ErrNotConfigured);
    }
  }
  // Checked after the loop, so it covers the accepted rows too: bad credentials show up at the
  // first Get, not here.
  EXPECT_EQ(server_->RequestCount(), 0u) << "New makes no call";
}

// The credentials contain characters that have a meaning in a query. Unescaped, the "&" and "=" in
// "id &+=" would split the parameter; form encoding turns the space into "+" and the rest into
// %26, %2B and %3D.
TEST_F(CacheTest, TokenRequestAsTheEndpointSeesIt) {
  for (bool grant : {true, false}) {
    SCOPED_TRACE(grant ? "with grant" : "without grant");
    // Drops the request of the previous pass, so that the count of 1 and requests[0] belong to
    // this one.
    server_->ClearRequests();
    auto cache = Cache::New(server_->BaseURL() + kPath, "id &+=", "s/e c?", grant, client_);
    ASSERT_TRUE(cache);
    EXPECT_TRUE((*cache)->Get(core::Context::Background()));
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kPath);
    EXPECT_EQ(requests[0].query, grant ? "app_id=id+%26%2B%3D&app_secret=s%2Fe+c%3F&grant_type="
                                         "client_credentials"
                                       : "app_id=id+%26%2B%3D&app_secret=s%2Fe+c%3F");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  }
}

// Each row is one answer to the first Get of a new cache. Failures of transport, status, JSON and
// content all have to end in the same error.
TEST_F(CacheTest, AnswersThatRefreshOrFail) {
  // Whole seconds, rounded down from the manual clock. A deadline of now_s + 30 is therefore at
  // most 30 s away and now_s - 1 at least 1 s past, whatever fraction the clock stands at.
  const long long now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->SystemNow().time_since_epoch())
          .count();
  struct Case {
    std::string name;
    Answer answer;
    bool ok;
  };
  auto json = [](std::string body) { return Answer::JSON(200, std::move(body)); };
  // The lifetime bounds are inclusive: 31536000 passes and 31536001 does not. An absent or null
  // errno leaves the optional empty, which is not equal to 0, and an absent expires_in stays at 0,
  // below the minimum of 1.
  const std::vector<Case> cases = {
      {"good", json(R"({"errno":0,"data":{"access_token":"t","expires_in":3600}})"), true},
      {"longest lifetime", json(R"({"errno":0,"data":{"access_token":"t","expires_in":31536000}})"),
       true},
      {"unknown members and name case ignored",
       json(R"({"ERRNO":0,"msg":"ok","data":{"Access_Token":"t","expires_in":60,"x":[1]}})"), true},
      {"deadline 0 and negative mean none",
       json(R"({"errno":0,"data":{"access_token":"t","expires_in":60,"deadline":-5}})"), true},
      {"future deadline",
       json(R"({"errno":0,"data":{"access_token":"t","expires_in":60,)"
            R"("deadline":)" +
            std::to_string(now_s + 30) + "}}"),
       true},
      {"lifetime too long",
       json(R"({"errno":0,"data":{"access_token":"t","expires_in":31536001}})"), false},
      {"lifetime 0", json(R"({"errno":0,"data":{"access_token":"t","expires_in":0}})"), false},
      {"negative lifetime", json(R"({"errno":0,"data":{"access_token":"t","expires_in":-1}})"),
       false},
      {"no lifetime", json(R"({"errno":0,"data":{"access_token":"t"}})"), false},
      {"lifetime as text", json(R"({"errno":0,"data":{"access_token":"t","expires_in":"60"}})"),
       false},
      {"lifetime with fraction",
       json(R"({"errno":0,"data":{"access_token":"t","expires_in":60.5}})"), false},
      {"errno null", json(R"({"errno":null,"data":{"access_token":"t","expires_in":60}})"), false},
      {"errno absent", json(R"({"data":{"access_token":"t","expires_in":60}})"), false},
      {"errno 1", json(R"({"errno":1,"data":{"access_token":"t","expires_in":60}})"), false},
      {"errno as text", json(R"({"errno":"0","data":{"access_token":"t","expires_in":60}})"),
       false},
      {"empty token", json(R"({"errno":0,"data":{"access_token":"","expires_in":60}})"), false},
      {"token with line feed",
       json(R"({"errno":0,"data":{"access_token":"t\nX-Injected: 1","expires_in":60}})"), false},
      {"token with carriage return",
       json(R"({"errno":0,"data":{"access_token":"t\r","expires_in":60}})"), false},
      {"token with a control character",
       json(R"({"errno":0,"data":{"access_token":"xd\u0001tok","expires_in":60}})"), false},
      {"token with a tab", json(R"({"errno":0,"data":{"access_token":"t\tt","expires_in":60}})"),
       false},
      {"token with DEL", json(R"({"errno":0,"data":{"access_token":"t\u007f","expires_in":60}})"),
       false},
      {"no data", json(R"({"errno":0})"), false},
      {"deadline in the past",
       json(R"({"errno":0,"data":{"access_token":"t","expires_in":60,)"
            R"("deadline":)" +
            std::to_string(now_s - 1) + "}}"),
       false},
      {"not JSON", json("<html>"), false},
      {"trailing garbage", json(R"({"errno":0,"data":{"access_token":"t","expires_in":60}} x)"),
       false},
      {"status 500",
       Answer::JSON(500, R"({"errno":0,"data":{"access_token":"t","expires_in":60}})"), false},
      {"redirect", Answer::JSON(302, R"({"errno":0,"data":{"access_token":"t","expires_in":60}})"),
       false},
      {"cut", Answer{.cut = Answer::Cut::kBeforeHead}, false},
      {"oversized", Answer{.generated_body = httpx::kMaxResponseBytes + 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->On("GET", kPath, c.answer);
    // A new cache per row; a token kept from an earlier good row would be served from memory and
    // hide the answer under test.
    auto cache = NewCache();
    auto token = cache->Get(core::Context::Background());
    if (c.ok) {
      ASSERT_TRUE(token) << token.error().Message();
      EXPECT_EQ(*token, "t");
    } else {
      ASSERT_FALSE(token);
      // The background context does not end, so Refresh cannot return a context error and only
      // ErrNotConfigured is left.
      EXPECT_EQ(token.error(), voice::ErrNotConfigured) << token.error().Message();
    }
  }
}

TEST_F(CacheTest, HandedOutUntilTheMarginBeforeExpiry) {
  struct Case {
    std::string name;
    long long lifetime;
    system_clock::duration still_valid;  // after the fetch
    system_clock::duration stale;
  };
  // The margin is a tenth of the lifetime, capped at 30 s. For 7200 s a tenth is 720 s, so the cap
  // applies and the token lasts 7170 s; for 100 s it is 10 s, leaving 90 s; for 1 s it is 100 ms,
  // leaving 900 ms.
  const std::vector<Case> cases = {
      {"two hours: 30 s margin", 7200, 7170s - 1ns, 7170s},
      {"100 s: a tenth", 100, 90s - 1ns, 90s},
      {"1 s: a tenth", 1, 900ms - 1ns, 900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lifetime_ = c.lifetime;
    auto cache = NewCache();
    const std::string first = MustGet(*cache);
    // issued_ keeps counting across the rows, so the checks compare with its value after this
    // row's first fetch.
    const int issued = issued_;
    clock_->Advance(c.still_valid);
    EXPECT_EQ(MustGet(*cache), first);
    EXPECT_EQ(issued_, issued) << "served from memory";
    // One nanosecond more, landing exactly on the stored expiry. Refresh compares with "<", so at
    // that instant the token is already stale.
    clock_->Advance(c.stale - c.still_valid);
    EXPECT_NE(MustGet(*cache), first) << "stale: refreshed";
    EXPECT_EQ(issued_, issued + 1);
  }
}

TEST_F(CacheTest, DeadlineShortensTheValidity) {
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->SystemNow().time_since_epoch());
  // Lives 7200 s by its lifetime but ends 100 s after the whole second now lies in.
  const auto deadline = now_s + 101s;
  // The token is always "t", so a refresh can be told only by the request count.
  server_->On("GET", kPath,
              Answer::JSON(200, R"({"errno":0,"data":{"access_token":"t","expires_in":7200,)"
                                R"("deadline":)" +
                                    std::to_string(deadline.count()) + "}}"));
  auto cache = NewCache();
  MustGet(*cache);
  const system_clock::time_point end{deadline};
  // Repeats the calculation in Refresh, and has to run before the clock moves. Between 100 s and
  // 101 s remain, so a tenth is a little over 10 s and the 30 s cap plays no part.
  const auto margin = (end - clock_->SystemNow()) / 10;
  clock_->Advance(end - margin - clock_->SystemNow() - 1ns);
  MustGet(*cache);
  EXPECT_EQ(server_->RequestCount(), 1u);
  clock_->Advance(1ns);
  MustGet(*cache);
  EXPECT_EQ(server_->RequestCount(), 2u);
}

TEST_F(CacheTest, StaleTokenIsNeverHandedOut) {
  lifetime_ = 100;
  auto cache = NewCache();
  EXPECT_EQ(MustGet(*cache), "tok-1");
  // 100 s less the margin of 10 s: the token has just gone stale, though its announced lifetime
  // still has 10 s to run.
  clock_->Advance(90s);
  server_->On("GET", kPath, Answer::JSON(503, "{}"));
  auto failed = cache->Get(core::Context::Background());
  ASSERT_FALSE(failed) << "got " << *failed;
  EXPECT_EQ(failed.error(), voice::ErrNotConfigured);
  EXPECT_FALSE(cache->Get(core::Context::Background())) << "still stale, still no token";
  // One successful fetch and two failed ones. A failure is not remembered, and the old token stays
  // out of use because its expiry has passed.
  EXPECT_EQ(server_->RequestCount(), 3u) << "each Get after a failure asks again";
}

TEST_F(CacheTest, TwoConcurrentGetsMakeOneRequest) {
  server_->On("GET", kPath, [this](const testsupport::RecordedRequest&) {
    // Long enough that the second Get surely waits at the gate.
    (void)server_->StopContext().SleepFor(300ms);
    return Answer::JSON(200, R"({"errno":0,"data":{"access_token":"only","expires_in":60}})");
  });
  auto cache = NewCache();
  auto get = [&] { return cache->Get(core::Context::Background()); };
  // The explicit launch policy gives each Get its own thread. With the default policy both could
  // be deferred and run one after the other inside get(), without ever meeting at the gate.
  auto a = std::async(std::launch::async, get);
  auto b = std::async(std::launch::async, get);
  auto ta = a.get();
  auto tb = b.get();
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(*ta, "only");
  EXPECT_EQ(*tb, "only");
  // The second Get, once through the gate, finds the token just stored and returns it without a
  // request.
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(CacheTest, WaitingGetGivesUpWithItsOwnContext) {
  std::promise<void> release;
  // Shared, because the handler captures it by copy and a plain std::future cannot be copied.
  auto released = release.get_future().share();
  server_->On("GET", kPath, [released](const testsupport::RecordedRequest&) {
    // The limit matters when an ASSERT below leaves the test early: the destructor of holder
    // blocks until its Get returns, and nobody would set the promise.
    released.wait_for(10s);
    return Answer::JSON(200, R"({"errno":0,"data":{"access_token":"late","expires_in":60}})");
  });
  auto cache = NewCache();
  auto holder =
      std::async(std::launch::async, [&] { return cache->Get(core::Context::Background()); });
  // The request is sent with the gate held, so once the server has seen it, later calls to Get are
  // certain to wait.
  ASSERT_TRUE(server_->WaitForRequests(1, 5s));

  auto short_ctx = core::Context::WithTimeout(core::Context::Background(), 50ms);
  auto timed_out = cache->Get(short_ctx.ctx);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), core::DeadlineExceeded);

  auto cancelled = core::Context::WithCancel(core::Context::Background());
  // Cancelled from another thread, since this one is blocked inside Get.
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancelled.cancel();
  });
  auto gave_up = cache->Get(cancelled.ctx);
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would end
  // the whole program.
  canceller.join();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error(), core::Canceled);

  release.set_value();
  auto held = holder.get();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "late");
  EXPECT_EQ(server_->RequestCount(), 1u) << "the waiters sent nothing";
}

// Here the context ends in the exchange, not at the gate. The 100 ms run out well before the 2 s
// answer and the client's 8 s timeout, and Refresh asks the context for its error before falling
// back to ErrNotConfigured.
TEST_F(CacheTest, ContextEndingDuringTheRequestGivesItsError) {
  server_->On("GET", kPath, [this](const testsupport::RecordedRequest&) {
    (void)server_->StopContext().SleepFor(2s);
    return Answer::JSON(200, R"({"errno":0,"data":{"access_token":"t","expires_in":60}})");
  });
  auto cache = NewCache();
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 100ms);
  auto token = cache->Get(ctx.ctx);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), core::DeadlineExceeded);
}

TEST_F(CacheTest, InvalidateOnlyTheVeryToken) {
  auto cache = NewCache();
  EXPECT_EQ(MustGet(*cache), "tok-1");
  // A token not yet issued, an empty one and a mere prefix: only an exact match may clear the
  // cache.
  cache->Invalidate("tok-2");
  cache->Invalidate("");
  cache->Invalidate("tok-");
  EXPECT_EQ(MustGet(*cache), "tok-1");
  EXPECT_EQ(issued_, 1) << "another token changes nothing";

  // The clock has not moved, so the next fetch can come only from the token having been cleared.
  cache->Invalidate("tok-1");
  EXPECT_EQ(MustGet(*cache), "tok-2");
  // A late Invalidate of the old token does not undo the refresh that replaced it.
  cache->Invalidate("tok-1");
  EXPECT_EQ(MustGet(*cache), "tok-2");
  EXPECT_EQ(issued_, 2);
}

}  // namespace
}  // namespace kavel::modules::voice::providers::oauth
