#pragma once

// The JSON package: a token reader that keeps source text, the strict DecodeBounded and
// the lenient Unmarshal, a writer matching Go's encoding/json, and records that list
// their members once (fields.h) for both directions.

#include "internal/platform/jsonx/decode.h"  // IWYU pragma: export
#include "internal/platform/jsonx/encode.h"  // IWYU pragma: export
#include "internal/platform/jsonx/errors.h"  // IWYU pragma: export
#include "internal/platform/jsonx/fields.h"  // IWYU pragma: export
#include "internal/platform/jsonx/reader.h"  // IWYU pragma: export
#include "internal/platform/jsonx/value.h"   // IWYU pragma: export
#include "internal/platform/jsonx/write.h"   // IWYU pragma: export
