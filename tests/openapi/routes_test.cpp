// docs/openapi.yaml against the front as it is built with every module on: each registered
// route is described, and each described operation is a registered route.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "internal/bootstrap/bootstrap.h"
#include "internal/config/config.h"
#include "internal/httpapi/server.h"

namespace kavel {
namespace {

// "METHOD /path" for every operation under "paths:". The description keeps paths at two
// spaces and methods at four; anything else at those depths is a layout this reader refuses.
std::set<std::string> DescribedRoutes(const std::string& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  static const std::regex kPath(R"(^  (/[^ :]*):$)");
  static const std::regex kMethod(R"(^    (get|put|post|delete|options|head|patch|trace):$)");
  static const std::regex kOtherKey(R"(^ {2}\S.*$|^ {4}[a-z$][^ ]*:.*$)");
  std::set<std::string> routes;
  bool in_paths = false;
  std::string path;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ' && line[0] != '#') {
      in_paths = line == "paths:";
      continue;
    }
    if (!in_paths) continue;
    std::smatch m;
    if (std::regex_match(line, m, kPath)) {
      path = m[1];
    } else if (std::regex_match(line, m, kMethod)) {
      std::string method = m[1];
      for (char& c : method) c = static_cast<char>(c - 'a' + 'A');
      routes.insert(method + " " + path);
    } else if (std::regex_match(line, kOtherKey)) {
      ADD_FAILURE() << "unexpected line under paths: " << line;
    }
  }
  return routes;
}

config::Config EverythingOn() {
  const std::map<std::string, std::string> env = {
      {"INTERNAL_API_TOKEN", "routes-internal-token-0123456789abcdef"},
      {"DASHBOARD_TOKEN", "routes-dashboard-token-0123456789abcdef"},
      {"KAVEL_HEALTH_URL", "https://kavel.example.test/healthz"},
      {"VOICE_ENABLED", "true"},
      {"KAVEL_BASE_URL", "https://kavel.example.test"},
      {"KAVEL_SERVICE_TOKEN", "svc-token"},
      {"KAVEL_APP_SOURCE", "kavel-api"},
      {"XIAODU_APP_ID", "xd-id"},
      {"XIAODU_APP_SECRET", "xd-secret"},
      {"XIAODU_BOT_ID", "bot-1"},
      {"TCL_APP_ID", "tcl-id"},
      {"TCL_APP_SECRET", "tcl-secret"},
      {"TMALL_ACCESS_KEY_ID", "ak-id"},
      {"TMALL_ACCESS_KEY_SECRET", "ak-secret"},
      {"TMALL_CALLBACK_APP_NAME", "app"},
      {"TMALL_CALLBACK_APP_KEY", "app-key"},
      {"VOICE_MANAGEMENT_ENABLED", "true"},
      {"VOICE_MANAGEMENT_KAVEL_URL", "https://hotel.example.test"},
  };
  auto cfg = config::Load([&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  return cfg.value_or(config::Config{});
}

TEST(OpenAPIRoutes, DescriptionAndFrontAgree) {
  const config::Config cfg = EverythingOn();
  auto modules = bootstrap::Modules(cfg);
  ASSERT_TRUE(modules.has_value()) << modules.error().Message();
  ASSERT_EQ(modules->size(), 3u) << "not every module is on";
  auto server =
      httpapi::NewWithDashboard(cfg.AdminToken, *modules, cfg.DashboardToken, cfg.KAVELHealthURL);
  ASSERT_TRUE(server.has_value()) << server.error().Message();

  // The legacy voice paths all go through the catch-all; they are not part of the description.
  std::set<std::string> registered;
  for (const std::string& pattern : server->routes) {
    if (pattern != "/") registered.insert(pattern);
  }
  ASSERT_GE(registered.size(), 10u) << "the front registered fewer routes than expected";

  const std::set<std::string> described = DescribedRoutes(KAVEL_OPENAPI_FILE);
  for (const std::string& route : registered) {
    EXPECT_TRUE(described.count(route)) << "registered but not described: " << route;
  }
  for (const std::string& route : described) {
    EXPECT_TRUE(registered.count(route)) << "described but not registered: " << route;
  }
}

}  // namespace
}  // namespace kavel
