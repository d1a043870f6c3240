#pragma once

#include <string_view>

#include "internal/platform/web/response.h"

namespace kavel::httpapi {

// Remembers the first status a handler sends, so the gate can count errors. A second status
// is neither recorded nor passed on; body bytes before any status imply 200.
class statusWriter : public platform::web::ResponseWriter {
 public:
  explicit statusWriter(platform::web::ResponseWriter& w) : w_(w) {}

  platform::web::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  void Write(std::string_view data) override;

  // 0 until a status is written.
  int status() const { return status_; }

 private:
  platform::web::ResponseWriter& w_;
  int status_ = 0;
};

}  // namespace kavel::httpapi
