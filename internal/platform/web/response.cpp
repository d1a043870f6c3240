/*
 * Records a handler's answer in memory and builds the stock answers for errors, missing pages and
 * redirects. The helpers work through any ResponseWriter: they set header fields first, then the
 * status, then the body. That order matters, because WriteHeader copies the live header fields and
 * later edits do not reach the copy. Redirect also takes the text of its link from StatusText.
 */
#include "internal/platform/web/response.h"

namespace kavel::platform::web {

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_) return;
  // Informational and out-of-range codes are not a final status.
  if (status < 200 || status > 999) return;
  // Refused codes leave this flag false, so WriteHeader(103) followed by Write("x") still ends as
  // a 200.
  wrote_header_ = true;
  code_ = status;
  sent_ = header_;
}

void ResponseRecorder::Write(std::string_view data) {
  // Even an empty write gets here, so it too fixes the status at 200 and freezes the header
  // fields.
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void WriteError(ResponseWriter& w, std::string_view message, int code) {
  web::Header& h = w.Header();
  // A length set earlier for another body would not fit the message written below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to keep to the declared type, so a message that looks like HTML is shown as
  // text.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

namespace {

// Makes text fit for a double-quoted HTML attribute. Each input character is looked at once, so
// the ampersand of an inserted entity is not escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code) {
  web::Header& h = w.Header();
  // Has to be read before the type is set below. A handler that chose its own type is left to
  // write its own body, so neither type nor link is added.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // HEAD got the same Content-Type as GET above but gets no body; a POST gets just the status and
  // Location.
  if (!had_type && r.method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(location) + "\">";
    body.append(StatusText(code));
    body += "</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace kavel::platform::web
