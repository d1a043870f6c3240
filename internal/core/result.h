#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/core/error.h"

namespace kavel::core {

// A value or an error, shaped like std::expected<T, Error> (which libstdc++ 12 does not
// offer to clang), so it can be swapped for it later.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> makes no sense");

 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}     // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(!std::get<1>(data_).ok() && "a Result error must not be success");
  }

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(data_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(data_) : static_cast<T>(std::forward<U>(fallback));
  }

  // The error; success when a value is held.
  Error error() const { return has_value() ? Error() : std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace kavel::core
