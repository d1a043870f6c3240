#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testsupport/providerfakes/origins.h"

namespace kavel::config {
namespace {

using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

const std::string kToken32(32, 'k');
const std::string kToken31(31, 'k');

// A complete, valid environment with voice and voice management switched on.
Env VoiceEnv() {
  return {
      {"INTERNAL_API_TOKEN", "internal-token-0123456789abcdefXYZ"},
      {"VOICE_ENABLED", "true"},
      {"KAVEL_BASE_URL", "https://kavel.example.com"},
      {"KAVEL_SERVICE_TOKEN", "service-token-value"},
      {"KAVEL_APP_SOURCE", "kavel-api"},
      {"XIAODU_APP_ID", "xiaodu-client-id"},
      {"XIAODU_APP_SECRET", "xiaodu-client-secret"},
      {"XIAODU_BOT_ID", "xiaodu-bot-id"},
      {"TCL_APP_ID", "tcl-client-id"},
      {"TCL_APP_SECRET", "tcl-client-secret"},
      {"TMALL_ACCESS_KEY_ID", "tmall-access-key-id"},
      {"TMALL_ACCESS_KEY_SECRET", "tmall-access-key-secret"},
      {"TMALL_CALLBACK_APP_NAME", "tmall-app-name"},
      {"TMALL_CALLBACK_APP_KEY", "tmall-app-key"},
      {"VOICE_MANAGEMENT_ENABLED", "true"},
      {"VOICE_MANAGEMENT_KAVEL_URL", "https://hotel.example.com"},
  };
}

const std::vector<std::string> kVoiceNames = {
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
};

Lookup LookupIn(const Env& env) {
  return [&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

Env With(Env env, const Env& changes) {
  for (const auto& [name, value] : changes) env[name] = value;
  return env;
}

struct Case {
  std::string name;
  Env env;
  std::string want;  // the error message; empty for success
};

constexpr const char* kShutdown = "SHUTDOWN_TIMEOUT must be a positive duration";
constexpr const char* kAddr = "invalid HTTP_ADDR";
constexpr const char* kPort = "invalid HTTP_ADDR port";
constexpr const char* kLevel = "invalid LOG_LEVEL";
constexpr const char* kAdmin =
    "INTERNAL_API_TOKEN must have at least 32 characters and no line breaks";
constexpr const char* kDashboard = "invalid DASHBOARD_TOKEN";
constexpr const char* kHealth = "invalid KAVEL_HEALTH_URL";
constexpr const char* kVoiceFlag = "invalid VOICE_ENABLED";
constexpr const char* kIdentity = "invalid voice identity length";
constexpr const char* kBase = "invalid KAVEL_BASE_URL";
constexpr const char* kOrigin = "KAVEL_BASE_URL must be an origin";
constexpr const char* kVoiceToken = "INTERNAL_API_TOKEN required for voice";
constexpr const char* kManagementFlag = "invalid VOICE_MANAGEMENT_ENABLED";
constexpr const char* kManagement = "invalid voice management origin or internal token";
constexpr const char* kReadiness = "READINESS_INTERVAL must be a duration from 1s to 1h";

const std::vector<std::string> kSecretNames = {
    "INTERNAL_API_TOKEN",     "DASHBOARD_TOKEN",       "KAVEL_SERVICE_TOKEN",
    "XIAODU_APP_SECRET",      "TCL_APP_SECRET",        "TMALL_ACCESS_KEY_SECRET",
    "TMALL_CALLBACK_APP_KEY", "IDEMPOTENCY_REDIS_URL", "IDEMPOTENCY_REDIS_SENTINELS",
};

std::vector<Case> Cases() {
  const Env voice = VoiceEnv();
  Env blank_voice = voice;
  for (const std::string& name : kVoiceNames) blank_voice[name] = " ";
  std::vector<Case> cases = {
      {"empty environment uses defaults", {}, ""},
      {"complete voice environment", voice, ""},

      {"shutdown 0s", {{"SHUTDOWN_TIMEOUT", "0s"}}, kShutdown},
      {"shutdown 0", {{"SHUTDOWN_TIMEOUT", "0"}}, kShutdown},
      {"shutdown -1s", {{"SHUTDOWN_TIMEOUT", "-1s"}}, kShutdown},
      {"shutdown without unit", {{"SHUTDOWN_TIMEOUT", "15"}}, kShutdown},
      {"shutdown overflow", {{"SHUTDOWN_TIMEOUT", "2562048h"}}, kShutdown},
      {"shutdown padded", {{"SHUTDOWN_TIMEOUT", " 15s"}}, kShutdown},
      {"shutdown 1ns", {{"SHUTDOWN_TIMEOUT", "1ns"}}, ""},
      {"shutdown 1m30s", {{"SHUTDOWN_TIMEOUT", "1m30s"}}, ""},
      {"first failure wins over every later one",
       With(blank_voice, {{"SHUTDOWN_TIMEOUT", "0s"},
                          {"HTTP_ADDR", "nope"},
                          {"LOG_LEVEL", "verbose"},
                          {"VOICE_MANAGEMENT_ENABLED", "maybe"}}),
       kShutdown},

      {"address without colon", {{"HTTP_ADDR", "8080"}}, kAddr},
      {"address host only", {{"HTTP_ADDR", "localhost"}}, kAddr},
      {"address too many colons", {{"HTTP_ADDR", "::1:8080"}}, kAddr},
      {"address bracket without colon", {{"HTTP_ADDR", "[::1]8080"}}, kAddr},
      {"address unclosed bracket", {{"HTTP_ADDR", "[::1:8080"}}, kAddr},
      {"port 0", {{"HTTP_ADDR", ":0"}}, kPort},
      {"port 65536", {{"HTTP_ADDR", ":65536"}}, kPort},
      {"port service name", {{"HTTP_ADDR", "localhost:http"}}, kPort},
      {"port empty", {{"HTTP_ADDR", "127.0.0.1:"}}, kPort},
      {"port negative", {{"HTTP_ADDR", ":-80"}}, kPort},
      {"port checked before log level", {{"HTTP_ADDR", ":0"}, {"LOG_LEVEL", "verbose"}}, kPort},
      {"bracketed IPv6 loopback", {{"HTTP_ADDR", "[::1]:8080"}}, ""},
      {"all interfaces port 9000", {{"HTTP_ADDR", "0.0.0.0:9000"}}, ""},
      {"port 65535", {{"HTTP_ADDR", ":65535"}}, ""},

      {"level verbose", {{"LOG_LEVEL", "verbose"}}, kLevel},
      {"level dangling sign", {{"LOG_LEVEL", "info+"}}, kLevel},
      {"level padded", {{"LOG_LEVEL", "info "}}, kLevel},
      {"level Warn", {{"LOG_LEVEL", "Warn"}}, ""},
      {"level debug-4", {{"LOG_LEVEL", "debug-4"}}, ""},
      {"level ERROR+2", {{"LOG_LEVEL", "ERROR+2"}}, ""},

      {"internal token 31 bytes with voice off", {{"INTERNAL_API_TOKEN", kToken31}}, kAdmin},
      {"internal token with line feed", {{"INTERNAL_API_TOKEN", kToken32 + "\n"}}, kAdmin},
      {"internal token with carriage return", {{"INTERNAL_API_TOKEN", "\r" + kToken32}}, kAdmin},
      {"internal token 32 bytes", {{"INTERNAL_API_TOKEN", kToken32}}, ""},
      {"internal token checked before dashboard",
       {{"INTERNAL_API_TOKEN", kToken31}, {"DASHBOARD_TOKEN", "x"}},
       kAdmin},

      {"dashboard token with line feed", {{"DASHBOARD_TOKEN", kToken32 + "\nmore"}}, kDashboard},
      {"dashboard token 31 bytes", {{"DASHBOARD_TOKEN", kToken31}}, kDashboard},
      {"dashboard token 32 bytes", {{"DASHBOARD_TOKEN", kToken32}}, ""},

      {"health url with user",
       {{"KAVEL_HEALTH_URL", "http://user:pw@kavel.test/healthz"}},
       kHealth},
      {"health url ftp", {{"KAVEL_HEALTH_URL", "ftp://kavel.test/healthz"}}, kHealth},
      {"health url without scheme", {{"KAVEL_HEALTH_URL", "kavel.test/healthz"}}, kHealth},
      {"health url without host", {{"KAVEL_HEALTH_URL", "http:///healthz"}}, kHealth},
      {"health url with query",
       {{"KAVEL_HEALTH_URL", "http://kavel.test/healthz?deep=1"}},
       kHealth},
      {"health url with empty query",
       {{"KAVEL_HEALTH_URL", "http://kavel.test/healthz?"}},
       kHealth},
      {"health url with fragment",
       {{"KAVEL_HEALTH_URL", "http://kavel.test/healthz#top"}},
       kHealth},
      {"health url with empty fragment", {{"KAVEL_HEALTH_URL", "http://kavel.test/#"}}, kHealth},
      {"health url bad escape", {{"KAVEL_HEALTH_URL", "http://kavel.test/%zz"}}, kHealth},
      {"health url http with port and path",
       {{"KAVEL_HEALTH_URL", "http://kavel.test:8080/api/v1/health"}},
       ""},
      {"health url upper-case scheme", {{"KAVEL_HEALTH_URL", "HTTPS://kavel.test"}}, ""},
      {"health url any path form", {{"KAVEL_HEALTH_URL", "http://kavel.test/a%2Fb/../c"}}, ""},

      {"voice flag yes", {{"VOICE_ENABLED", "yes"}}, kVoiceFlag},
      {"voice flag 1", With(voice, {{"VOICE_ENABLED", "1"}}), ""},
      {"voice flag T", With(voice, {{"VOICE_ENABLED", "T"}}), ""},

      {"voice on and every voice value blank", blank_voice, "invalid or missing KAVEL_BASE_URL"},
      {"voice on and every voice value unset",
       {{"VOICE_ENABLED", "true"}},
       "invalid or missing KAVEL_BASE_URL"},
      {"service token only white space", With(voice, {{"KAVEL_SERVICE_TOKEN", " \t "}}),
       "invalid or missing KAVEL_SERVICE_TOKEN"},
      {"secret only no-break spaces", With(voice, {{"XIAODU_APP_SECRET", "\xC2\xA0\xE3\x80\x80"}}),
       "invalid or missing XIAODU_APP_SECRET"},
      {"first bad variable in table order is named",
       With(voice, {{"TCL_APP_ID", ""}, {"XIAODU_BOT_ID", ""}}),
       "invalid or missing XIAODU_BOT_ID"},
      {"line feed inside a value", With(voice, {{"TCL_APP_ID", "tcl\nid"}}),
       "invalid or missing TCL_APP_ID"},
      {"carriage return inside a value", With(voice, {{"TCL_APP_SECRET", "tcl-secret\r"}}),
       "invalid or missing TCL_APP_SECRET"},
      {"NUL inside a value", With(voice, {{"TMALL_CALLBACK_APP_KEY", std::string("ke\0y", 4)}}),
       "invalid or missing TMALL_CALLBACK_APP_KEY"},
      {"value over 16384 bytes",
       With(voice, {{"TMALL_ACCESS_KEY_SECRET", std::string(16385, 's')}}),
       "invalid or missing TMALL_ACCESS_KEY_SECRET"},
      {"value of 16384 bytes", With(voice, {{"TMALL_ACCESS_KEY_SECRET", std::string(16384, 's')}}),
       ""},
      {"value with surrounding white space", With(voice, {{"TMALL_CALLBACK_APP_NAME", " name "}}),
       ""},

      {"source over 64 bytes", With(voice, {{"KAVEL_APP_SOURCE", std::string(65, 'a')}}),
       kIdentity},
      {"bot id over 512 bytes", With(voice, {{"XIAODU_BOT_ID", std::string(513, 'b')}}), kIdentity},
      {"source 64 and bot id 512 bytes",
       With(voice,
            {{"KAVEL_APP_SOURCE", std::string(64, 'a')}, {"XIAODU_BOT_ID", std::string(512, 'b')}}),
       ""},
      {"missing value reported before identity length",
       With(voice, {{"KAVEL_APP_SOURCE", std::string(65, 'a')}, {"TMALL_CALLBACK_APP_KEY", ""}}),
       "invalid or missing TMALL_CALLBACK_APP_KEY"},

      {"base url with user", With(voice, {{"KAVEL_BASE_URL", "https://user@kavel.test"}}), kBase},
      {"base url ftp", With(voice, {{"KAVEL_BASE_URL", "ftp://kavel.test"}}), kBase},
      {"base url without host", With(voice, {{"KAVEL_BASE_URL", "https:///"}}), kBase},
      {"base url with query", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test?x=1"}}), kBase},
      {"base url with empty query", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test?"}}),
       kBase},
      {"base url with empty fragment", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test#"}}),
       kBase},
      {"base url dot-dot path", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test/a/../"}}),
       kBase},
      {"base url dot-dot inside a name",
       With(voice, {{"KAVEL_BASE_URL", "https://kavel.test/a..b"}}), kBase},
      {"base url escaped slash", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test/%2F"}}),
       kBase},
      {"base url needless escape", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test/%61pi"}}),
       kBase},
      {"base url bad escape", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test/%"}}), kBase},
      {"base url with path", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test/api"}}), kOrigin},
      {"base url with two slashes", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test//"}}),
       kOrigin},
      {"base url with slash", With(voice, {{"KAVEL_BASE_URL", "https://kavel.test/"}}), ""},
      {"base url http with port", With(voice, {{"KAVEL_BASE_URL", "http://10.0.0.5:8443"}}), ""},

      {"voice on without internal token", With(voice, {{"INTERNAL_API_TOKEN", ""}}), kVoiceToken},

      {"management flag on", {{"VOICE_MANAGEMENT_ENABLED", "on"}}, kManagementFlag},
      {"management flag checked after voice",
       With(voice, {{"VOICE_MANAGEMENT_ENABLED", "on"}, {"INTERNAL_API_TOKEN", ""}}), kVoiceToken},
      {"management origin of three slashes",
       With(voice, {{"VOICE_MANAGEMENT_KAVEL_URL", "https://hotel.test///"}}), ""},
      {"management origin with path",
       With(voice, {{"VOICE_MANAGEMENT_KAVEL_URL", "https://hotel.test/x"}}), kManagement},
      {"management origin empty", With(voice, {{"VOICE_MANAGEMENT_KAVEL_URL", ""}}), kManagement},
      {"management origin with user",
       With(voice, {{"VOICE_MANAGEMENT_KAVEL_URL", "https://u@hotel.test"}}), kManagement},
      {"management origin with empty query",
       With(voice, {{"VOICE_MANAGEMENT_KAVEL_URL", "https://hotel.test/?"}}), kManagement},
      {"management origin escaped slash",
       With(voice, {{"VOICE_MANAGEMENT_KAVEL_URL", "https://hotel.test/%2F"}}), kManagement},
      {"management origin gopher",
       With(voice, {{"VOICE_MANAGEMENT_KAVEL_URL", "gopher://hotel.test"}}), kManagement},
      {"management on without internal token, voice off",
       {{"VOICE_MANAGEMENT_ENABLED", "true"}, {"VOICE_MANAGEMENT_KAVEL_URL", "https://hotel.test"}},
       kManagement},
      {"management on with internal token, voice off",
       {{"VOICE_MANAGEMENT_ENABLED", "true"},
        {"VOICE_MANAGEMENT_KAVEL_URL", "http://hotel.test:8080"},
        {"INTERNAL_API_TOKEN", kToken32}},
       ""},

      {"voice values unchecked when voice is off",
       With(blank_voice, {{"VOICE_ENABLED", "false"},
                          {"KAVEL_BASE_URL", "not a url\n"},
                          {"KAVEL_APP_SOURCE", std::string(100, 'a')},
                          {"INTERNAL_API_TOKEN", ""},
                          {"VOICE_MANAGEMENT_ENABLED", "false"}}),
       ""},
      {"management origin unchecked when management is off",
       {{"VOICE_MANAGEMENT_ENABLED", "0"}, {"VOICE_MANAGEMENT_KAVEL_URL", "::not a url"}},
       ""},

      {"xiaodu origin over http",
       {{"XIAODU_API_ORIGIN", "http://xiaodu.test"}},
       "invalid XIAODU_API_ORIGIN"},
      {"xiaodu origin with path",
       {{"XIAODU_API_ORIGIN", "https://xiaodu.test/v1"}},
       "invalid XIAODU_API_ORIGIN"},
      {"tmall endpoint with user",
       {{"TMALL_API_ENDPOINT", "https://key@tmall.test"}},
       "invalid TMALL_API_ENDPOINT"},
      {"tmall endpoint with fragment",
       {{"TMALL_API_ENDPOINT", "https://tmall.test/#x"}},
       "invalid TMALL_API_ENDPOINT"},
      {"tcl origin with query",
       {{"TCL_API_ORIGIN", "https://tcl.test?region=cn"}},
       "invalid TCL_API_ORIGIN"},
      {"tcl origin without host", {{"TCL_API_ORIGIN", "https://"}}, "invalid TCL_API_ORIGIN"},
      {"provider origins checked after management",
       With(voice, {{"VOICE_MANAGEMENT_KAVEL_URL", "https://hotel.test/x"},
                    {"XIAODU_API_ORIGIN", "http://x"}}),
       kManagement},
      {"provider origins checked in order",
       {{"TCL_API_ORIGIN", "http://tcl.test"}, {"TMALL_API_ENDPOINT", "http://tmall.test"}},
       "invalid TMALL_API_ENDPOINT"},
      {"provider origins of loopback fakes",
       {{"XIAODU_API_ORIGIN", "https://127.0.0.1:8443/"},
        {"TMALL_API_ENDPOINT", "https://[::1]:9443"},
        {"TCL_API_ORIGIN", "HTTPS://localhost:7443"}},
       ""},
      {"redis url checked after provider origins",
       {{"TCL_API_ORIGIN", "http://tcl.test"}, {"IDEMPOTENCY_REDIS_URL", "redis://h/0"}},
       "invalid TCL_API_ORIGIN"},
      {"redis url checked with voice off",
       {{"IDEMPOTENCY_REDIS_URL", "redis://app:hunter2-secret@redis.test/0"}},
       "invalid IDEMPOTENCY_REDIS_URL"},
      {"redis url with voice on", With(voice, {{"IDEMPOTENCY_REDIS_URL", "redis://r:6379/0"}}), ""},
      {"record bounds checked after the redis url",
       {{"IDEMPOTENCY_REDIS_URL", "x"}, {"VOICE_ACTION_MAX_RECORDS", "0"}},
       "invalid IDEMPOTENCY_REDIS_URL"},
      {"action records of zero",
       {{"VOICE_ACTION_MAX_RECORDS", "0"}},
       "VOICE_ACTION_MAX_RECORDS must be a whole number from 1 to 1000000"},
      {"action records past the limit",
       {{"VOICE_ACTION_MAX_RECORDS", "1000001"}},
       "VOICE_ACTION_MAX_RECORDS must be a whole number from 1 to 1000000"},
      {"action records signed",
       {{"VOICE_ACTION_MAX_RECORDS", "+5"}},
       "VOICE_ACTION_MAX_RECORDS must be a whole number from 1 to 1000000"},
      {"action records with a space",
       {{"VOICE_ACTION_MAX_RECORDS", " 5"}},
       "VOICE_ACTION_MAX_RECORDS must be a whole number from 1 to 1000000"},
      {"hotel share over the bound",
       {{"VOICE_ACTION_MAX_RECORDS", "10"}, {"VOICE_ACTION_HOTEL_SHARE", "11"}},
       "VOICE_ACTION_HOTEL_SHARE must be a whole number from 1 to VOICE_ACTION_MAX_RECORDS"},
      {"hotel share the whole bound",
       {{"VOICE_ACTION_MAX_RECORDS", "10"}, {"VOICE_ACTION_HOTEL_SHARE", "10"}},
       ""},
      {"hotel share over the default bound",
       {{"VOICE_ACTION_HOTEL_SHARE", "2049"}},
       "VOICE_ACTION_HOTEL_SHARE must be a whole number from 1 to VOICE_ACTION_MAX_RECORDS"},
      {"action retention too short",
       {{"VOICE_ACTION_RETENTION", "999ms"}},
       "VOICE_ACTION_RETENTION must be a duration from 1s to 24h"},
      {"action retention too long",
       {{"VOICE_ACTION_RETENTION", "24h1s"}},
       "VOICE_ACTION_RETENTION must be a duration from 1s to 24h"},
      {"action retention of a day", {{"VOICE_ACTION_RETENTION", "24h"}}, ""},
      {"management records of zero",
       {{"VOICE_MANAGEMENT_MAX_RECORDS", "0"}},
       "VOICE_MANAGEMENT_MAX_RECORDS must be a whole number from 1 to 1000000"},
      {"user share over the bound",
       {{"VOICE_MANAGEMENT_MAX_RECORDS", "1"}, {"VOICE_MANAGEMENT_USER_SHARE", "2"}},
       "VOICE_MANAGEMENT_USER_SHARE must be a whole number from 1 to VOICE_MANAGEMENT_MAX_RECORDS"},
      {"management retention not a duration",
       {{"VOICE_MANAGEMENT_RETENTION", "30"}},
       "VOICE_MANAGEMENT_RETENTION must be a duration from 1s to 24h"},
      {"action bounds checked before management ones",
       {{"VOICE_MANAGEMENT_MAX_RECORDS", "0"}, {"VOICE_ACTION_RETENTION", "0s"}},
       "VOICE_ACTION_RETENTION must be a duration from 1s to 24h"},
      {"aligenie skew checked after redis url",
       {{"IDEMPOTENCY_REDIS_URL", "redis://h/0"}, {"ALIGENIE_MAX_CLOCK_SKEW", "x"}},
       "invalid IDEMPOTENCY_REDIS_URL"},
      {"aligenie skew without unit",
       {{"ALIGENIE_MAX_CLOCK_SKEW", "300"}},
       "ALIGENIE_MAX_CLOCK_SKEW must be a duration of zero or more"},
      {"aligenie skew negative",
       {{"ALIGENIE_MAX_CLOCK_SKEW", "-1s"}},
       "ALIGENIE_MAX_CLOCK_SKEW must be a duration of zero or more"},
      {"aligenie skew off", {{"ALIGENIE_MAX_CLOCK_SKEW", "0"}}, ""},
      {"access log checked after redis url",
       {{"IDEMPOTENCY_REDIS_URL", "mysql://h"}, {"ACCESS_LOG", "loud"}},
       "invalid IDEMPOTENCY_REDIS_URL"},
      {"access log word unknown", {{"ACCESS_LOG", "yes"}}, "invalid ACCESS_LOG"},
      {"readiness interval 0s", {{"READINESS_INTERVAL", "0s"}}, kReadiness},
      {"readiness interval under a second", {{"READINESS_INTERVAL", "999ms"}}, kReadiness},
      {"readiness interval over an hour", {{"READINESS_INTERVAL", "61m"}}, kReadiness},
      {"readiness interval without unit", {{"READINESS_INTERVAL", "5"}}, kReadiness},
      {"readiness interval 1s", {{"READINESS_INTERVAL", "1s"}}, ""},
      {"readiness interval 1h", {{"READINESS_INTERVAL", "1h"}}, ""},
      {"dashboard token same as the internal one",
       {{"INTERNAL_API_TOKEN", kToken32}, {"DASHBOARD_TOKEN", kToken32}},
       "DASHBOARD_TOKEN must differ from INTERNAL_API_TOKEN"},
      {"dashboard token alone", {{"DASHBOARD_TOKEN", kToken32}}, ""},
      {"access log with padding", {{"ACCESS_LOG", " on"}}, "invalid ACCESS_LOG"},
      {"no event loop", {{"EVENT_LOOPS", "0"}}, "EVENT_LOOPS must be a whole number from 1 to 256"},
      {"too many event loops",
       {{"EVENT_LOOPS", "257"}},
       "EVENT_LOOPS must be a whole number from 1 to 256"},
      {"event loops not a number",
       {{"EVENT_LOOPS", "four"}},
       "EVENT_LOOPS must be a whole number from 1 to 256"},
      {"handler stack below its floor",
       {{"HANDLER_STACK_KIB", "63"}},
       "HANDLER_STACK_KIB must be a whole number from 64 to 16384"},
      {"handler stack too large",
       {{"HANDLER_STACK_KIB", "16385"}},
       "HANDLER_STACK_KIB must be a whole number from 64 to 16384"},
      {"refusal lines unlimited", {{"ACCESS_LOG_REFUSALS_PER_SECOND", "0"}}, ""},
      {"refusal lines at the bound", {{"ACCESS_LOG_REFUSALS_PER_SECOND", "1000000"}}, ""},
      {"refusal lines over the bound",
       {{"ACCESS_LOG_REFUSALS_PER_SECOND", "1000001"}},
       "ACCESS_LOG_REFUSALS_PER_SECOND must be a whole number from 0 to 1000000"},
      {"refusal lines signed",
       {{"ACCESS_LOG_REFUSALS_PER_SECOND", "+5"}},
       "ACCESS_LOG_REFUSALS_PER_SECOND must be a whole number from 0 to 1000000"},
      {"refusal lines checked after the access log",
       {{"ACCESS_LOG", "loud"}, {"ACCESS_LOG_REFUSALS_PER_SECOND", "x"}},
       "invalid ACCESS_LOG"},
      {"no internal reserve", {{"GATE_INTERNAL_RESERVE", "0"}}, ""},
      {"internal reserve leaves the platforms one slot", {{"GATE_INTERNAL_RESERVE", "31"}}, ""},
      {"internal reserve of every slot",
       {{"GATE_INTERNAL_RESERVE", "32"}},
       "GATE_INTERNAL_RESERVE must be a whole number from 0 to 31"},
      {"internal reserve not a number",
       {{"GATE_INTERNAL_RESERVE", "quarter"}},
       "GATE_INTERNAL_RESERVE must be a whole number from 0 to 31"},
      {"redis sentinels",
       {{"IDEMPOTENCY_REDIS_SENTINELS", "redis://s1:26379,s2:26379/0"},
        {"IDEMPOTENCY_REDIS_MASTER", "kavel"}},
       ""},
      {"redis url and sentinels together",
       {{"IDEMPOTENCY_REDIS_URL", "redis://r:6379/0"},
        {"IDEMPOTENCY_REDIS_SENTINELS", "redis://s1:26379/0"},
        {"IDEMPOTENCY_REDIS_MASTER", "kavel"}},
       "IDEMPOTENCY_REDIS_URL and IDEMPOTENCY_REDIS_SENTINELS are exclusive"},
      {"redis url checked before the sentinels",
       {{"IDEMPOTENCY_REDIS_URL", "redis://r/0"}, {"IDEMPOTENCY_REDIS_SENTINELS", "x"}},
       "invalid IDEMPOTENCY_REDIS_URL"},
      {"redis sentinels malformed",
       {{"IDEMPOTENCY_REDIS_SENTINELS", "redis://:hunter2-secret@s1/0"},
        {"IDEMPOTENCY_REDIS_MASTER", "kavel"}},
       "invalid IDEMPOTENCY_REDIS_SENTINELS"},
      {"redis sentinels without master",
       {{"IDEMPOTENCY_REDIS_SENTINELS", "redis://s1:26379/0"}},
       "invalid or missing IDEMPOTENCY_REDIS_MASTER"},
      {"redis master with a space",
       {{"IDEMPOTENCY_REDIS_SENTINELS", "redis://s1:26379/0"},
        {"IDEMPOTENCY_REDIS_MASTER", "my master"}},
       "invalid or missing IDEMPOTENCY_REDIS_MASTER"},
      {"redis master without sentinels",
       {{"IDEMPOTENCY_REDIS_URL", "redis://r:6379/0"}, {"IDEMPOTENCY_REDIS_MASTER", "kavel"}},
       "IDEMPOTENCY_REDIS_MASTER requires IDEMPOTENCY_REDIS_SENTINELS"},
      {"redis min replicas not a number",
       {{"IDEMPOTENCY_REDIS_URL", "redis://r:6379/0"}, {"IDEMPOTENCY_REDIS_MIN_REPLICAS", "-1"}},
       "invalid IDEMPOTENCY_REDIS_MIN_REPLICAS"},
      {"redis min replicas too many",
       {{"IDEMPOTENCY_REDIS_URL", "redis://r:6379/0"}, {"IDEMPOTENCY_REDIS_MIN_REPLICAS", "17"}},
       "invalid IDEMPOTENCY_REDIS_MIN_REPLICAS"},
      {"redis min replicas without a store",
       {{"IDEMPOTENCY_REDIS_MIN_REPLICAS", "1"}},
       "IDEMPOTENCY_REDIS_MIN_REPLICAS requires a Redis store"},
  };
  // Each secret from a file: refused beside its plain setting (before the file is read, and
  // before every other check), and when the file cannot be read.
  for (const std::string& name : kSecretNames) {
    cases.push_back({name + " twice",
                     {{name, "x"}, {name + "_FILE", "/nonexistent"}, {"HTTP_ADDR", "x"}},
                     name + " and " + name + "_FILE both set"});
    cases.push_back({name + " file missing",
                     {{name + "_FILE", "/nonexistent/" + name}},
                     "cannot read " + name + "_FILE"});
  }
  return cases;
}

TEST(Load, AccessLogSetting) {
  const struct {
    std::string text;
    AccessLog want;
  } rows[] = {{"", AccessLog::kOn},     {"on", AccessLog::kOn},   {"OFF", AccessLog::kOff},
              {"off", AccessLog::kOff}, {"all", AccessLog::kAll}, {"All", AccessLog::kAll}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = Load(LookupIn({{"ACCESS_LOG", row.text}}));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Access, row.want);
  }
}

TEST(Load, FloodSettings) {
  auto defaults = Load(LookupIn({}));
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Message();
  EXPECT_EQ(defaults->AccessRefusalsPerSecond, 100u);
  EXPECT_EQ(defaults->GateInternalReserve, 8u);
  auto set =
      Load(LookupIn({{"ACCESS_LOG_REFUSALS_PER_SECOND", "0"}, {"GATE_INTERNAL_RESERVE", "031"}}));
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->AccessRefusalsPerSecond, 0u);
  EXPECT_EQ(set->GateInternalReserve, 31u);
}

TEST(Load, ChecksInOrderWithExactMessages) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto got = Load(LookupIn(c.env));
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// The provider clients are built on these settings: whatever Load accepts must be an
// origin their constructors accept, which the same table checks on their side.
TEST(Load, ProviderOriginsFollowTheSharedOriginTable) {
  for (const auto& c : testsupport::providerfakes::OriginCases()) {
    for (const std::string name : {"XIAODU_API_ORIGIN", "TMALL_API_ENDPOINT", "TCL_API_ORIGIN"}) {
      SCOPED_TRACE(name + "=" + c.text);
      if (c.text.empty()) continue;  // empty means the default
      auto got = Load(LookupIn({{name, c.text}}));
      if (c.origin) {
        EXPECT_TRUE(got.has_value()) << got.error().Message();
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), "invalid " + name);
      }
    }
  }
}

TEST(ListenAddress, WritesThePortLoadReadInPlainDecimal) {
  struct Case {
    std::string addr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {":8080", ":8080"},
      {":+8080", ":8080"},
      {"127.0.0.1:028193", "127.0.0.1:28193"},
      {"[::1]:+00443", "[::1]:443"},
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80"},
      {"localhost:0009000", "localhost:9000"},
      {"nope", "nope"},
      {":0", ":0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ListenAddress(c.addr), c.want);
  }
}

// Several of the values are credentials: a message may name a variable, never show a value.
TEST(Load, MessagesNeverEchoValues) {
  for (const Case& c : Cases()) {
    if (c.want.empty()) continue;
    SCOPED_TRACE(c.name);
    auto got = Load(LookupIn(c.env));
    ASSERT_FALSE(got.has_value());
    for (const auto& [name, value] : c.env) {
      if (value.size() < 3) continue;  // too short to tell an echo from a word
      EXPECT_THAT(got.error().Message(), testing::Not(testing::HasSubstr(value))) << name;
    }
  }
}

TEST(Load, EmptyEnvironmentGivesDefaults) {
  auto got = Load(LookupIn({}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Config& cfg = *got;
  EXPECT_EQ(cfg.HTTPAddr, ":8080");
  EXPECT_EQ(cfg.LogLevel, "info");
  EXPECT_EQ(cfg.LogThreshold, 0);
  EXPECT_EQ(cfg.ShutdownTimeout, 15s);
  EXPECT_EQ(cfg.EventLoops,
            static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 64U)));
  EXPECT_EQ(cfg.HandlerStackBytes, 256U * 1024);
  EXPECT_EQ(cfg.AdminToken, "");
  EXPECT_EQ(cfg.DashboardToken, "");
  EXPECT_EQ(cfg.KAVELHealthURL, "");
  EXPECT_FALSE(cfg.Voice.Enabled);
  EXPECT_EQ(cfg.Voice.KAVELBaseURL, "");
  EXPECT_FALSE(cfg.VoiceManagement.Enabled);
  EXPECT_EQ(cfg.VoiceManagement.KAVELOrigin, "");
  EXPECT_EQ(cfg.Providers.XiaoduOrigin, "https://dueros.baidu.com");
  EXPECT_EQ(cfg.Providers.TmallEndpoint, "https://openapi.aligenie.com");
  EXPECT_EQ(cfg.Providers.TCLOrigin, "https://tcl-api-origin.invalid");
  EXPECT_EQ(cfg.Voice.AliGenieMaxClockSkew, 5min);
}

TEST(Load, AliGenieClockSkew) {
  auto got = Load(LookupIn({{"ALIGENIE_MAX_CLOCK_SKEW", "1m30s"}}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Voice.AliGenieMaxClockSkew, 90s);
  got = Load(LookupIn({{"ALIGENIE_MAX_CLOCK_SKEW", "0"}}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Voice.AliGenieMaxClockSkew.count(), 0);
}

TEST(Load, StoresValuesExactlyAsRead) {
  const Env env = With(VoiceEnv(), {
                                       {"HTTP_ADDR", "[::1]:9000"},
                                       {"LOG_LEVEL", "Warn+1"},
                                       {"SHUTDOWN_TIMEOUT", "1m30s"},
                                       {"DASHBOARD_TOKEN", " dashboard-token-0123456789abcdef "},
                                       {"KAVEL_HEALTH_URL", "http://kavel.test:8080/health/"},
                                       {"KAVEL_BASE_URL", "https://kavel.test/"},
                                       {"XIAODU_APP_ID", "  padded id\t"},
                                       {"VOICE_MANAGEMENT_KAVEL_URL", "https://hotel.test//"},
                                       {"TCL_API_ORIGIN", "https://tcl.test/"},
                                   });
  auto got = Load(LookupIn(env));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Config& cfg = *got;
  EXPECT_EQ(cfg.HTTPAddr, "[::1]:9000");
  EXPECT_EQ(cfg.LogLevel, "Warn+1");
  EXPECT_EQ(cfg.LogThreshold, 5);
  EXPECT_EQ(cfg.ShutdownTimeout, 90s);
  EXPECT_EQ(cfg.AdminToken, env.at("INTERNAL_API_TOKEN"));
  EXPECT_EQ(cfg.DashboardToken, " dashboard-token-0123456789abcdef ");
  EXPECT_EQ(cfg.KAVELHealthURL, "http://kavel.test:8080/health/");
  EXPECT_TRUE(cfg.Voice.Enabled);
  EXPECT_EQ(cfg.Voice.KAVELBaseURL, "https://kavel.test/");
  EXPECT_EQ(cfg.Voice.KAVELToken, "service-token-value");
  EXPECT_EQ(cfg.Voice.KAVELSource, "kavel-api");
  EXPECT_EQ(cfg.Voice.XiaoduID, "  padded id\t");
  EXPECT_EQ(cfg.Voice.XiaoduSecret, "xiaodu-client-secret");
  EXPECT_EQ(cfg.Voice.XiaoduBotID, "xiaodu-bot-id");
  EXPECT_EQ(cfg.Voice.TCLID, "tcl-client-id");
  EXPECT_EQ(cfg.Voice.TCLSecret, "tcl-client-secret");
  EXPECT_EQ(cfg.Voice.TmallID, "tmall-access-key-id");
  EXPECT_EQ(cfg.Voice.TmallSecret, "tmall-access-key-secret");
  EXPECT_EQ(cfg.Voice.TmallAppName, "tmall-app-name");
  EXPECT_EQ(cfg.Voice.TmallAppKey, "tmall-app-key");
  EXPECT_TRUE(cfg.VoiceManagement.Enabled);
  EXPECT_EQ(cfg.VoiceManagement.KAVELOrigin, "https://hotel.test//");
  EXPECT_EQ(cfg.Providers.TCLOrigin, "https://tcl.test/");
  EXPECT_EQ(cfg.Providers.XiaoduOrigin, "https://dueros.baidu.com");
}

// The provider clients of voice management need the credentials even when voice is off.
TEST(Load, KeepsVoiceValuesWhenVoiceIsOff) {
  const Env env = With(VoiceEnv(), {{"VOICE_ENABLED", "false"}, {"KAVEL_BASE_URL", "%%"}});
  auto got = Load(LookupIn(env));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->Voice.Enabled);
  EXPECT_EQ(got->Voice.KAVELBaseURL, "%%");
  EXPECT_EQ(got->Voice.TmallSecret, "tmall-access-key-secret");
}

TEST(Load, RecordBoundsDefaultToTheEndpointsLimitsAndShareHalf) {
  auto defaults = Load(LookupIn({}));
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Message();
  EXPECT_EQ(defaults->VoiceActionRecords.MaxRecords, 2048u);
  EXPECT_EQ(defaults->VoiceActionRecords.TenantShare, 1024u);
  EXPECT_EQ(defaults->VoiceActionRecords.Retention, std::chrono::minutes(5));
  EXPECT_EQ(defaults->VoiceManagementRecords.MaxRecords, 128u);
  EXPECT_EQ(defaults->VoiceManagementRecords.TenantShare, 64u);
  EXPECT_EQ(defaults->VoiceManagementRecords.Retention, std::chrono::minutes(30));
  // The share follows a bound that is set; a bound of one is all one tenant's.
  auto set = Load(LookupIn({{"VOICE_ACTION_MAX_RECORDS", "9"},
                            {"VOICE_MANAGEMENT_MAX_RECORDS", "1"},
                            {"VOICE_MANAGEMENT_RETENTION", "1.5s"}}));
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->VoiceActionRecords.TenantShare, 4u);
  EXPECT_EQ(set->VoiceManagementRecords.TenantShare, 1u);
  EXPECT_EQ(set->VoiceManagementRecords.Retention, std::chrono::milliseconds(1500));
}

TEST(Load, IdempotencyRedisURL) {
  struct Row {
    std::string text;
    std::optional<RedisURL> want;  // nullopt: refused
  };
  auto url = [](std::string host, std::uint16_t port, std::string user, std::string password,
                int db) {
    return RedisURL{host, port, user, password, db};
  };
  const std::vector<Row> rows = {
      {"redis://127.0.0.1:6379/0", url("127.0.0.1", 6379, "", "", 0)},
      {"redis://:s3cret@redis.internal:6380/2", url("redis.internal", 6380, "", "s3cret", 2)},
      {"redis://app:p%40ss%3Aw0rd%2F%20%E4%B8%AD@[::1]:1/15",
       url("::1", 1, "app", "p@ss:w0rd/ \xE4\xB8\xAD", 15)},
      {"redis://a%3Ab:p@ss@cache_1.test:65535/0", url("cache_1.test", 65535, "a:b", "p@ss", 0)},
      {"REDIS://h:6379/007", url("h", 6379, "", "", 7)},
      {"rediss://h:6379/0", std::nullopt},  // TLS is not offered
      {"http://h:6379/0", std::nullopt},
      {"redis:/h:6379/0", std::nullopt},
      {"redis://h/0", std::nullopt},
      {"redis://h:6379", std::nullopt},
      {"redis://h:6379/", std::nullopt},
      {"redis://:6379/0", std::nullopt},
      {"redis://h:0/0", std::nullopt},
      {"redis://h:65536/0", std::nullopt},
      {"redis://h:+6379/0", std::nullopt},
      {"redis://h:redis/0", std::nullopt},
      {"redis://h:6379/-1", std::nullopt},
      {"redis://h:6379/1/2", std::nullopt},
      {"redis://h:6379/99999999999", std::nullopt},
      {"redis://h:6379/0?timeout=1", std::nullopt},
      {"redis://h:6379/0#x", std::nullopt},
      {"redis://user@h:6379/0", std::nullopt},
      {"redis://user:@h:6379/0", std::nullopt},
      {"redis://:pw%zz@h:6379/0", std::nullopt},
      {"redis://:pw%4@h:6379/0", std::nullopt},
      {"redis://:pw%0A@h:6379/0", std::nullopt},
      {"redis://:p w@h:6379/0", std::nullopt},
      {"redis://[::1:6379/0", std::nullopt},
      {"redis://[not-v6]:6379/0", std::nullopt},
      {"redis://[::1]6379/0", std::nullopt},
      {"redis://::1:6379/0", std::nullopt},
      {"redis://ho st:6379/0", std::nullopt},
      {" redis://h:6379/0", std::nullopt},
      {"redis://h:6379/0 ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = Load(LookupIn({{"IDEMPOTENCY_REDIS_URL", row.text}}));
    if (!row.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "invalid IDEMPOTENCY_REDIS_URL");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->IdempotencyRedis.has_value());
    const RedisURL& have = *got->IdempotencyRedis;
    EXPECT_EQ(have.Host, row.want->Host);
    EXPECT_EQ(have.Port, row.want->Port);
    EXPECT_EQ(have.User, row.want->User);
    EXPECT_EQ(have.Password, row.want->Password);
    EXPECT_EQ(have.DB, row.want->DB);
  }
  auto unset = Load(LookupIn({}));
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->IdempotencyRedis.has_value());
}

TEST(Load, IdempotencyRedisSentinels) {
  struct Row {
    std::string sentinels;
    std::string min_replicas;
    std::vector<RedisAddress> want;  // empty: refused
    std::string user, password;
    int db = 0;
    int replicas = 1;
  };
  const std::vector<Row> rows = {
      {"redis://10.0.0.1:26379/0", "", {{"10.0.0.1", 26379}}},
      {"redis://app:p%40ss@s1:26379,[::1]:26380,s_3.test:1/4",
       "0",
       {{"s1", 26379}, {"::1", 26380}, {"s_3.test", 1}},
       "app",
       "p@ss",
       4,
       0},
      {"redis://:pw@s1:26379/0", "2", {{"s1", 26379}}, "", "pw", 0, 2},
      {"redis://s1:26379,s1:26379/0", "", {}},  // the same Sentinel twice
      {"redis://s1:26379,/0", "", {}},
      {"redis://,s1:26379/0", "", {}},
      {"redis://s1/0", "", {}},
      {"redis://s1:26379", "", {}},
      {"redis://s1:26379/0?x", "", {}},
      {"sentinel://s1:26379/0", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentinels);
    Env env = {{"IDEMPOTENCY_REDIS_SENTINELS", row.sentinels},
               {"IDEMPOTENCY_REDIS_MASTER", "kavel-records"}};
    if (!row.min_replicas.empty()) env["IDEMPOTENCY_REDIS_MIN_REPLICAS"] = row.min_replicas;
    auto got = Load(LookupIn(env));
    if (row.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "invalid IDEMPOTENCY_REDIS_SENTINELS");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->IdempotencyRedis.has_value());
    const RedisURL& have = *got->IdempotencyRedis;
    EXPECT_TRUE(have.Host.empty());
    ASSERT_EQ(have.Sentinels.size(), row.want.size());
    for (std::size_t i = 0; i < row.want.size(); ++i) {
      EXPECT_EQ(have.Sentinels[i].Host, row.want[i].Host);
      EXPECT_EQ(have.Sentinels[i].Port, row.want[i].Port);
    }
    EXPECT_EQ(have.Master, "kavel-records");
    EXPECT_EQ(have.User, row.user);
    EXPECT_EQ(have.Password, row.password);
    EXPECT_EQ(have.DB, row.db);
    EXPECT_EQ(have.MinReplicas, row.replicas);
  }
  // Seventeen Sentinels are more than any deployment runs.
  std::string many = "redis://";
  for (int i = 0; i < 17; ++i) many += (i ? ",s" : "s") + std::to_string(i) + ":26379";
  EXPECT_FALSE(Load(LookupIn({{"IDEMPOTENCY_REDIS_SENTINELS", many + "/0"},
                              {"IDEMPOTENCY_REDIS_MASTER", "m"}}))
                   .has_value());
  // The single server waits for no replica unless told to.
  auto single = Load(LookupIn({{"IDEMPOTENCY_REDIS_URL", "redis://r:6379/0"}}));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->IdempotencyRedis->MinReplicas, 0);
  EXPECT_TRUE(single->IdempotencyRedis->Sentinels.empty());
}

// docs/configuration.md, the operators' reference: its variable table must say what Load does.
struct DocRow {
  std::string name;
  std::optional<std::string> default_value;  // nullopt: "(empty)" or "(none)"
  std::vector<std::string> messages;
};

std::vector<std::string> BacktickSpans(std::string_view cell) {
  std::vector<std::string> spans;
  for (std::size_t open = cell.find('`'); open != std::string_view::npos;
       open = cell.find('`', open)) {
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) break;
    spans.emplace_back(cell.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return spans;
}

// Rows of the form "| `NAME` | default | rule | messages |".
std::vector<DocRow> ReadConfigurationDoc() {
  std::ifstream in(KAVEL_CONFIGURATION_DOC);
  std::vector<DocRow> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string_view> cells;
    std::string_view rest(line);
    rest.remove_prefix(1);
    for (std::size_t bar = rest.find('|'); bar != std::string_view::npos; bar = rest.find('|')) {
      cells.push_back(rest.substr(0, bar));
      rest.remove_prefix(bar + 1);
    }
    if (cells.size() != 4) {
      ADD_FAILURE() << "row without four cells: " << line;
      continue;
    }
    DocRow row;
    row.name = BacktickSpans(cells[0]).at(0);
    auto defaults = BacktickSpans(cells[1]);
    if (!defaults.empty()) row.default_value = defaults.front();
    row.messages = BacktickSpans(cells[3]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every failure Load has: the case table plus each voice variable left blank.
std::set<std::string> ProducibleMessages() {
  std::set<std::string> messages;
  std::vector<Env> envs;
  for (const Case& c : Cases()) envs.push_back(c.env);
  for (const std::string& name : kVoiceNames) envs.push_back(With(VoiceEnv(), {{name, ""}}));
  for (const Env& env : envs) {
    auto got = Load(LookupIn(env));
    if (!got) messages.insert(got.error().Message());
  }
  return messages;
}

// The fields a default can set, as one text to compare.
std::string Defaulted(const Config& c) {
  std::ostringstream out;
  out << c.HTTPAddr << '|' << c.LogLevel << '|' << c.LogThreshold << '|'
      << c.ShutdownTimeout.count() << '|' << c.Voice.Enabled << '|' << c.VoiceManagement.Enabled
      << '|' << c.Providers.XiaoduOrigin << '|' << c.Providers.TmallEndpoint << '|'
      << c.Providers.TCLOrigin << '|' << c.ReadinessInterval.count() << '|'
      << c.AccessRefusalsPerSecond << '|' << c.GateInternalReserve;
  for (const RecordBounds& b : {c.VoiceActionRecords, c.VoiceManagementRecords}) {
    out << '|' << b.MaxRecords << '|' << b.TenantShare << '|' << b.Retention.count();
  }
  return out.str();
}

TEST(ConfigurationDoc, ListsExactlyTheMessagesLoadProduces) {
  const std::vector<DocRow> rows = ReadConfigurationDoc();
  ASSERT_FALSE(rows.empty()) << "no variable rows in " << KAVEL_CONFIGURATION_DOC;
  std::set<std::string> documented;
  for (const DocRow& row : rows) {
    EXPECT_FALSE(row.messages.empty()) << row.name << " documents no message";
    documented.insert(row.messages.begin(), row.messages.end());
  }
  const std::set<std::string> producible = ProducibleMessages();
  for (const std::string& m : documented) {
    EXPECT_TRUE(producible.count(m)) << "documented but never produced: " << m;
  }
  for (const std::string& m : producible) {
    EXPECT_TRUE(documented.count(m)) << "produced but not documented: " << m;
  }
}

TEST(ConfigurationDoc, ListsEveryVariableLoadReads) {
  std::set<std::string> documented;
  for (const DocRow& row : ReadConfigurationDoc()) documented.insert(row.name);
  std::set<std::string> read;
  const Env env = VoiceEnv();  // everything on, so every check runs
  auto got = Load([&](std::string_view name) {
    read.emplace(name);
    return LookupIn(env)(name);
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A secret's NAME_FILE is documented in the row of NAME.
  std::set<std::string> files;
  for (const std::string& name : kSecretNames) files.insert(name + "_FILE");
  for (const std::string& name : files) {
    EXPECT_TRUE(read.erase(name)) << name << " not read";
  }
  EXPECT_EQ(documented, read);
}

TEST(ConfigurationDoc, DefaultsAreTheOnesLoadApplies) {
  const Env base = VoiceEnv();
  for (const DocRow& row : ReadConfigurationDoc()) {
    if (!row.default_value) continue;
    SCOPED_TRACE(row.name + "=" + *row.default_value);
    Env unset = base;
    unset.erase(row.name);
    auto implicit = Load(LookupIn(unset));
    auto spelled = Load(LookupIn(With(base, {{row.name, *row.default_value}})));
    ASSERT_TRUE(implicit.has_value()) << implicit.error().Message();
    ASSERT_TRUE(spelled.has_value()) << spelled.error().Message();
    EXPECT_EQ(Defaulted(*implicit), Defaulted(*spelled));
  }
}

// A secret read from its file is the file's bytes less one final line feed, then checked as if
// set directly.
TEST(SecretFiles, ContentsLessOneFinalLineFeedAreTheValue) {
  const std::string dir = testing::TempDir();
  auto file = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/kavel-config-" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  const std::string admin = "file-internal-token-0123456789abcdef";
  Env env = VoiceEnv();
  env.erase("INTERNAL_API_TOKEN");
  env.erase("KAVEL_SERVICE_TOKEN");
  env["INTERNAL_API_TOKEN_FILE"] = file("admin", admin + "\n");
  env["KAVEL_SERVICE_TOKEN_FILE"] = file("service", "service token without a line feed");
  auto got = Load(LookupIn(env));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->AdminToken, admin);
  EXPECT_EQ(got->Voice.KAVELToken, "service token without a line feed");

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"two final line feeds keep one", kToken32 + "\n\n", kDashboard},
      {"a carriage return stays", kToken32 + "\r\n", kDashboard},
      {"empty is unset", "", ""},
      {"over 64 KiB", std::string(65537, 'k'), "cannot read DASHBOARD_TOKEN_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = Load(LookupIn({{"DASHBOARD_TOKEN_FILE", file("dashboard", c.text)}}));
    EXPECT_EQ(loaded ? "" : loaded.error().Message(), c.want);
    if (loaded) {
      EXPECT_EQ(loaded->DashboardToken, "");
    }
  }
}

// Load() without arguments reads the process environment.
class ProcessEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"SHUTDOWN_TIMEOUT", "HTTP_ADDR", "LOG_LEVEL", "INTERNAL_API_TOKEN", "DASHBOARD_TOKEN",
          "KAVEL_HEALTH_URL", "VOICE_ENABLED", "VOICE_MANAGEMENT_ENABLED", "XIAODU_API_ORIGIN",
          "TMALL_API_ENDPOINT", "TCL_API_ORIGIN"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  void TearDown() override {
    unsetenv("HTTP_ADDR");
    unsetenv("LOG_LEVEL");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ProcessEnvironment, LoadReadsEnvironment) {
  setenv("LOG_LEVEL", "debug", 1);
  auto ok = Load();
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->LogThreshold, -4);

  setenv("HTTP_ADDR", "localhost:http", 1);
  auto bad = Load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid HTTP_ADDR port");
}

}  // namespace
}  // namespace kavel::config
