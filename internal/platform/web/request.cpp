/*
 * Splits a request target into path, query and host, and builds in-memory requests from it.
 * ParseTarget refuses bad input before anything is decoded; NewRequest passes its error on or
 * fills a Request and gives it a body. Copies of a Request share that body source, but each has
 * its own limit and context.
 */
#include "internal/platform/web/request.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <mutex>

#include "internal/platform/web/memory_body.h"

namespace kavel::platform::web {

namespace {

bool HasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters,
    // refusing raw UTF-8.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

core::Error Invalid(std::string_view why) {
  return core::Wrap(ErrInvalidTarget,
                    std::string(ErrInvalidTarget.Message()) + ": " + std::string(why));
}

}  // namespace

core::Result<Target> ParseTarget(std::string_view target) {
  if (target.empty()) return Invalid("empty");
  // Tested on the raw text, so an escaped space, "%20", still passes and is decoded later.
  if (HasControlOrSpace(target)) return Invalid("control character or space");
  Target out;
  if (target == "*") {
    out.path = out.raw_path = "*";
    return out;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path] ["?" query]
    std::size_t i = 0;
    while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) ++i;
    // "example.com:443" ends here: the scan takes "example.com" as a scheme, but ":44" follows
    // instead of "://".
    if (i == 0 || rest.substr(i, 3) != "://") return Invalid("not origin-form or absolute-form");
    rest.remove_prefix(i + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    auto parsed = boost::urls::parse_authority(authority);
    if (!parsed || parsed->host().empty()) return Invalid("bad authority");
    out.host = std::string(parsed->encoded_host_and_port());
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) out.raw_query = std::string(rest.substr(q + 1));
  if (raw_path.empty()) raw_path = "/";
  auto pct = boost::urls::make_pct_string_view(raw_path);
  if (!pct) return Invalid("bad percent-escape in path");
  out.raw_path = std::string(raw_path);
  out.path = pct->decode();
  return out;
}

Request Request::WithContext(core::Context ctx) const {
  Request copy = *this;
  copy.ctx_ = std::move(ctx);
  return copy;
}

core::Result<std::string> Request::ReadBody() {
  if (!body_) return std::string();
  return body_->ReadAll(body_limit_);
}

// Limits only tighten: 10 and then 1000 leaves 10.
void Request::SetBodyLimit(std::uint64_t n) { body_limit_ = std::min(body_limit_, n); }

void Request::SetBody(std::string bytes) {
  content_length = static_cast<std::int64_t>(bytes.size());
  // A new source, not a change to the old one, so copies made earlier keep the body they had.
  body_ = std::make_shared<MemoryBody>(std::move(bytes));
}

core::Result<Request> NewRequest(std::string_view method, std::string_view target,
                                 std::string body) {
  auto parsed = ParseTarget(target);
  if (!parsed) return parsed.error();
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  r.path = std::move(parsed->path);
  r.raw_query = std::move(parsed->raw_query);
  // A host in an absolute-form target wins over this placeholder.
  r.host = parsed->host.empty() ? "example.com" : parsed->host;
  r.remote_addr = "192.0.2.1:1234";
  r.SetBody(std::move(body));
  return r;
}

}  // namespace kavel::platform::web
