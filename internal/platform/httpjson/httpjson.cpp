/*
 * Turns errors into HTTP answers through a table scanned from the top, so row order decides when
 * an error matches several sentinels.
 */
#include "internal/platform/httpjson/httpjson.h"

#include <cassert>
#include <utility>

namespace kavel::platform::httpjson {

ErrorTable::ErrorTable(std::initializer_list<Row> rows, ErrorAnswer fallback)
    : rows_(rows), fallback_(std::move(fallback)) {
  for ([[maybe_unused]] const Row& row : rows_) {
    assert(row.sentinel && "an error table row needs a sentinel");
  }
}

const ErrorAnswer& ErrorTable::Lookup(const core::Error& err) const {
  // Success skips the scan, so core::Is is not asked about an empty error.
  if (!err) return fallback_;
  for (const Row& row : rows_) {
    if (core::Is(err, row.sentinel)) return row.answer;
  }
  return fallback_;
}

void ErrorTable::Write(web::ResponseWriter& w, const core::Error& err,
                       const Framing& framing) const {
  const ErrorAnswer& answer = Lookup(err);
  WriteErrorBody(w, answer.status, answer.code, framing);
}

}  // namespace kavel::platform::httpjson
