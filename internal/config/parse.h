#pragma once

// The value syntaxes of the environment follow the Go standard library's readers byte for
// byte (time, strconv, net, log/slog; URLs are read by httpx::ParseURL), the notation operators
// write settings in. The parsers report only whether a value is valid: callers word their own
// messages and never repeat the value.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavel::config {

// time.ParseDuration: an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"). "0" alone is
// zero; a value outside the int64 range of nanoseconds is refused.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view text);

// net.SplitHostPort. The views point into the argument.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> SplitHostPort(std::string_view address);

// Decimal digits only (no sign, no spaces), within [0, max].
std::optional<std::uint64_t> ParseDigits(std::string_view text, std::uint64_t max);

// A TCP port as strconv.Atoi reads a base-10 integer (an optional sign, then digits only),
// within 1..65535. Service names are refused.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// Log thresholds as log/slog numbers them.
inline constexpr std::int64_t kLevelDebug = -4;
inline constexpr std::int64_t kLevelInfo = 0;
inline constexpr std::int64_t kLevelWarn = 4;
inline constexpr std::int64_t kLevelError = 8;

// slog.Level.UnmarshalText: DEBUG, INFO, WARN or ERROR in any case (Unicode upper-casing,
// as strings.ToUpper does), optionally followed by a signed base-10 offset: "info+4" is
// the WARN threshold. The offset is added with Go's wrap-around int arithmetic.
std::optional<std::int64_t> ParseLogLevel(std::string_view text);

}  // namespace kavel::config
