#pragma once

// The process logger: one JSON object per line, shaped like Go's log/slog JSON handler,
//   {"time":"2024-05-01T10:00:00.123+08:00","level":"INFO","msg":"api listening","address":":8080"}
// with a level threshold and no source locations.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "internal/core/error.h"

namespace kavel::platform::logx {

// slog's level numbers; anything in between is valid and prints as, e.g., "INFO+2".
using Level = std::int64_t;
inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest of those below with its offset.
std::string LevelString(Level level);

// One attribute of a record: a key and a string, signed or unsigned integer, double, flag,
// duration (written in nanoseconds, as slog does) or error (written as its message; a
// success error as null).
class Attr {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool,
                             std::chrono::nanoseconds, core::Error>;

  Attr(std::string_view key, std::string_view value) : key_(key), value_(std::string(value)) {}
  Attr(std::string_view key, const char* value) : Attr(key, std::string_view(value)) {}
  Attr(std::string_view key, const std::string& value) : Attr(key, std::string_view(value)) {}
  Attr(std::string_view key, bool value) : key_(key), value_(value) {}
  Attr(std::string_view key, double value) : key_(key), value_(value) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Attr(std::string_view key, T value)
      : key_(key), value_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Attr(std::string_view key, T value)
      : key_(key), value_(static_cast<std::uint64_t>(value)) {}
  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> value)
      : key_(key), value_(std::chrono::duration_cast<std::chrono::nanoseconds>(value)) {}
  Attr(std::string_view key, const core::Error& err) : key_(key), value_(err) {}

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

// The common "error" attribute.
inline Attr Err(const core::Error& err) { return Attr("error", err); }

// Receives each finished line, newline included, exactly once per record.
using Sink = std::function<void(std::string_view line)>;

// Writes to standard output with as few write calls as the kernel allows (one, normally).
Sink StdoutSink();

// Writes to standard output from a thread of its own, gathering the lines of about a
// millisecond into one write, so that a line per request does not make every request wait
// for the stream. Lines keep their order. Up to 4 MiB wait; past that a line is dropped, never
// written by its caller (callers are event loops), and the next write begins with a WARN line
// "log lines dropped" with their count. FlushStdout (also run at exit) writes whatever
// waits; a crash loses at most the last millisecond.
Sink BatchedStdoutSink();
void FlushStdout();
// Lines BatchedStdoutSink dropped since the start, for the metrics.
std::uint64_t DroppedLines();

// Appends one record, newline included, as the logger writes it; `time` is shown in the
// local time zone.
void AppendRecord(std::string& out, std::chrono::system_clock::time_point time, Level level,
                  std::string_view msg, std::span<const Attr> attrs);

// RFC 3339 in local time with up to nine fraction digits, trailing zeros dropped, and
// "Z" for a zero offset (Go's time.RFC3339Nano).
void AppendTime(std::string& out, std::chrono::system_clock::time_point time);

// Copies share one sink; records from any thread reach it one whole line at a time.
class Logger {
 public:
  // JSON to standard output at INFO.
  Logger();
  explicit Logger(Level threshold, Sink sink = StdoutSink());

  Level Threshold() const { return threshold_; }
  // A copy writing to the same output at another threshold.
  Logger WithThreshold(Level threshold) const {
    Logger copy = *this;
    copy.threshold_ = threshold;
    return copy;
  }
  bool Enabled(Level level) const { return level >= threshold_; }

  void Log(Level level, std::string_view msg, std::span<const Attr> attrs = {}) const;

  template <class... A>
  void Debug(std::string_view msg, A&&... attrs) const {
    Emit(kLevelDebug, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Info(std::string_view msg, A&&... attrs) const {
    Emit(kLevelInfo, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Warn(std::string_view msg, A&&... attrs) const {
    Emit(kLevelWarn, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Error(std::string_view msg, A&&... attrs) const {
    Emit(kLevelError, msg, std::forward<A>(attrs)...);
  }

 private:
  struct Output;

  template <class... A>
  void Emit(Level level, std::string_view msg, A&&... attrs) const {
    static_assert((std::is_convertible_v<A&&, Attr> && ...), "attributes must be logx::Attr");
    if (!Enabled(level)) return;  // skip building attributes nobody will see
    if constexpr (sizeof...(A) == 0) {
      Log(level, msg);
    } else {
      const Attr list[] = {Attr(std::forward<A>(attrs))...};
      Log(level, msg, list);
    }
  }

  Level threshold_;
  std::shared_ptr<Output> output_;
};

// The process-wide logger every component writes through. Until SetDefault is called it
// is Logger() (JSON to standard output at INFO).
Logger Default();
void SetDefault(Logger logger);

template <class... A>
void Debug(std::string_view msg, A&&... attrs) {
  Default().Debug(msg, std::forward<A>(attrs)...);
}
template <class... A>
void Info(std::string_view msg, A&&... attrs) {
  Default().Info(msg, std::forward<A>(attrs)...);
}
template <class... A>
void Warn(std::string_view msg, A&&... attrs) {
  Default().Warn(msg, std::forward<A>(attrs)...);
}
template <class... A>
void Error(std::string_view msg, A&&... attrs) {
  Default().Error(msg, std::forward<A>(attrs)...);
}

// The one line written to standard error when the configuration is refused, before the
// JSON logger exists, in the default text form of Go's log/slog:
//   2024/05/01 10:00:00 ERROR load configuration error="invalid HTTP_ADDR"
// `time` is shown in the local time zone; the line ends with a newline.
std::string ConfigFailureLine(std::chrono::system_clock::time_point time, std::string_view message);
// Writes ConfigFailureLine for now to standard error.
void WriteConfigFailure(std::string_view message);

// Appends `value` as slog's text handler writes a value: as is, or quoted with Go's
// strconv.Quote when it is empty or holds spaces, '=', '"', control or other
// non-printable characters, or invalid UTF-8.
void AppendTextValue(std::string& out, std::string_view value);

}  // namespace kavel::platform::logx
