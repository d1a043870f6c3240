#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/web/response.h"

namespace kavel::httpapi {

// Remembers the first status a handler sends, so the gate can count errors. A second status
// is neither recorded nor passed on; body bytes before any status imply 200. Also counts the
// body bytes and, for an error status, picks the answer's error code out of its JSON body for
// the access line.
class statusWriter : public platform::web::ResponseWriter {
 public:
  explicit statusWriter(platform::web::ResponseWriter& w) : w_(w) {}

  platform::web::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  void Write(std::string_view data) override;

  // 0 until a status is written.
  int status() const { return status_; }
  std::uint64_t bytes() const { return bytes_; }
  // The "error" (or else "code") member of an answer with a status above 399, when it is a
  // code of capital letters, digits and underscores; empty otherwise.
  const std::string& code() const { return code_; }

 private:
  platform::web::ResponseWriter& w_;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
  std::string code_;
};

// The upper-case code in a JSON body's "error" member, or else its "code" member; empty when
// neither holds one (at most 64 characters of A-Z, 0-9 and "_").
std::string ErrorCodeOf(std::string_view body);

}  // namespace kavel::httpapi
