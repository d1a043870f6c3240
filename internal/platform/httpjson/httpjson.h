#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/platform/jsonx/encode.h"
#include "internal/platform/web/response.h"

// JSON answers and error bodies, written the same way by the front and by every module.
namespace kavel::platform::httpjson {

// How an answer is framed on the wire. The front's answers are the default; some module
// answers keep the bare content type or leave out the final line feed.
struct Framing {
  std::string_view content_type = "application/json; charset=utf-8";
  bool trailing_newline = true;
};

inline constexpr Framing kServiceFraming{};

// Writes `value` as compact JSON (map members sorted, "<", ">" and "&" escaped) under
// `framing`. Write errors are ignored: nothing a handler could do about them.
template <class T>
void writeJSON(web::ResponseWriter& w, int status, const T& value,
               const Framing& framing = kServiceFraming) {
  std::string body = jsonx::Marshal(value);
  if (framing.trailing_newline) body.push_back('\n');
  w.Header().Set("Content-Type", framing.content_type);
  w.WriteHeader(status);
  w.Write(body);
}

// The common error body, {"error":"CODE"}.
struct ErrorBody {
  std::string error;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("error", &ErrorBody::error));
  }
};

inline void WriteErrorBody(web::ResponseWriter& w, int status, std::string_view code,
                           const Framing& framing = kServiceFraming) {
  writeJSON(w, status, ErrorBody{std::string(code)}, framing);
}

// An error answer that refuses or fails the request; `reason`, a short fixed text of ours
// saying why, goes into the request's access line.
inline void WriteRefusal(const core::Context& ctx, web::ResponseWriter& w, int status,
                         std::string_view code, std::string_view reason,
                         const Framing& framing = kServiceFraming) {
  core::Note(ctx, "reason", reason);
  WriteErrorBody(w, status, code, framing);
}

// The status and code an error becomes at the HTTP edge.
struct ErrorAnswer {
  int status = 0;
  std::string code;
};

// Errors to answers: the first row whose sentinel the error is (core::Is) wins; anything
// else, success included, gets the fallback, so no internal error text reaches a caller.
class ErrorTable {
 public:
  struct Row {
    core::Error sentinel;
    ErrorAnswer answer;
  };

  ErrorTable(std::initializer_list<Row> rows, ErrorAnswer fallback);

  const ErrorAnswer& Lookup(const core::Error& err) const;

  // Looks `err` up and writes the error body.
  void Write(web::ResponseWriter& w, const core::Error& err,
             const Framing& framing = kServiceFraming) const;

 private:
  std::vector<Row> rows_;
  ErrorAnswer fallback_;
};

}  // namespace kavel::platform::httpjson
