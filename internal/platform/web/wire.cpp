/*
 * Builds and checks the pieces of HTTP/1.x text that the server handles itself. One group judges
 * raw request text and reports a status, where 0 means carry on; another formats small values such
 * as dates, endpoints and error messages. Complete answers come from `PlainResponse`, which needs
 * only a code and a text, or from `Serialize`, which turns a recorded answer into bytes and draws
 * on `HTTPDate` and `StatusText`. The only state kept between calls is the per-thread date cache.
 */
#include "internal/platform/web/wire.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <vector>

#include "internal/core/ascii.h"

namespace kavel::platform::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string GoStyle(const boost::system::error_code& ec) {
  std::string msg = ec.message();
  // The second character tells a word from an acronym: "End of file" becomes "end of file", while
  // "EOF" keeps its capitals because 'O' is not above 'Z'.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && (msg.size() < 2 || msg[1] > 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

bool HasToken(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  // `<=` lets the empty item after a trailing comma be examined too; the step past the last comma
  // then ends the loop.
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

// The Date value changes once a second, so each thread keeps the last one it formatted.
RequestLineVersion CheckRequestLine(std::string_view line) {
  // The last space is used, so spaces inside the target do not matter here: "GET /" leaves "/" as
  // the version and gets 400.
  const std::size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return {400, 0};
  const std::string_view v = line.substr(sp + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !digit(v[5]) || v[6] != '.' || !digit(v[7])) {
    return {400, 0};
  }
  if (v[5] != '1') return {505, 0};
  // "HTTP/1.7" yields minor 1 and "HTTP/1.0" yields 0; "HTTP/2.0" has already left with 505.
  return {0, v[7] == '0' ? 0 : 1};
}

bool HasBareLF(std::string_view header) {
  for (std::size_t i = header.find('\n'); i != std::string_view::npos;
       i = header.find('\n', i + 1)) {
    // An LF at index 0 has nothing before it, so it counts as bare; testing that first also keeps
    // `i - 1` from wrapping.
    if (i == 0 || header[i - 1] != '\r') return true;
  }
  return false;
}

// Splits and checks the whole list before judging any coding, so a syntax error anywhere gives
// 400. Thus "gzip, chunked" gives 501, but "chunked, gzip" and "gzip,,chunked" give 400.
int TransferCodingStatus(std::string_view codings) {
  std::vector<std::string_view> list;
  for (std::size_t pos = 0;;) {
    std::size_t comma = codings.find(',', pos);
    if (comma == std::string_view::npos) comma = codings.size();
    std::string_view item = codings.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty() || !std::all_of(item.begin(), item.end(), core::ascii::IsTokenChar))
      return 400;
    list.push_back(item);
    if (comma == codings.size()) break;
    pos = comma + 1;
  }
  static constexpr std::string_view kKnown[] = {"gzip",     "x-gzip",     "deflate",
                                                "compress", "x-compress", "identity"};
  bool undecoded = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (EqualFold(list[i], "chunked")) {
      if (i + 1 != list.size()) return 400;
      continue;
    }
    if (std::none_of(std::begin(kKnown), std::end(kKnown),
                     [&](std::string_view k) { return EqualFold(list[i], k); })) {
      return 400;
    }
    // Only noted, not returned yet: a later unknown or misplaced coding must still turn the answer
    // into 400.
    undecoded = true;
  }
  return undecoded ? 501 : 0;
}

std::string_view HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The cache is per thread, so no lock is needed. The returned view points into it, so it must be
  // used on the same thread before a later call rewrites the text.
  thread_local std::time_t formatted_at = -1;
  thread_local std::array<char, 64> buf{};
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int n = std::snprintf(buf.data(), buf.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted to write, which may exceed the buffer, so it is
    // clamped to what was stored without the terminator.
    len = n > 0 ? std::min(static_cast<std::size_t>(n), buf.size() - 1) : 0;
    formatted_at = now;
  }
  return std::string_view(buf.data(), len);
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    // Done before the `is_v6` test below, so that an unmapped address gets no brackets.
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string PlainResponse(int code, std::string_view body_text) {
  std::string body(body_text);
  std::string out = "HTTP/1.1 " + std::to_string(code) + " ";
  out.append(StatusText(code));
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

// Status line, the handler's fields, the fields the server decides, then the body. Framing and
// connection fields from the handler are held back so that they cannot contradict the bytes sent.
std::string Serialize(const ResponseRecorder& rec, const ResponseInfo& info) {
  const int code = rec.code();
  const Header& h = rec.sent_header();
  const std::string& body = rec.body();
  const bool body_allowed = !(code < 200 || code == 204 || code == 304);

  std::size_t size = 160 + body.size();
  // The 4 covers ": " and the CRLF of each field.
  for (const Header::Field& f : h) size += f.name.size() + f.value.size() + 4;
  std::string out;
  out.reserve(size);
  out = info.proto_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(code);
  out.push_back(' ');
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out += "status code " + std::to_string(code);
  } else {
    out.append(text);
  }
  out += "\r\n";

  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    // Replacement starts at the value, leaving the line ends already in `out` intact.
    const std::size_t start = out.size();
    out.append(value);
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
  };
  std::string handler_length;
  for (const Header::Field& f : h) {
    if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), core::ascii::IsTokenChar))
      continue;
    if (EqualFold(f.name, "Content-Length")) {
      // The first non-empty value is kept, and used only for a HEAD answer without a recorded
      // body.
      if (handler_length.empty()) handler_length = f.value;
      continue;
    }
    if (EqualFold(f.name, "Transfer-Encoding") || EqualFold(f.name, "Connection")) continue;
    if (EqualFold(f.name, "Content-Type") && !body_allowed) continue;
    field(f.name, f.value);
  }
  if (body_allowed) {
    if (!info.head) {
      field("Content-Length", std::to_string(body.size()));
    } else if (!body.empty()) {
      field("Content-Length", std::to_string(body.size()));
    } else if (!handler_length.empty() &&
               std::all_of(handler_length.begin(), handler_length.end(),
                           [](char c) { return c >= '0' && c <= '9'; })) {
      field("Content-Length", handler_length);
    }
    if (!h.Has("Content-Type") && !body.empty()) {
      field("Content-Type", "text/plain; charset=utf-8");
    }
  }
  if (!h.Has("Date")) field("Date", HTTPDate());
  // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so only the departure
  // from each default is announced.
  if (info.close) {
    if (info.proto_minor >= 1) field("Connection", "close");
  } else if (info.proto_minor == 0) {
    field("Connection", "keep-alive");
  }
  out += "\r\n";
  if (body_allowed && !info.head) out += body;
  return out;
}

}  // namespace kavel::platform::web
