#pragma once

// Private to the web package: a request body already held in memory.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/web/request.h"

namespace kavel::platform::web {

class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}

  core::Result<std::string> ReadAll(std::uint64_t limit) override {
    std::lock_guard lock(mu_);
    if (err_) return err_;
    if (consumed_) return std::string();
    if (bytes_.size() > limit) {
      err_ = ErrBodyTooLarge;
      return err_;
    }
    consumed_ = true;
    return std::move(bytes_);
  }

  // Whether a read handed the bytes over; false too once they were refused as too large.
  bool consumed() {
    std::lock_guard lock(mu_);
    return consumed_;
  }

 private:
  std::mutex mu_;
  std::string bytes_;
  bool consumed_ = false;
  core::Error err_;
};

}  // namespace kavel::platform::web
