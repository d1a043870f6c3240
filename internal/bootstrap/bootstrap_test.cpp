#include "internal/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/bootstrap/test_bodies.h"
#include "internal/clients/kavel/kavel.h"
#include "internal/core/request_notes.h"
#include "internal/modules/voice/ingress/ingress.h"
#include "internal/modules/voice/voice.h"
#include "internal/testsupport/matchers.h"
#include "internal/testsupport/redisserver/redis_server.h"

namespace kavel::bootstrap {
namespace {

using testsupport::IsError;
using testsupport::IsOk;

const std::string kAdminToken = "assembly-admin-token-0123456789abcdef";

// Every value a voice-on configuration holds; the platform hosts are never contacted.
config::Config VoiceConfig() {
  config::Config cfg;
  cfg.AdminToken = kAdminToken;
  cfg.Voice = {.Enabled = true,
               .KAVELBaseURL = "https://kavel.example.test",
               .KAVELToken = "svc-token",
               .KAVELSource = "kavel-api",
               .XiaoduID = "xd-id",
               .XiaoduSecret = "xd-secret",
               .XiaoduBotID = "bot-1",
               .TCLID = "tcl-id",
               .TCLSecret = "tcl-secret",
               .TmallID = "ak-id",
               .TmallSecret = "ak-secret",
               .TmallAppName = "app",
               .TmallAppKey = "app-key"};
  cfg.VoiceManagement.KAVELOrigin = "https://hotel.example.test";
  cfg.Providers = {.XiaoduOrigin = std::string(config::kDefaultXiaoduOrigin),
                   .TmallEndpoint = std::string(config::kDefaultTmallEndpoint),
                   .TCLOrigin = std::string(config::kDefaultTCLOrigin)};
  return cfg;
}

std::vector<std::string> Names(const platform::ModuleList& modules) {
  std::vector<std::string> names;
  for (const auto& m : modules) names.emplace_back(m->Name());
  return names;
}

TEST(ModulesTest, ListPerFlagCombination) {
  struct Case {
    bool voice;
    bool management;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {false, false, {"voice-ingress"}},
      {false, true, {"voice-management", "voice-ingress"}},
      {true, false, {"voice-ingress", "voice"}},
      {true, true, {"voice-management", "voice-ingress", "voice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "voice " << c.voice << " management " << c.management);
    config::Config cfg = VoiceConfig();
    cfg.Voice.Enabled = c.voice;
    cfg.VoiceManagement.Enabled = c.management;
    auto modules = Modules(cfg);
    ASSERT_THAT(modules, IsOk());
    EXPECT_EQ(Names(*modules), c.want);
    EXPECT_THAT(platform::Validate(*modules), IsOk());
  }
}

TEST(ModulesTest, VoiceOffGivesAnIngressThatIsNeverReady) {
  auto modules = Modules(config::Config{});
  ASSERT_THAT(modules, IsOk());
  ASSERT_EQ(modules->size(), 1u);
  EXPECT_THAT((*modules)[0]->Ready(core::Context::Background()),
              IsError(modules::voice::ingress::ErrRouteSourceNotReady));
}

// With voice off a platform that cannot be built only leaves voice management; nothing fails.
TEST(ModulesTest, ManagementWithoutProvidersStillAssembles) {
  config::Config cfg;
  cfg.AdminToken = kAdminToken;
  cfg.VoiceManagement = {.Enabled = true, .KAVELOrigin = "https://hotel.example.test"};
  auto modules = Modules(cfg);
  ASSERT_THAT(modules, IsOk());
  EXPECT_EQ(Names(*modules), (std::vector<std::string>{"voice-management", "voice-ingress"}));
}

TEST(ModulesTest, FirstFailureWinsInOrder) {
  struct Case {
    std::string name;
    void (*breaks)(config::Config&);
    core::Error want;
  };
  const std::vector<Case> cases = {
      // The backend is looked at before the platforms.
      {"backend and xiaodu",
       [](config::Config& c) {
         c.Voice.KAVELBaseURL = "https://kavel.example.test/path";
         c.Voice.XiaoduSecret.clear();
       },
       clients::kavel::ErrInvalidRequest},
      {"xiaodu, even with management off",
       [](config::Config& c) {
         c.VoiceManagement.Enabled = false;
         c.Voice.XiaoduSecret.clear();
       },
       modules::voice::ErrNotConfigured},
      {"tcl", [](config::Config& c) { c.Voice.TCLID.clear(); }, modules::voice::ErrNotConfigured},
      {"tmall endpoint",
       [](config::Config& c) { c.Providers.TmallEndpoint = "http://openapi.example.test"; },
       modules::voice::ErrNotConfigured},
      {"admin token too short", [](config::Config& c) { c.AdminToken = "short"; },
       modules::voice::ErrNotConfigured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = VoiceConfig();
    cfg.VoiceManagement.Enabled = true;
    c.breaks(cfg);
    auto modules = Modules(cfg);
    EXPECT_THAT(modules, IsError(c.want));
  }
}

// The AliGenie replay guard as start builds it, once kept in this process and once in a Redis
// server of the test's own. Redis counts expiries in its own clock, so these tests wait in
// real time.
class AliGuardTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kSkew{2000};

  struct Kind {
    std::string name;
    TmallAuthenticator auth;
  };

  void SetUp() override {
    redis_available_ = !testsupport::RedisServer::Binary().empty();
    if (redis_available_) {
      ASSERT_FALSE(redis_.Start());
    }
  }

  // The guard with `skew` in each place it can keep its ids.
  std::vector<Kind> Kinds(std::chrono::milliseconds skew) {
    config::Config cfg;
    cfg.Voice.AliGenieMaxClockSkew = skew;
    std::vector<Kind> kinds;
    auto add = [&](std::string name, const config::Config& c) {
      auto guard = AliGuard(c);
      ASSERT_TRUE(guard.has_value()) << guard.error().Message();
      ASSERT_EQ(guard->MaxClockSkew, skew);
      kinds.push_back({std::move(name), TmallAuthenticator(kApp, kKey, std::move(*guard))});
    };
    add("in memory", cfg);
    if (redis_available_) {
      cfg.IdempotencyRedis = config::RedisURL{.Host = redis_.Host(), .Port = redis_.Port()};
      add("in redis", cfg);
    }
    return kinds;
  }

  // The proof of one AliGenie call: none or the refusal, and the reason it noted.
  static std::pair<core::Error, std::string> Prove(const TmallAuthenticator& auth,
                                                   const testing::AliFields& f) {
    auto notes = std::make_shared<core::RequestNotes>();
    const core::Context ctx = core::Context::WithNotes(core::Context::Background(), notes);
    auto got = auth.Authenticate(ctx, testing::LegacyRequest("aligenie", testing::AliBody(f, kKey)),
                                 nullptr);
    std::string reason;
    for (const auto& [name, value] : notes->Read().fields) {
      if (name == "reason") reason = value;
    }
    return {got ? core::Error() : got.error(), reason};
  }

  static std::int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  static constexpr const char* kApp = "hotel-skill";
  static constexpr const char* kKey = "app-key";
  bool redis_available_ = false;
  testsupport::RedisServer redis_;
};

// A request time a skew ahead of the clock is in the window until it is a skew behind, so its
// id must be seen for two skews: one and a half skews later another body under it is refused.
TEST_F(AliGuardTest, SeenIDsAreKeptForTwoSkews) {
  std::vector<Kind> kinds = Kinds(kSkew);
  // Just inside the window, so the clock moving on while the call is made cannot push it out.
  const testing::AliFields ahead{
      .app_name = kApp, .request_id = "ahead", .request_time = NowMillis() + kSkew.count() - 200};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(Prove(k.auth, ahead).first, IsOk());
  }
  std::this_thread::sleep_for(kSkew + kSkew / 2);
  testing::AliFields other = ahead;
  other.command_type = "CONTROL";
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto [err, reason] = Prove(k.auth, other);
    EXPECT_THAT(err, IsError(modules::voice::ingress::ErrRouteAccessDenied));
    EXPECT_EQ(reason, "request id reused with another body");
    EXPECT_THAT(Prove(k.auth, ahead).first, IsOk()) << "the platform's own retry is served";
  }
  if (!redis_available_) GTEST_SKIP() << "redis-server is not installed: checked in memory only";
}

// Seen ids count against their hotel's share: a hotel that has filled it is refused (503
// "ROUTE_SOURCE_NOT_READY" at the ingress) while another hotel is served.
TEST_F(AliGuardTest, SeenIDsCountAgainstTheHotelsShare) {
  // Long enough that no id expires while the share is being filled, however slow the machine.
  std::vector<Kind> kinds = Kinds(std::chrono::minutes(10));
  const std::int64_t now = NowMillis();
  auto fields = [&now](std::string hotel, std::string id) {
    return testing::AliFields{.app_name = kApp,
                              .hotel_id = std::move(hotel),
                              .request_id = std::move(id),
                              .request_time = now};
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    for (std::size_t i = 0; i < kMaxSeenRequestIDsPerHotel; ++i) {
      auto [err, reason] = Prove(k.auth, fields("h-busy", "busy-" + std::to_string(i)));
      ASSERT_THAT(err, IsOk()) << i << ": " << reason;
    }
    auto [err, reason] = Prove(k.auth, fields("h-busy", "busy-over"));
    EXPECT_THAT(err, IsError(modules::voice::ingress::ErrRouteSourceNotReady));
    EXPECT_EQ(reason, "request id table full");
    EXPECT_THAT(Prove(k.auth, fields("h-calm", "calm-1")).first, IsOk());
  }
  if (!redis_available_) GTEST_SKIP() << "redis-server is not installed: checked in memory only";
}

}  // namespace
}  // namespace kavel::bootstrap
