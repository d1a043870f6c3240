#include "internal/platform/logx/logx.h"

#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/core/ascii.h"
#include "internal/core/strings.h"
#include "internal/platform/jsonx/write.h"

namespace kavel::platform::logx {
namespace {

using std::chrono::system_clock;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `value` (not negative) in decimal, zero-padded to at least `width` digits.
void AppendDigits(std::string& out, long long value, int width) {
  char buf[24];
  int n = 0;
  auto v = static_cast<unsigned long long>(value < 0 ? 0 : value);
  do {
    buf[sizeof buf - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < static_cast<int>(sizeof buf));
  for (; n < width && n < static_cast<int>(sizeof buf); ++n) buf[sizeof buf - 1 - n] = '0';
  out.append(buf + sizeof buf - n, static_cast<std::size_t>(n));
}

struct LocalTime {
  std::tm tm{};
  long long nanos = 0;  // within the second
};

LocalTime ToLocal(system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  long long seconds = since.count() / 1'000'000'000;
  long long nanos = since.count() % 1'000'000'000;
  if (nanos < 0) {  // before 1970 the fraction still counts forward from the second
    nanos += 1'000'000'000;
    --seconds;
  }
  LocalTime local;
  // localtime_r takes a process-wide lock; a busy logger asks about the same second again
  // and again, so each thread keeps its last answer (for the zone TZ named then).
  thread_local long long cached_seconds = 0;
  thread_local std::tm cached_tm{};
  thread_local std::string cached_zone;
  thread_local bool cached = false;
  const char* tz = std::getenv("TZ");
  const std::string_view zone = tz == nullptr ? std::string_view("\0", 1) : std::string_view(tz);
  if (!cached || cached_seconds != seconds || cached_zone != zone) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    localtime_r(&t, &cached_tm);
    cached_seconds = seconds;
    cached_zone.assign(zone);
    cached = true;
  }
  local.tm = cached_tm;
  local.nanos = nanos;
  return local;
}

// "YYYY-MM-DD hh:mm:ss" with `date_separator` for "-" and `middle` for " ".
void AppendDateTime(std::string& out, const std::tm& tm, char date_separator, char middle) {
  AppendDigits(out, tm.tm_year + 1900LL, 4);
  out.push_back(date_separator);
  AppendDigits(out, tm.tm_mon + 1, 2);
  out.push_back(date_separator);
  AppendDigits(out, tm.tm_mday, 2);
  out.push_back(middle);
  AppendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_sec, 2);
}

// Go's UTF-8 decoding: an invalid or non-shortest sequence, or a surrogate, is one
// invalid byte.
struct Rune {
  char32_t code;
  std::size_t size;
  bool valid;
};

Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto is_cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  const std::size_t left = s.size() - i;
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && is_cont(byte(1))) {
    return {char32_t((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (byte(1) >= lo && byte(1) <= hi && is_cont(byte(2))) {
      return {char32_t((b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3, true};
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) >= lo && byte(1) <= hi && is_cont(byte(2)) && is_cont(byte(3))) {
      return {char32_t((b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                       (byte(3) & 0x3F)),
              4, true};
    }
  }
  return {0xFFFD, 1, false};
}

// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// slog's needsQuoting. DEL passes unquoted because slog's table of JSON-safe bytes lists it.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.code == 0xFFFD || core::IsSpace(r.code) || !IsPrint(r.code)) return true;
    i += r.size;
  }
  return false;
}

// strconv.Quote.
void AppendGoQuoted(std::string& out, std::string_view s) {
  constexpr std::string_view kHex = core::ascii::kLowerHexDigits;
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    const char32_t c = r.code;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
}

void AppendUnsupportedFloat(std::string& out, double value) {
  // What slog writes when json.Marshal refuses a float.
  const char* text = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  jsonx::AppendQuoted(out, std::string("!ERROR:json: unsupported value: ") + text);
}

void AppendValue(std::string& out, const Attr::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          jsonx::AppendQuoted(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          jsonx::AppendInteger(out, v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          jsonx::AppendUnsigned(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!jsonx::AppendNumber(out, v)) AppendUnsupportedFloat(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          jsonx::AppendInteger(out, v.count());
        } else {
          static_assert(std::is_same_v<T, core::Error>);
          if (v.ok()) {
            out += "null";
          } else {
            jsonx::AppendQuoted(out, v.Message());
          }
        }
      },
      value);
}

}  // namespace

std::string LevelString(Level level) {
  const auto with_offset = [](const char* name, Level base, Level l) {
    // Go's int arithmetic wraps; so does this subtraction.
    const auto offset =
        static_cast<Level>(static_cast<std::uint64_t>(l) - static_cast<std::uint64_t>(base));
    std::string out = name;
    if (offset != 0) {
      char buf[24];
      std::snprintf(buf, sizeof buf, "%+lld", static_cast<long long>(offset));
      out += buf;
    }
    return out;
  };
  if (level < kLevelInfo) return with_offset("DEBUG", kLevelDebug, level);
  if (level < kLevelWarn) return with_offset("INFO", kLevelInfo, level);
  if (level < kLevelError) return with_offset("WARN", kLevelWarn, level);
  return with_offset("ERROR", kLevelError, level);
}

void AppendTime(std::string& out, system_clock::time_point time) {
  const LocalTime local = ToLocal(time);
  const std::tm& tm = local.tm;
  AppendDateTime(out, tm, '-', 'T');
  if (local.nanos != 0) {
    std::string fraction;
    AppendDigits(fraction, local.nanos, 9);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.push_back('.');
    out += fraction;
  }
  // Go writes the offset in whole minutes, truncated toward zero.
  const long long minutes = static_cast<long long>(tm.tm_gmtoff) / 60;
  if (tm.tm_gmtoff == 0) {
    out.push_back('Z');
    return;
  }
  const long long magnitude = minutes < 0 ? -minutes : minutes;
  out.push_back(minutes < 0 ? '-' : '+');
  AppendDigits(out, magnitude / 60, 2);
  out.push_back(':');
  AppendDigits(out, magnitude % 60, 2);
}

void AppendRecord(std::string& out, system_clock::time_point time, Level level,
                  std::string_view msg, std::span<const Attr> attrs) {
  out += "{\"time\":\"";
  AppendTime(out, time);
  out += "\",\"level\":";
  jsonx::AppendQuoted(out, LevelString(level));
  out += ",\"msg\":";
  jsonx::AppendQuoted(out, msg);
  for (const Attr& attr : attrs) {
    out.push_back(',');
    jsonx::AppendQuoted(out, attr.key());
    out.push_back(':');
    AppendValue(out, attr.value());
  }
  out += "}\n";
}

Sink StdoutSink() {
  return [](std::string_view line) { WriteAll(STDOUT_FILENO, line); };
}

namespace {

// Lines waiting for standard output, written by one thread in batches so that a busy server
// makes a few large writes instead of one contended write per line. A caller never writes
// the stream itself: callers are event loops, and a loop that waits for a slow reader of
// standard output stops serving. When the backlog is full the line is dropped and counted
// instead, and the next batch starts with a WARN line that says how many were lost.
class StdoutBatcher {
 public:
  void Append(std::string_view line) {
    std::unique_lock lock(mu_);
    if (pending_.size() + line.size() > kMaxPendingBytes) {
      ++unreported_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const bool was_empty = pending_.empty();
    pending_.append(line);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    if (was_empty) cv_.notify_one();
  }

  // Writes every line appended so far, before any appended later.
  void Flush() {
    std::lock_guard write(write_mu_);
    std::string batch;
    Take(batch);
    WriteAll(STDOUT_FILENO, batch);
  }

  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kMaxPendingBytes = 4 << 20;
  static constexpr auto kGather = std::chrono::milliseconds(1);

  // Moves the backlog into `batch`, after the line that reports lines dropped since the last
  // batch, if any were.
  void Take(std::string& batch) {
    std::uint64_t lost = 0;
    {
      std::lock_guard lock(mu_);
      batch.swap(pending_);
      lost = std::exchange(unreported_, 0);
    }
    if (lost > 0) {
      std::string line;
      const Attr count("count", lost);
      AppendRecord(line, system_clock::now(), kLevelWarn, "log lines dropped",
                   std::span<const Attr>(&count, 1));
      batch.insert(0, line);
    }
  }

  void Loop() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty(); });
      }
      // Let a burst gather into one write.
      std::this_thread::sleep_for(kGather);
      std::lock_guard write(write_mu_);
      Take(batch);
      WriteAll(STDOUT_FILENO, batch);
      batch.clear();
      if (batch.capacity() > (1 << 20)) batch.shrink_to_fit();
    }
  }

  std::mutex write_mu_;  // held while writing, so batches reach the stream in order
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::uint64_t unreported_ = 0;  // dropped since the last batch; under mu_
  std::atomic<std::uint64_t> dropped_{0};
  bool started_ = false;
};

StdoutBatcher& Batcher() {
  static StdoutBatcher* batcher = new StdoutBatcher();  // never destroyed: see TheDefault
  return *batcher;
}

}  // namespace

Sink BatchedStdoutSink() {
  static const bool registered = [] { return std::atexit([] { FlushStdout(); }) == 0; }();
  (void)registered;
  return [](std::string_view line) { Batcher().Append(line); };
}

void FlushStdout() { Batcher().Flush(); }

std::uint64_t DroppedLines() { return Batcher().Dropped(); }

struct Logger::Output {
  explicit Output(Sink s) : sink(std::move(s)) {}
  std::mutex mu;
  Sink sink;
};

Logger::Logger() : Logger(kLevelInfo) {}

Logger::Logger(Level threshold, Sink sink)
    : threshold_(threshold), output_(std::make_shared<Output>(std::move(sink))) {}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  AppendRecord(line, system_clock::now(), level, msg, attrs);
  std::lock_guard lock(output_->mu);
  if (output_->sink) output_->sink(line);
}

namespace {

struct DefaultLogger {
  std::mutex mu;
  Logger logger;
};

DefaultLogger& TheDefault() {
  static DefaultLogger* instance = new DefaultLogger();  // never destroyed: logging may
  return *instance;                                      // happen during static teardown
}

}  // namespace

Logger Default() {
  DefaultLogger& d = TheDefault();
  std::lock_guard lock(d.mu);
  return d.logger;
}

void SetDefault(Logger logger) {
  DefaultLogger& d = TheDefault();
  std::lock_guard lock(d.mu);
  d.logger = std::move(logger);
}

void AppendTextValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendGoQuoted(out, value);
  } else {
    out += value;
  }
}

std::string ConfigFailureLine(system_clock::time_point time, std::string_view message) {
  std::string out;
  AppendDateTime(out, ToLocal(time).tm, '/', ' ');
  out += " ERROR load configuration error=";
  AppendTextValue(out, message);
  out.push_back('\n');
  return out;
}

void WriteConfigFailure(std::string_view message) {
  WriteAll(STDERR_FILENO, ConfigFailureLine(system_clock::now(), message));
}

}  // namespace kavel::platform::logx
