// Arbitrary values for every variable: Load must not crash, must fail only with one of its
// own fixed messages (so no value is ever echoed), and must keep what it accepts as read.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace {

constexpr std::array<std::string_view, 24> kNames = {
    "SHUTDOWN_TIMEOUT",
    "HTTP_ADDR",
    "LOG_LEVEL",
    "INTERNAL_API_TOKEN",
    "DASHBOARD_TOKEN",
    "KAVEL_HEALTH_URL",
    "VOICE_ENABLED",
    "KAVEL_BASE_URL",
    "KAVEL_SERVICE_TOKEN",
    "KAVEL_APP_SOURCE",
    "XIAODU_APP_ID",
    "XIAODU_APP_SECRET",
    "XIAODU_BOT_ID",
    "TCL_APP_ID",
    "TCL_APP_SECRET",
    "TMALL_ACCESS_KEY_ID",
    "TMALL_ACCESS_KEY_SECRET",
    "TMALL_CALLBACK_APP_NAME",
    "TMALL_CALLBACK_APP_KEY",
    "VOICE_MANAGEMENT_ENABLED",
    "VOICE_MANAGEMENT_KAVEL_URL",
    "XIAODU_API_ORIGIN",
    "TMALL_API_ENDPOINT",
    "TCL_API_ORIGIN",
};

const std::set<std::string>& Messages() {
  static const std::set<std::string> messages = [] {
    std::set<std::string> m = {
        "SHUTDOWN_TIMEOUT must be a positive duration",
        "invalid HTTP_ADDR",
        "invalid HTTP_ADDR port",
        "invalid LOG_LEVEL",
        "INTERNAL_API_TOKEN must have at least 32 characters and no line breaks",
        "invalid DASHBOARD_TOKEN",
        "invalid KAVEL_HEALTH_URL",
        "invalid VOICE_ENABLED",
        "invalid voice identity length",
        "invalid KAVEL_BASE_URL",
        "KAVEL_BASE_URL must be an origin",
        "INTERNAL_API_TOKEN required for voice",
        "invalid VOICE_MANAGEMENT_ENABLED",
        "invalid voice management origin or internal token",
        "invalid XIAODU_API_ORIGIN",
        "invalid TMALL_API_ENDPOINT",
        "invalid TCL_API_ORIGIN",
    };
    for (std::size_t i = 7; i <= 18; ++i) m.insert("invalid or missing " + std::string(kNames[i]));
    return m;
  }();
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::map<std::string, std::string, std::less<>> env;
  // Valid switches half of the time, so the voice and management checks are reached.
  if (input.ConsumeBool()) env["VOICE_ENABLED"] = "true";
  if (input.ConsumeBool()) env["VOICE_MANAGEMENT_ENABLED"] = "1";
  while (input.remaining_bytes() > 0) {
    const auto name = kNames[input.ConsumeIntegralInRange<std::size_t>(0, kNames.size() - 1)];
    env[std::string(name)] = input.ConsumeRandomLengthString(20000);
  }

  auto got = kavel::config::Load([&](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  if (!got.has_value()) {
    if (Messages().count(got.error().Message()) == 0) std::abort();
    return 0;
  }
  const auto& cfg = *got;
  auto stored = [&](std::string_view name, const std::string& value) {
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty() && it->second != value) std::abort();
  };
  if (cfg.ShutdownTimeout.count() <= 0) std::abort();
  stored("HTTP_ADDR", cfg.HTTPAddr);
  stored("LOG_LEVEL", cfg.LogLevel);
  stored("INTERNAL_API_TOKEN", cfg.AdminToken);
  stored("DASHBOARD_TOKEN", cfg.DashboardToken);
  stored("KAVEL_HEALTH_URL", cfg.KAVELHealthURL);
  stored("KAVEL_BASE_URL", cfg.Voice.KAVELBaseURL);
  stored("TMALL_CALLBACK_APP_KEY", cfg.Voice.TmallAppKey);
  stored("VOICE_MANAGEMENT_KAVEL_URL", cfg.VoiceManagement.KAVELOrigin);
  if (cfg.Voice.Enabled && cfg.AdminToken.size() < 32) std::abort();
  if (cfg.VoiceManagement.Enabled && cfg.AdminToken.size() < 32) std::abort();
  return 0;
}
