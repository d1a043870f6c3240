#pragma once

#include "internal/core/error.h"

namespace kavel::platform::jsonx {

// Every refusal of DecodeBounded, whatever the reason.
inline const core::Error ErrInvalidJSON = core::Error::New("invalid JSON object");

// Unmarshal: the text is not one well-formed JSON value (or nests deeper than
// kMaxUnmarshalDepth).
inline const core::Error ErrSyntax = core::Error::New("invalid JSON");
// Unmarshal: the value is of the wrong kind or out of range for its target, or names a
// member the record does not declare when unknown members are refused.
inline const core::Error ErrMismatch = core::Error::New("JSON value does not fit the target");

// TryMarshal: a value JSON cannot carry (NaN, an infinity, a malformed number literal or
// raw value).
inline const core::Error ErrUnsupportedValue = core::Error::New("value cannot be written as JSON");

}  // namespace kavel::platform::jsonx
