// Feeds arbitrary methods and request targets through target parsing and route lookup.
// Input: method, a space, then the target; a second line, when present, is registered as an
// extra pattern first.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/web/request.h"
#include "internal/platform/web/response.h"
#include "internal/platform/web/router.h"

namespace web = kavel::platform::web;

namespace {

web::Router MakeRouter() {
  web::Router r;
  auto h = [](web::ResponseWriter& w, web::Request&) { w.Write("x"); };
  (void)r.Handle("GET /healthz", h);
  (void)r.Handle("POST /items", h);
  (void)r.Handle("/any", h);
  (void)r.Handle("GET /a/b", h);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  web::Router router = MakeRouter();
  if (std::size_t nl = input.find('\n'); nl != std::string_view::npos) {
    (void)router.Handle(input.substr(nl + 1), [](web::ResponseWriter&, web::Request&) {});
    input = input.substr(0, nl);
  }
  std::size_t sp = input.find(' ');
  std::string_view method = sp == std::string_view::npos ? "GET" : input.substr(0, sp);
  std::string_view target = sp == std::string_view::npos ? input : input.substr(sp + 1);

  auto parsed = web::ParseTarget(target);
  if (!parsed) return 0;
  auto m = router.Find(method, parsed->path);
  if (m.kind == web::Router::Match::Kind::kRedirect) {
    // A redirect must lead to a clean path that does not redirect again.
    if (web::CleanPath(m.clean_path) != m.clean_path) std::abort();
    if (router.Find(method, m.clean_path).kind == web::Router::Match::Kind::kRedirect) {
      std::abort();
    }
  }
  auto req = web::NewRequest(method, target);
  if (!req) std::abort();  // ParseTarget accepted it
  web::ResponseRecorder w;
  router.ServeHTTP(w, *req);
  if (m.kind == web::Router::Match::Kind::kRedirect) {
    // The Location is a path on this host, never "//host" or a scheme.
    std::string loc = w.sent_header().Get("Location");
    if (loc.empty() || loc[0] != '/' || (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\'))) {
      std::abort();
    }
  }
  return 0;
}
