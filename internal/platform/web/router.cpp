/*
 * Keeps a table of exact paths, each with its handlers by method, and turns a request into a
 * handler call, a redirect, a 405 or a 404. Handle checks a pattern and fills the table; Find
 * decides the outcome and ServeHTTP carries it out. WaitsFor walks the same order, exact path and
 * then "/", so the two must change together. Nothing here locks the table, so registration has to
 * be finished before several threads look routes up.
 */
#include "internal/platform/web/router.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <vector>

#include "internal/core/ascii.h"

namespace kavel::platform::web {

namespace {

core::Error Invalid(std::string_view pattern, std::string_view why) {
  return core::Wrap(ErrInvalidPattern,
                    "web: invalid pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

// Turns a decoded path back into one fit for a Location field. The slash is added to the allowed
// set so that separators stay literal, while "/a b?" becomes "/a%20b%3F"; a bare "?" would start
// the query.
std::string EscapePath(std::string_view path) {
  static constexpr auto kPathChars = boost::urls::pchars + '/';
  return boost::urls::encode(path, kPathChars);
}

}  // namespace

// Collects the segments that survive, then joins them again. For "/a/../b/", "a" is pushed, ".."
// pops it and "b" is pushed, giving "/b", and the trailing slash of the input makes it "/b/". A
// ".." with nothing left to pop is dropped, so the result stays at the root.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  // "/a/.." leaves no segment and does not end in a slash, so without this it would come out
  // empty.
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

core::Error Router::Handle(std::string_view pattern, Handler handler, Waits waits) {
  std::string_view method;
  std::string_view path = pattern;
  if (std::size_t sp = pattern.find_first_of(" \t"); sp != std::string_view::npos) {
    method = pattern.substr(0, sp);
    path = pattern.substr(sp);
    // For "GET " the search finds nothing and returns npos; the minimum turns that into the full
    // length, which leaves an empty path for the check below to refuse.
    path.remove_prefix(std::min(path.find_first_not_of(" \t"), path.size()));
    if (method.empty()) return Invalid(pattern, "leading space");
    if (!core::ascii::IsToken(method)) {
      return Invalid(pattern, "bad method");
    }
  }
  if (path.empty() || path.front() != '/') return Invalid(pattern, "path must begin with /");
  if (path.find_first_of("{} \t") != std::string_view::npos) {
    return Invalid(pattern, "wildcards and spaces are not supported");
  }
  // Find redirects an unclean path before any lookup, so such a pattern could not match a request.
  if (CleanPath(path) != path) return Invalid(pattern, "path not in clean form");
  if (path.size() > 1 && path.back() == '/') {
    return Invalid(pattern, "only \"/\" may end with a slash");
  }
  if (!handler) return Invalid(pattern, "no handler");

  // This may create the path's entry, but a duplicate means the entry was already there, so the
  // refusal below leaves the table unchanged.
  auto& methods = routes_[std::string(path)];
  if (methods.count(method) != 0) {
    return core::Wrap(ErrDuplicatePattern,
                      "web: pattern \"" + std::string(pattern) + "\" is already registered");
  }
  methods.emplace(std::string(method), Route{std::move(handler), waits});
  return {};
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> patterns;
  for (const auto& [path, methods] : routes_) {
    for (const auto& [method, handler] : methods) {
      patterns.push_back(method.empty() ? path : method + " " + path);
    }
  }
  return patterns;
}

const Router::Methods* Router::At(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

// Accepts null, so the result of At can be passed straight in. The empty key, tried last, holds
// the route for any method.
const Router::Methods::value_type* Router::Pick(const Methods* methods, std::string_view method) {
  if (methods == nullptr) return nullptr;
  auto found = methods->find(method);
  if (found == methods->end() && method == "HEAD") found = methods->find(std::string_view("GET"));
  if (found == methods->end()) found = methods->find(std::string_view());
  return found == methods->end() ? nullptr : &*found;
}

Router::Waits Router::WaitsFor(std::string_view method, std::string_view path) const {
  // A path not in clean form gets a redirect, which waits for nothing wherever it runs.
  const Methods::value_type* route = Pick(At(path), method);
  if (route == nullptr) route = Pick(At("/"), method);
  return route == nullptr ? Waits::kNever : route->second.waits;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  std::string clean = CleanPath(path);
  if (clean != path) {
    m.kind = Match::Kind::kRedirect;
    m.clean_path = std::move(clean);
    return m;
  }

  const Methods* exact = At(path);
  const Methods* catch_all = At("/");
  auto pick = [&](const Methods* methods, std::string_view route_path) -> bool {
    const Methods::value_type* found = Pick(methods, method);
    if (found == nullptr) return false;
    m.kind = Match::Kind::kHandler;
    // Points into routes_, so a Match must not outlive the Router or its table.
    m.handler = &found->second.handler;
    m.pattern = found->first.empty() ? std::string(route_path)
                                     : found->first + " " + std::string(route_path);
    return true;
  };
  if (pick(exact, path) || pick(catch_all, "/")) return m;

  // Both lookups failed, so neither map holds the empty any-method key and each name here is a
  // real method. GET brings HEAD along, which can repeat a registered HEAD, and for "/" both
  // pointers are the same map. Sorting puts the repeats side by side for unique: GET, HEAD, HEAD
  // becomes "GET, HEAD".
  std::vector<std::string> allowed;
  for (const auto* methods : {exact, catch_all}) {
    if (methods == nullptr) continue;
    for (const auto& [name, handler] : *methods) {
      allowed.push_back(name);
      if (name == "GET") allowed.emplace_back("HEAD");
    }
  }
  if (allowed.empty()) return m;
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  m.kind = Match::Kind::kMethodNotAllowed;
  for (const std::string& name : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += name;
  }
  return m;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  Match m = Find(r.method, r.path);
  switch (m.kind) {
    case Match::Kind::kHandler:
      (*m.handler)(w, r);
      return;
    case Match::Kind::kRedirect: {
      std::string location = EscapePath(m.clean_path);
      // The query was kept undecoded, so it goes back as it came, without escaping.
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      Redirect(w, r, location, 301);
      return;
    }
    case Match::Kind::kMethodNotAllowed:
      w.Header().Set("Allow", m.allow);
      WriteError(w, "Method Not Allowed", 405);
      return;
    case Match::Kind::kNotFound:
      NotFound(w, r);
      return;
  }
}

}  // namespace kavel::platform::web
