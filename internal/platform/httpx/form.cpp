#include "internal/platform/httpx/form.h"

#include <array>

#include "internal/core/ascii.h"

namespace kavel::platform::httpx {

namespace {

enum class Mode { kQueryComponent, kPathSegment };

constexpr bool ShouldEscape(unsigned char c, Mode mode) {
  if (core::ascii::IsAlnum(static_cast<char>(c))) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

// The bytes written as they are, per mode, so escaping looks each byte up once.
constexpr std::array<bool, 256> AsIsBytes(Mode mode) {
  std::array<bool, 256> as_is{};
  for (unsigned c = 0; c < 256; ++c) as_is[c] = !ShouldEscape(static_cast<unsigned char>(c), mode);
  return as_is;
}
constexpr auto kQueryAsIs = AsIsBytes(Mode::kQueryComponent);
constexpr auto kPathAsIs = AsIsBytes(Mode::kPathSegment);

// Appends `s` escaped, copying runs of bytes that need no escape in one go.
void AppendEscaped(std::string& out, std::string_view s, Mode mode) {
  const std::array<bool, 256>& as_is = mode == Mode::kQueryComponent ? kQueryAsIs : kPathAsIs;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && as_is[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.substr(i, run - i));
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      const char escaped[3] = {'%', core::ascii::kUpperHexDigits[c >> 4],
                               core::ascii::kUpperHexDigits[c & 0x0F]};
      out.append(escaped, 3);
    }
    i = run + 1;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, mode);
  return out;
}

// Percent-decoding of one query name or value, "+" read as a space.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = core::ascii::HexDigitValue(s[i + 1]);
      const int lo = core::ascii::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

void Values::Add(const std::string& name, std::string value) {
  values_[name].push_back(std::move(value));
}

void Values::Set(const std::string& name, std::string value) {
  auto& list = values_[name];
  list.clear();
  list.push_back(std::move(value));
}

std::string Values::Get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::Has(const std::string& name) const { return values_.count(name) != 0; }

void Values::Del(const std::string& name) { values_.erase(name); }

std::string Values::Encode() const {
  // std::map orders std::string keys bytewise (char_traits compares as unsigned char).
  std::size_t plain_size = 0;
  for (const auto& [name, list] : values_) {
    for (const std::string& value : list) plain_size += name.size() + value.size() + 2;
  }
  std::string out;
  out.reserve(plain_size);
  for (const auto& [name, list] : values_) {
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      AppendEscaped(out, name, Mode::kQueryComponent);
      out.push_back('=');
      AppendEscaped(out, value, Mode::kQueryComponent);
    }
  }
  return out;
}

std::string BuildURL(std::string_view origin, std::string_view escaped_path, const Values& query) {
  std::string url;
  url.reserve(origin.size() + escaped_path.size() + 1);
  url += origin;
  url += escaped_path;
  std::string encoded = query.Encode();
  if (!encoded.empty()) {
    url.push_back('?');
    url += encoded;
  }
  return url;
}

std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) return std::nullopt;
    const std::size_t eq = piece.find('=');
    auto name = QueryUnescape(piece.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

}  // namespace kavel::platform::httpx
