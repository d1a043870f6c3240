#include "internal/httpapi/status_writer.h"

namespace kavel::httpapi {

void statusWriter::WriteHeader(int code) {
  if (status_ != 0) return;
  status_ = code;
  w_.WriteHeader(code);
}

void statusWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  w_.Write(data);
}

}  // namespace kavel::httpapi
