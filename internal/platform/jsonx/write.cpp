#include "internal/platform/jsonx/write.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "internal/core/ascii.h"
#include "internal/platform/jsonx/reader.h"
#include "internal/platform/jsonx/utf8.h"

namespace kavel::platform::jsonx {

namespace {

constexpr std::string_view kHex = core::ascii::kLowerHexDigits;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of every zero byte of `v` set. No zero byte is missed; bits above the
// lowest zero byte may be set wrongly by the borrow, the lowest one never is.
constexpr std::uint64_t ZeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; }

// Marks the bytes of an 8-byte word that are not plain ASCII (see detail::PlainAscii);
// zero when the whole word is copied as it is. As with ZeroBytes only the lowest mark is
// exact. '<' and '>' differ only in bit 1, '"' and '&' only in bit 2, so one comparison
// catches each pair.
constexpr std::uint64_t NotPlain(std::uint64_t w) {
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighBits;
  return (w & kHighBits) | below_space | ZeroBytes((w | kOnes * 0x02) ^ (kOnes * '>')) |
         ZeroBytes((w | kOnes * 0x04) ^ (kOnes * '&')) | ZeroBytes(w ^ (kOnes * '\\'));
}

// Bytes written as they are when they stand alone: plain ASCII (bytes of multi-byte
// characters need a look at their neighbours).
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (unsigned b = 0; b < 0x80; ++b) plain[b] = detail::PlainAscii(static_cast<unsigned char>(b));
  return plain;
}();

// The first byte at or after `i` that AppendQuoted cannot copy as it is, or the end. With
// kSkipWords, runs of plain ASCII are passed eight bytes at a time.
template <bool kSkipWords>
std::size_t SkipAsIs(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  while (i < n) {
    if constexpr (kSkipWords) {
      if (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t marks = NotPlain(w);
        if (marks == 0) {
          i += 8;
          continue;
        }
        // The lowest mark is the first byte in memory on little-endian machines only.
        if constexpr (std::endian::native == std::endian::little) {
          i += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
      }
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (kPlainByte[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) return i;
    // Characters beyond ASCII come in runs (a name in Chinese): stay with them.
    do {
      const utf8::Rune r = utf8::Decode(text, i);
      if (!r.valid || r.code == 0x2028 || r.code == 0x2029) return i;
      i += r.size;
    } while (i < n && static_cast<unsigned char>(text[i]) >= 0x80);
  }
  return n;
}

template <bool kSkipWords>
void Quote(std::string& out, std::string_view text) {
  if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  for (;;) {
    std::size_t i = SkipAsIs<kSkipWords>(text, start);
    if (i == text.size()) break;
    out.append(text.substr(start, i - start));
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default:
          out.append("\\u00", 4);
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
      }
      ++i;
    } else if (const utf8::Rune r = utf8::Decode(text, i); !r.valid) {
      out.append("\\ufffd", 6);
      ++i;
    } else {  // U+2028 or U+2029, the only valid characters SkipAsIs stops at
      out.append(r.code == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += r.size;
    }
    start = i;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) { Quote<true>(out, text); }

void detail::AppendQuotedBytewise(std::string& out, std::string_view text) {
  Quote<false>(out, text);
}

namespace {

template <class F>
bool AppendFloating(std::string& out, F value) {
  if (!std::isfinite(value)) return false;
  // The shortest round-trip digits come from the scientific form; the plain form is laid
  // out from them, so 1.2345678901234568e20 reads "123456789012345680000" as in Go
  // rather than the exact "123456789012345683968".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) return false;  // cannot happen with this buffer size
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  const F abs = std::fabs(value);
  if (abs != 0 && (abs < F(1e-6) || abs >= F(1e21))) {
    out.append(sci.substr(0, e_pos + 2));  // mantissa, "e" and the sign
    std::string_view exp_digits = sci.substr(e_pos + 2);
    if (exp_digits.size() > 1 && exp_digits[0] == '0') exp_digits.remove_prefix(1);
    out.append(exp_digits);
    return true;
  }
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  char digits[24];
  std::size_t n = 0;
  for (; i < e_pos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp = 0;
  const char* exp_begin = sci.data() + e_pos + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exp);
  const std::string_view d(digits, n);
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(d);
  } else if (static_cast<std::size_t>(exp) + 1 >= n) {
    out.append(d);
    out.append(static_cast<std::size_t>(exp) + 1 - n, '0');
  } else {
    out.append(d.substr(0, static_cast<std::size_t>(exp) + 1));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(exp) + 1));
  }
  return true;
}

}  // namespace

bool AppendNumber(std::string& out, double value) { return AppendFloating(out, value); }

bool AppendNumber(std::string& out, float value) { return AppendFloating(out, value); }

void AppendInteger(std::string& out, long long value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void AppendUnsigned(std::string& out, unsigned long long value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

bool AppendCompact(std::string& out, std::string_view json) {
  Reader reader(json);
  // Deep enough for anything the readers admit; the check itself must stay bounded.
  constexpr int kMaxDepth = 512;
  if (!reader.SkipValue(kMaxDepth) || !reader.AtEnd()) return false;
  out.reserve(out.size() + json.size());
  const std::size_t n = json.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
    if (c != '"') continue;
    // Inside a string; the reader has checked that it ends.
    while (json[i] != '"') {
      const auto b = static_cast<unsigned char>(json[i]);
      if (b == '\\') {
        out.append(json.substr(i, 2));
        i += 2;
      } else if (b == '<' || b == '>' || b == '&') {
        out.append(b == '<' ? "\\u003c" : b == '>' ? "\\u003e" : "\\u0026");
        ++i;
      } else if (b >= 0x80) {
        const utf8::Rune r = utf8::Decode(json, i);
        if (!r.valid) {
          out.append("\\ufffd");
        } else if (r.code == 0x2028 || r.code == 0x2029) {
          out.append(r.code == 0x2028 ? "\\u2028" : "\\u2029");
        } else {
          out.append(json.substr(i, r.size));
        }
        i += r.size;
      } else {
        out.push_back(static_cast<char>(b));
        ++i;
      }
    }
    out.push_back('"');
    ++i;
  }
  return true;
}

}  // namespace kavel::platform::jsonx
