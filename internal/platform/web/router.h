#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/web/response.h"

namespace kavel::platform::web {

// A pattern Handle cannot take: not "[METHOD ]/path", a path not in clean form, a wildcard,
// or a subtree other than "/".
inline const core::Error ErrInvalidPattern = core::Error::New("web: invalid pattern");
// A pattern registered twice.
inline const core::Error ErrDuplicatePattern = core::Error::New("web: duplicate pattern");

// The path in clean form: one slash between segments, no "." or ".." segments, a leading
// slash, and a trailing slash kept when the input had one.
std::string CleanPath(std::string_view path);

// A request router in the manner of Go's ServeMux, restricted to exact paths plus the
// catch-all "/". A pattern is "METHOD /path" or "/path" (any method); a GET pattern also
// answers HEAD. For a request, a pattern on its exact path wins over the catch-all, and a
// pattern naming the method over one without.
class Router {
 public:
  // Whether a handler waits. One that never does (no outbound call, no body read, no lock
  // held long) may run inline on the event loop; any other runs as a coroutine of the loop
  // and waits only through core::fiber (its outbound calls, the record store, its body).
  enum class Waits { kNever, kSuspends };

  core::Error Handle(std::string_view pattern, Handler handler, Waits waits = Waits::kSuspends);

  struct Match {
    enum class Kind { kHandler, kRedirect, kMethodNotAllowed, kNotFound };
    Kind kind = Kind::kNotFound;
    const Handler* handler = nullptr;  // kHandler
    std::string pattern;               // kHandler: the pattern that matched
    std::string clean_path;            // kRedirect
    std::string allow;                 // kMethodNotAllowed: the "Allow" value
  };
  // What a request with `method` for the decoded `path` gets.
  Match Find(std::string_view method, std::string_view path) const;

  // How the handler Find would give for `method` and `path` waits, without building the match;
  // kNever where the router answers itself.
  Waits WaitsFor(std::string_view method, std::string_view path) const;

  // Every registered pattern as given to Handle ("GET /healthz", "/"), in path order.
  std::vector<std::string> Patterns() const;

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // So a Router converts to a Handler (a copy of the routes registered so far).
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

 private:
  struct Route {
    Handler handler;
    Waits waits;
  };
  using Methods = std::map<std::string, Route, std::less<>>;
  // The methods registered on exactly `path`, or null.
  const Methods* At(std::string_view path) const;
  // The route `method` takes among `methods` (HEAD falls back to GET, then to any method).
  static const Methods::value_type* Pick(const Methods* methods, std::string_view method);

  // path -> method ("" for any) -> handler
  std::map<std::string, Methods, std::less<>> routes_;
};

}  // namespace kavel::platform::web
