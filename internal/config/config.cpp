#include "internal/config/config.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/config/parse.h"
#include "internal/core/ascii.h"
#include "internal/core/strings.h"
#include "internal/platform/httpx/url.h"

namespace kavel::config {
namespace {

namespace httpx = platform::httpx;

constexpr std::size_t kMinTokenBytes = 32;
constexpr std::size_t kMaxVoiceValueBytes = 16384;
constexpr std::size_t kMaxSourceBytes = 64;
constexpr std::size_t kMaxBotIDBytes = 512;

core::Error Fail(std::string message) { return core::Error::New(std::move(message)); }

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool ValidOptionalToken(std::string_view token) {
  return token.empty() || (token.size() >= kMinTokenBytes && !HasLineBreak(token));
}

bool ValidVoiceValue(std::string_view value) {
  static constexpr std::string_view kForbidden("\0\r\n", 3);
  return !core::TrimSpace(value).empty() && value.size() <= kMaxVoiceValueBytes &&
         value.find_first_of(kForbidden) == std::string_view::npos;
}

// A URL other services are reached at: http(s), a host, nothing that would change where a
// request goes once a path is appended. Even an empty "?" or "#" counts, since the users
// append paths to the text as read.
std::optional<httpx::URL> ParseWebURL(std::string_view text, bool https_only) {
  auto url = httpx::ParseURL(text);
  if (!url) return std::nullopt;
  const bool scheme_ok = url->Scheme == "https" || (!https_only && url->Scheme == "http");
  if (!scheme_ok || url->Host.empty() || url->HasUser || url->ForceQuery ||
      !url->RawQuery.empty() || url->HasFragmentMark) {
    return std::nullopt;
  }
  return url;
}

bool OnlySlashes(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) { return c == '/'; });
}

// The provider clients read their origins with the same rule, so whatever passes here is
// an origin they can be built on.
bool ValidProviderOrigin(std::string_view text) {
  return httpx::ParseOrigin(text, /*https_only=*/true).has_value();
}

// A Sentinel's name for its primary, written as Sentinels take it on their command line.
bool ValidMasterName(std::string_view name) {
  return !name.empty() && name.size() <= 128 && std::ranges::all_of(name, [](char c) {
    return core::ascii::IsAlnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// Decimal digits only, at most the replicas one primary is run with in practice.
std::optional<int> ParseMinReplicas(std::string_view text) {
  auto n = ParseDigits(text, 16);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

struct VoiceVariable {
  std::string_view name;
  std::string VoiceConfig::*field;
};

// In the order of VoiceConfig, which is the order the checks name the first bad one in.
constexpr std::array<VoiceVariable, 12> kVoiceVariables = {{
    {"KAVEL_BASE_URL", &VoiceConfig::KAVELBaseURL},
    {"KAVEL_SERVICE_TOKEN", &VoiceConfig::KAVELToken},
    {"KAVEL_APP_SOURCE", &VoiceConfig::KAVELSource},
    {"XIAODU_APP_ID", &VoiceConfig::XiaoduID},
    {"XIAODU_APP_SECRET", &VoiceConfig::XiaoduSecret},
    {"XIAODU_BOT_ID", &VoiceConfig::XiaoduBotID},
    {"TCL_APP_ID", &VoiceConfig::TCLID},
    {"TCL_APP_SECRET", &VoiceConfig::TCLSecret},
    {"TMALL_ACCESS_KEY_ID", &VoiceConfig::TmallID},
    {"TMALL_ACCESS_KEY_SECRET", &VoiceConfig::TmallSecret},
    {"TMALL_CALLBACK_APP_NAME", &VoiceConfig::TmallAppName},
    {"TMALL_CALLBACK_APP_KEY", &VoiceConfig::TmallAppKey},
}};

// Credentials: each may instead be read from the file that NAME_FILE names (the convention of
// container secrets), so that its value is in no process environment.
constexpr std::array<std::string_view, 9> kSecretNames = {
    "INTERNAL_API_TOKEN",     "DASHBOARD_TOKEN",       "KAVEL_SERVICE_TOKEN",
    "XIAODU_APP_SECRET",      "TCL_APP_SECRET",        "TMALL_ACCESS_KEY_SECRET",
    "TMALL_CALLBACK_APP_KEY", "IDEMPOTENCY_REDIS_URL", "IDEMPOTENCY_REDIS_SENTINELS",
};

// Past every value a setting takes: a bigger file is not a secret of ours.
constexpr std::size_t kMaxSecretFileBytes = 65'536;

// A secret file's contents without one final line feed (the one an editor or `echo` adds).
std::optional<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxSecretFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSecretFileBytes) return std::nullopt;
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// Record bounds: the defaults are the endpoints' own limits, a share defaults to half the
// bound, and every value stays within what one process can hold.
constexpr std::size_t kMaxRecordBound = 1000000;
constexpr std::chrono::seconds kMinRetention{1};
constexpr std::chrono::hours kMaxRetention{24};

// A whole number in plain decimal digits (no sign, no spaces) from 0 to `max`.
std::optional<std::size_t> ParseWhole(std::string_view text, std::size_t max) {
  if (text.size() > 7) return std::nullopt;
  auto n = ParseDigits(text, max);
  if (!n) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

// The same from 1 to `max`.
std::optional<std::size_t> ParseCount(std::string_view text, std::size_t max) {
  auto n = ParseWhole(text, max);
  if (!n || *n < 1) return std::nullopt;
  return n;
}

struct BoundNames {
  std::string_view max_records;
  std::string_view share;
  std::string_view retention;
  std::size_t default_max;
  std::string_view default_retention;
};

core::Result<RecordBounds> LoadBounds(
    const std::function<std::string(std::string_view, std::string_view)>& get,
    const BoundNames& n) {
  RecordBounds b;
  auto max = ParseCount(get(n.max_records, std::to_string(n.default_max)), kMaxRecordBound);
  if (!max) {
    return Fail(std::string(n.max_records) + " must be a whole number from 1 to " +
                std::to_string(kMaxRecordBound));
  }
  b.MaxRecords = *max;
  auto share = ParseCount(get(n.share, std::to_string(std::max<std::size_t>(1, *max / 2))), *max);
  if (!share) {
    return Fail(std::string(n.share) + " must be a whole number from 1 to " +
                std::string(n.max_records));
  }
  b.TenantShare = *share;
  auto retention = ParseDuration(get(n.retention, n.default_retention));
  if (!retention || *retention < kMinRetention || *retention > kMaxRetention) {
    return Fail(std::string(n.retention) + " must be a duration from 1s to 24h");
  }
  b.Retention = std::chrono::duration_cast<std::chrono::milliseconds>(*retention);
  return b;
}

}  // namespace

int DefaultEventLoops() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 64U));
}

std::string ListenAddress(std::string_view http_addr) {
  auto host_port = SplitHostPort(http_addr);
  if (!host_port) return std::string(http_addr);
  auto port = ParsePort(host_port->port);
  if (!port) return std::string(http_addr);
  const std::string host(host_port->host);
  const bool bracketed = host.find(':') != std::string::npos;
  return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(*port);
}

core::Result<Config> Load() {
  return Load([](std::string_view name) -> std::string {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
  });
}

core::Result<Config> Load(const Lookup& lookup) {
  // Secrets given as files, before every other check; a setting given both ways is refused
  // rather than one of them silently winning.
  std::map<std::string, std::string, std::less<>> from_files;
  for (std::string_view name : kSecretNames) {
    const std::string file_name = std::string(name) + "_FILE";
    const std::string path = lookup(file_name);
    if (path.empty()) continue;
    if (!lookup(name).empty()) return Fail(std::string(name) + " and " + file_name + " both set");
    auto text = ReadSecretFile(path);
    if (!text) return Fail("cannot read " + file_name);
    from_files.emplace(name, std::move(*text));
  }
  auto get = [&](std::string_view name, std::string_view fallback = {}) {
    auto file = from_files.find(name);
    std::string value = file != from_files.end() ? file->second : lookup(name);
    if (value.empty()) value = std::string(fallback);
    return value;
  };
  // The order of the checks is part of the contract: the first failure is the error.
  Config cfg;

  auto shutdown = ParseDuration(get("SHUTDOWN_TIMEOUT", "15s"));
  if (!shutdown || shutdown->count() <= 0) {
    return Fail("SHUTDOWN_TIMEOUT must be a positive duration");
  }
  cfg.ShutdownTimeout = *shutdown;

  cfg.HTTPAddr = get("HTTP_ADDR", ":8080");
  auto host_port = SplitHostPort(cfg.HTTPAddr);
  if (!host_port) return Fail("invalid HTTP_ADDR");
  if (!ParsePort(host_port->port)) return Fail("invalid HTTP_ADDR port");

  cfg.LogLevel = get("LOG_LEVEL", "info");
  auto threshold = ParseLogLevel(cfg.LogLevel);
  if (!threshold) return Fail("invalid LOG_LEVEL");
  cfg.LogThreshold = *threshold;

  cfg.AdminToken = get("INTERNAL_API_TOKEN");
  if (!ValidOptionalToken(cfg.AdminToken)) {
    return Fail("INTERNAL_API_TOKEN must have at least 32 characters and no line breaks");
  }
  cfg.DashboardToken = get("DASHBOARD_TOKEN");
  if (!ValidOptionalToken(cfg.DashboardToken)) return Fail("invalid DASHBOARD_TOKEN");
  // The dashboard's viewers must not hold the token that makes the service act.
  if (!cfg.DashboardToken.empty() && cfg.DashboardToken == cfg.AdminToken) {
    return Fail("DASHBOARD_TOKEN must differ from INTERNAL_API_TOKEN");
  }

  // Any path is fine for a probe.
  cfg.KAVELHealthURL = get("KAVEL_HEALTH_URL");
  if (!cfg.KAVELHealthURL.empty() && !ParseWebURL(cfg.KAVELHealthURL, false)) {
    return Fail("invalid KAVEL_HEALTH_URL");
  }

  auto voice_on = ParseBool(get("VOICE_ENABLED", "false"));
  if (!voice_on) return Fail("invalid VOICE_ENABLED");
  cfg.Voice.Enabled = *voice_on;
  for (const VoiceVariable& v : kVoiceVariables) cfg.Voice.*v.field = get(v.name);

  if (cfg.Voice.Enabled) {
    for (const VoiceVariable& v : kVoiceVariables) {
      if (!ValidVoiceValue(cfg.Voice.*v.field)) {
        return Fail("invalid or missing " + std::string(v.name));
      }
    }
    if (cfg.Voice.KAVELSource.size() > kMaxSourceBytes ||
        cfg.Voice.XiaoduBotID.size() > kMaxBotIDBytes) {
      return Fail("invalid voice identity length");
    }
    auto base = ParseWebURL(cfg.Voice.KAVELBaseURL, false);
    if (!base || !base->RawPath.empty() || base->Path.find("..") != std::string::npos) {
      return Fail("invalid KAVEL_BASE_URL");
    }
    if (!base->Path.empty() && base->Path != "/") {
      return Fail("KAVEL_BASE_URL must be an origin");
    }
    if (cfg.AdminToken.size() < kMinTokenBytes) {
      return Fail("INTERNAL_API_TOKEN required for voice");
    }
  }

  auto management_on = ParseBool(get("VOICE_MANAGEMENT_ENABLED", "false"));
  if (!management_on) return Fail("invalid VOICE_MANAGEMENT_ENABLED");
  cfg.VoiceManagement.Enabled = *management_on;
  cfg.VoiceManagement.KAVELOrigin = get("VOICE_MANAGEMENT_KAVEL_URL");

  if (cfg.VoiceManagement.Enabled) {
    auto origin = ParseWebURL(cfg.VoiceManagement.KAVELOrigin, false);
    if (!origin || !origin->RawPath.empty() || !OnlySlashes(origin->Path) ||
        cfg.AdminToken.size() < kMinTokenBytes) {
      return Fail("invalid voice management origin or internal token");
    }
  }

  // Provider hosts, after all of the above.
  cfg.Providers.XiaoduOrigin = get("XIAODU_API_ORIGIN", kDefaultXiaoduOrigin);
  if (!ValidProviderOrigin(cfg.Providers.XiaoduOrigin)) return Fail("invalid XIAODU_API_ORIGIN");
  cfg.Providers.TmallEndpoint = get("TMALL_API_ENDPOINT", kDefaultTmallEndpoint);
  if (!ValidProviderOrigin(cfg.Providers.TmallEndpoint)) {
    return Fail("invalid TMALL_API_ENDPOINT");
  }
  cfg.Providers.TCLOrigin = get("TCL_API_ORIGIN", kDefaultTCLOrigin);
  if (!ValidProviderOrigin(cfg.Providers.TCLOrigin)) return Fail("invalid TCL_API_ORIGIN");

  if (const std::string redis = get("IDEMPOTENCY_REDIS_URL"); !redis.empty()) {
    cfg.IdempotencyRedis = ParseRedisURL(redis);
    if (!cfg.IdempotencyRedis) return Fail("invalid IDEMPOTENCY_REDIS_URL");
  }

  // The Sentinel form of the shared store, after the single server.
  const std::string sentinels = get("IDEMPOTENCY_REDIS_SENTINELS");
  const std::string master = get("IDEMPOTENCY_REDIS_MASTER");
  const std::string min_replicas = get("IDEMPOTENCY_REDIS_MIN_REPLICAS");
  if (!sentinels.empty()) {
    if (cfg.IdempotencyRedis) {
      return Fail("IDEMPOTENCY_REDIS_URL and IDEMPOTENCY_REDIS_SENTINELS are exclusive");
    }
    cfg.IdempotencyRedis = ParseRedisSentinels(sentinels);
    if (!cfg.IdempotencyRedis) return Fail("invalid IDEMPOTENCY_REDIS_SENTINELS");
    if (!ValidMasterName(master)) return Fail("invalid or missing IDEMPOTENCY_REDIS_MASTER");
    cfg.IdempotencyRedis->Master = master;
    cfg.IdempotencyRedis->MinReplicas = 1;
  } else if (!master.empty()) {
    return Fail("IDEMPOTENCY_REDIS_MASTER requires IDEMPOTENCY_REDIS_SENTINELS");
  }
  if (!min_replicas.empty()) {
    auto n = ParseMinReplicas(min_replicas);
    if (!n) return Fail("invalid IDEMPOTENCY_REDIS_MIN_REPLICAS");
    if (!cfg.IdempotencyRedis) {
      return Fail("IDEMPOTENCY_REDIS_MIN_REPLICAS requires a Redis store");
    }
    cfg.IdempotencyRedis->MinReplicas = *n;
  }

  // Idempotency record bounds, after all of the above.
  auto action_records = LoadBounds(get, {.max_records = "VOICE_ACTION_MAX_RECORDS",
                                         .share = "VOICE_ACTION_HOTEL_SHARE",
                                         .retention = "VOICE_ACTION_RETENTION",
                                         .default_max = kDefaultActionRecords,
                                         .default_retention = "5m"});
  if (!action_records) return action_records.error();
  cfg.VoiceActionRecords = *action_records;
  auto management_records = LoadBounds(get, {.max_records = "VOICE_MANAGEMENT_MAX_RECORDS",
                                             .share = "VOICE_MANAGEMENT_USER_SHARE",
                                             .retention = "VOICE_MANAGEMENT_RETENTION",
                                             .default_max = kDefaultManagementRecords,
                                             .default_retention = "30m"});
  if (!management_records) return management_records.error();
  cfg.VoiceManagementRecords = *management_records;

  auto skew = ParseDuration(get("ALIGENIE_MAX_CLOCK_SKEW", "5m"));
  if (!skew || skew->count() < 0) {
    return Fail("ALIGENIE_MAX_CLOCK_SKEW must be a duration of zero or more");
  }
  cfg.Voice.AliGenieMaxClockSkew = *skew;
  const std::string access = core::ascii::ToLower(get("ACCESS_LOG", "on"));
  if (access == "off") {
    cfg.Access = AccessLog::kOff;
  } else if (access == "all") {
    cfg.Access = AccessLog::kAll;
  } else if (access != "on") {
    return Fail("invalid ACCESS_LOG");
  }
  auto readiness = ParseDuration(get("READINESS_INTERVAL", "5s"));
  if (!readiness || *readiness < std::chrono::seconds(1) || *readiness > std::chrono::hours(1)) {
    return Fail("READINESS_INTERVAL must be a duration from 1s to 1h");
  }
  cfg.ReadinessInterval = *readiness;

  auto loops = ParseCount(get("EVENT_LOOPS", std::to_string(DefaultEventLoops())), 256);
  if (!loops) return Fail("EVENT_LOOPS must be a whole number from 1 to 256");
  cfg.EventLoops = static_cast<int>(*loops);

  auto stack_kib = ParseCount(get("HANDLER_STACK_KIB", "256"), 16384);
  if (!stack_kib || *stack_kib < 64) {
    return Fail("HANDLER_STACK_KIB must be a whole number from 64 to 16384");
  }
  cfg.HandlerStackBytes = *stack_kib * 1024;

  auto refusal_lines = ParseWhole(
      get("ACCESS_LOG_REFUSALS_PER_SECOND", std::to_string(kDefaultRefusalLinesPerSecond)),
      kMaxRefusalLinesPerSecond);
  if (!refusal_lines) {
    return Fail("ACCESS_LOG_REFUSALS_PER_SECOND must be a whole number from 0 to 1000000");
  }
  cfg.AccessRefusalsPerSecond = *refusal_lines;
  auto reserve = ParseWhole(get("GATE_INTERNAL_RESERVE", std::to_string(kDefaultInternalReserve)),
                            kMaxInternalReserve);
  if (!reserve) return Fail("GATE_INTERNAL_RESERVE must be a whole number from 0 to 31");
  cfg.GateInternalReserve = *reserve;

  return cfg;
}

}  // namespace kavel::config
