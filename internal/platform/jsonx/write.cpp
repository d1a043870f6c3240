#include "internal/platform/jsonx/write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "internal/core/ascii.h"
#include "internal/platform/jsonx/reader.h"
#include "internal/platform/jsonx/utf8.h"

namespace kavel::platform::jsonx {

namespace {

constexpr std::string_view kHex = core::ascii::kLowerHexDigits;

// Bytes below 0x80 that are written as they are.
constexpr bool PlainAscii(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (PlainAscii(b)) {
        ++i;
        continue;
      }
      out.append(text.substr(start, i - start));
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
      }
      start = ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text, i);
    if (!r.valid) {
      out.append(text.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r.code == 0x2028 || r.code == 0x2029) {
      out.append(text.substr(start, i - start));
      out.append(r.code == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(text.substr(start));
  out.push_back('"');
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
