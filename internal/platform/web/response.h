#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/web/header.h"
#include "internal/platform/web/request.h"

namespace kavel::platform::web {

// What a handler answers through. The first WriteHeader fixes the status and the header
// fields sent; later calls are ignored, and later changes to Header() are not sent. A Write
// before any WriteHeader implies 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual web::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
};

// Runs as plain blocking code on one of the server's threads. Neither argument may be used
// after return.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// Records a response in memory. The server buffers every answer through one; tests of
// handlers use it to look at what was written.
class ResponseRecorder : public ResponseWriter {
 public:
  web::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  bool wrote_header() const { return wrote_header_; }
  // The status written, or 200 when nothing was.
  int code() const { return wrote_header_ ? code_ : 200; }
  // The header fields as they were when the status was written (the live ones before that).
  const web::Header& sent_header() const { return wrote_header_ ? sent_ : header_; }
  const std::string& body() const { return body_; }

 private:
  web::Header header_;
  web::Header sent_;
  bool wrote_header_ = false;
  int code_ = 200;
  std::string body_;
};

// The reason phrase of `code`, or "" for codes it does not know.
std::string_view StatusText(int code);

// Writes a plain-text error answer: `message` and a line feed, as net/http's Error does.
void WriteError(ResponseWriter& w, std::string_view message, int code);
// 404 with "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);
// Redirects to `location` (already escaped) with `code`; GET answers carry a short HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code);

}  // namespace kavel::platform::web
