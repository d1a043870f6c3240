#pragma once

// The service's whole configuration, read once from the environment at start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/redis_url.h"
#include "internal/core/result.h"

namespace kavel::config {

struct VoiceConfig {
  bool Enabled = false;
  std::string KAVELBaseURL;
  std::string KAVELToken;
  std::string KAVELSource;
  std::string XiaoduID;
  std::string XiaoduSecret;
  std::string XiaoduBotID;
  std::string TCLID;
  std::string TCLSecret;
  std::string TmallID;
  std::string TmallSecret;
  std::string TmallAppName;
  std::string TmallAppKey;
  // ALIGENIE_MAX_CLOCK_SKEW: how far a signed AliGenie call's request time may be from our
  // clock, either way; zero turns that check and the request-id binding off.
  std::chrono::nanoseconds AliGenieMaxClockSkew{std::chrono::minutes(5)};
};

struct VoiceManagementConfig {
  bool Enabled = false;
  std::string KAVELOrigin;
};

// Where the provider clients reach each voice platform's open API: https origins, moved
// only for staging platforms and test fakes.
struct ProviderHosts {
  std::string XiaoduOrigin;   // XIAODU_API_ORIGIN
  std::string TmallEndpoint;  // TMALL_API_ENDPOINT
  std::string TCLOrigin;      // TCL_API_ORIGIN
};

inline constexpr std::string_view kDefaultXiaoduOrigin = "https://dueros.baidu.com";
inline constexpr std::string_view kDefaultTmallEndpoint = "https://openapi.aligenie.com";
// No public TCL host is known: a reserved name that never resolves keeps TCL calls failing
// closed until an operator sets one.
inline constexpr std::string_view kDefaultTCLOrigin = "https://tcl-api-origin.invalid";

// How many idempotency records one endpoint keeps and for how long: the bound over all
// tenants, the share of it one tenant (a hotel for actions, a user for management actions)
// may hold, and how long a finished record is replayed.
struct RecordBounds {
  std::size_t MaxRecords = 0;
  std::size_t TenantShare = 0;
  std::chrono::milliseconds Retention{0};
};

inline constexpr std::size_t kDefaultActionRecords = 2048;
inline constexpr std::size_t kDefaultManagementRecords = 128;
// ACCESS_LOG "off", "on" (the default) or "all".
enum class AccessLog { kOff, kOn, kAll };
// GATE_INTERNAL_RESERVE: at most one less than the front's 32 slots, so the platforms' legacy
// routes always keep one.
inline constexpr std::size_t kMaxInternalReserve = 31;
inline constexpr std::size_t kDefaultInternalReserve = 8;
inline constexpr std::size_t kDefaultRefusalLinesPerSecond = 100;
inline constexpr std::size_t kMaxRefusalLinesPerSecond = 1'000'000;

// Text values are kept exactly as read (white space included); defaults replace only
// unset or empty variables.
// One event loop per CPU, at most 64: a loop that a handler keeps busy cannot lend its
// connections to an idle one, and more loops than CPUs only add thread switches.
int DefaultEventLoops();

struct Config {
  std::string HTTPAddr;
  std::string LogLevel;
  std::chrono::nanoseconds ShutdownTimeout{0};
  std::string AdminToken;
  std::string DashboardToken;
  std::string KAVELHealthURL;
  VoiceConfig Voice;
  VoiceManagementConfig VoiceManagement;
  ProviderHosts Providers;
  // IDEMPOTENCY_REDIS_URL or IDEMPOTENCY_REDIS_SENTINELS (with IDEMPOTENCY_REDIS_MASTER and
  // IDEMPOTENCY_REDIS_MIN_REPLICAS): where several instances share their idempotency records;
  // absent (both empty), each instance keeps its own in memory.
  std::optional<RedisURL> IdempotencyRedis;
  // LogLevel as a slog threshold (DEBUG -4, INFO 0, WARN 4, ERROR 8, plus the offset).
  std::int64_t LogThreshold = 0;
  // VOICE_ACTION_MAX_RECORDS, VOICE_ACTION_HOTEL_SHARE, VOICE_ACTION_RETENTION.
  RecordBounds VoiceActionRecords;
  // VOICE_MANAGEMENT_MAX_RECORDS, VOICE_MANAGEMENT_USER_SHARE, VOICE_MANAGEMENT_RETENTION.
  RecordBounds VoiceManagementRecords;

  // ACCESS_LOG: one "request" line per request; successful probe answers only with kAll.
  AccessLog Access = AccessLog::kOn;
  // READINESS_INTERVAL: how often every module's readiness is checked in the background, so
  // the readiness gauges and log lines are current without a prober.
  std::chrono::nanoseconds ReadinessInterval{std::chrono::seconds(5)};

  // EVENT_LOOPS: the HTTP server's event loops, each a thread.
  int EventLoops = DefaultEventLoops();
  // HANDLER_STACK_KIB: the stack of each waiting handler's coroutine (256 KiB unless set).
  std::size_t HandlerStackBytes = 256 * 1024;
  // ACCESS_LOG_REFUSALS_PER_SECOND: access lines of answers from 400 on per second; 0 for all.
  std::size_t AccessRefusalsPerSecond = kDefaultRefusalLinesPerSecond;
  // GATE_INTERNAL_RESERVE: front slots the platforms' legacy routes cannot take.
  std::size_t GateInternalReserve = kDefaultInternalReserve;
};

// Reads one environment variable; unset and empty are the same to Load.
using Lookup = std::function<std::string(std::string_view name)>;

// HTTP_ADDR as the listener binds it: the port Load read ("+8080", "08080") written in
// plain decimal, the host as given. An address Load refuses is returned unchanged.
std::string ListenAddress(std::string_view http_addr);

// Applies defaults and validates every value in a fixed order; the first failure is the
// error, with a message that names the variable and never its value.
core::Result<Config> Load();
core::Result<Config> Load(const Lookup& lookup);

}  // namespace kavel::config
