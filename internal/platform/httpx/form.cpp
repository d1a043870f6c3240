#include "internal/platform/httpx/form.h"

#include "internal/core/ascii.h"

namespace kavel::platform::httpx {

namespace {

enum class Mode { kQueryComponent, kPathSegment };

bool ShouldEscape(unsigned char c, Mode mode) {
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

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(core::ascii::kUpperHexDigits[c >> 4]);
      out.push_back(core::ascii::kUpperHexDigits[c & 0x0F]);
    } else {
      out.push_back(ch);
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
  std::string out;
  for (const auto& [name, list] : values_) {
    const std::string key = QueryEscape(name);
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(value);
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

}  // namespace kavel::platform::httpx
