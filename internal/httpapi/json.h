#pragma once

#include <string>

#include "internal/platform/jsonx/encode.h"
#include "internal/platform/web/response.h"

namespace kavel::httpapi {

// The service's JSON answer: compact, map members sorted, "<", ">" and "&" escaped, one
// line feed after the value. Nothing can fail here that a caller could act on.
template <class T>
void writeJSON(platform::web::ResponseWriter& w, int status, const T& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string body = platform::jsonx::Marshal(value);
  body.push_back('\n');
  w.Write(body);
}

// The common error body, {"error":"CODE"}.
struct ErrorBody {
  std::string error;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::jsonx::Field("error", &ErrorBody::error));
  }
};

}  // namespace kavel::httpapi
