#include "internal/httpapi/status_writer.h"

#include "internal/core/ascii.h"

namespace kavel::httpapi {

namespace {

// Bodies are scanned this far for a code; error answers are short.
constexpr std::uint64_t kCodeScanBytes = 4096;
constexpr std::size_t kMaxCodeBytes = 64;

bool CodeChar(char c) { return core::ascii::IsUpper(c) || core::ascii::IsDigit(c) || c == '_'; }

// The value after `"name":"`; a quote inside a JSON string is always escaped, so the key text
// can only be found as a key.
std::string CodeAfter(std::string_view body, std::string_view key) {
  std::size_t at = body.find(key);
  while (at != std::string_view::npos) {
    std::size_t end = at + key.size();
    while (end < body.size() && CodeChar(body[end]) && end - at - key.size() < kMaxCodeBytes) {
      ++end;
    }
    if (end < body.size() && body[end] == '"' && end > at + key.size()) {
      return std::string(body.substr(at + key.size(), end - at - key.size()));
    }
    at = body.find(key, at + 1);
  }
  return {};
}

}  // namespace

std::string ErrorCodeOf(std::string_view body) {
  std::string code = CodeAfter(body, "\"error\":\"");
  if (code.empty()) code = CodeAfter(body, "\"code\":\"");
  return code;
}

void statusWriter::WriteHeader(int code) {
  if (status_ != 0) return;
  status_ = code;
  w_.WriteHeader(code);
}

void statusWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (status_ > 399 && code_.empty() && bytes_ < kCodeScanBytes) {
    code_ = ErrorCodeOf(data.substr(0, kCodeScanBytes - bytes_));
  }
  bytes_ += data.size();
  w_.Write(data);
}

}  // namespace kavel::httpapi
