#pragma once

// gmock matchers for core::Error and core::Result, so a failing test prints the error it got
// instead of "false".

#include <gmock/gmock.h>

#include <ostream>

#include "internal/core/error.h"
#include "internal/core/result.h"

namespace kavel::core {

// Lets gtest print an Error in its failure messages.
inline void PrintTo(const Error& err, std::ostream* os) {
  if (err.ok()) {
    *os << "success";
  } else {
    *os << "error \"" << err.Message() << "\"";
  }
}

}  // namespace kavel::core

namespace kavel::testsupport {

namespace internal_matchers {

inline core::Error ErrorOf(const core::Error& err) { return err; }
template <class T>
core::Error ErrorOf(const core::Result<T>& result) {
  return result.error();
}

}  // namespace internal_matchers

// Matches a success Error or a Result that holds a value.
MATCHER(IsOk, negation ? "is an error" : "is success") {
  const core::Error err = internal_matchers::ErrorOf(arg);
  if (!err.ok()) *result_listener << "got error \"" << err.Message() << "\"";
  return err.ok();
}

// Matches an Error (or a Result's error) that is `sentinel` or wraps it.
MATCHER_P(IsError, sentinel,
          std::string(negation ? "is not" : "is") + " error \"" + sentinel.Message() + "\"") {
  const core::Error err = internal_matchers::ErrorOf(arg);
  if (err.ok()) {
    *result_listener << "got success";
  } else {
    *result_listener << "got error \"" << err.Message() << "\"";
  }
  return core::Is(err, sentinel);
}

}  // namespace kavel::testsupport
