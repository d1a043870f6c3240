#include "internal/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/clients/kavel/kavel.h"
#include "internal/modules/voice/ingress/ingress.h"
#include "internal/modules/voice/voice.h"
#include "internal/testsupport/matchers.h"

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
    SCOPED_TRACE(testing::Message() << "voice " << c.voice << " management " << c.management);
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

}  // namespace
}  // namespace kavel::bootstrap
