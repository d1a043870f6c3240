#include "internal/platform/web/session.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <mutex>
#include <string_view>

#include "internal/platform/web/memory_body.h"
#include "internal/platform/web/wire.h"

namespace kavel::platform::web {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// How long a closing connection keeps reading what the client still sends, so that closing
// with unread input does not reset the connection before the client has read our answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kDrainChunk = 4 * 1024;
// Read buffers a loop keeps for its connections' next requests.
constexpr std::size_t kSpareBuffers = 64;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

class NetBody : public BodySource, public std::enable_shared_from_this<NetBody> {
 public:
  NetBody(std::weak_ptr<Session> session, core::Context base, std::int64_t content_length)
      : session_(std::move(session)), base_(std::move(base)), content_length_(content_length) {}

  core::Result<std::string> ReadAll(std::uint64_t limit) override {
    std::lock_guard call(call_mu_);
    std::unique_lock lock(mu_);
    if (err_) return err_;
    if (done_) return std::string();
    if (detached_) return core::Error::New("http: invalid Read on closed Body");
    if (content_length_ >= 0 && static_cast<std::uint64_t>(content_length_) > limit) {
      err_ = ErrBodyTooLarge;
      return err_;
    }
    std::shared_ptr<Session> session = session_.lock();
    if (!session) return core::Error::New("http: invalid Read on closed Body");
    pending_ = true;
    lock.unlock();
    session->StartBodyRead(shared_from_this(), limit);
    session.reset();
    lock.lock();
    // The base context ends only when the server is torn down.
    if (base_.WaitOn(lock, cv_, [&] { return !pending_; })) {
      err_ = core::Error::New("http: read body: server closed");
      return err_;
    }
    if (err_) return err_;
    done_ = true;
    return std::move(bytes_);
  }

  void Complete(core::Result<std::string> result) {
    std::lock_guard lock(mu_);
    if (result) {
      bytes_ = std::move(*result);
    } else {
      err_ = result.error();
    }
    pending_ = false;
    cv_.NotifyAll();
  }

  // After the handler returns the body is no longer readable. A read that a handler left
  // still running owns the socket, so this waits for it.
  void Detach() {
    std::unique_lock lock(mu_);
    detached_ = true;
    (void)base_.WaitOn(lock, cv_, [&] { return !pending_; });
  }

 private:
  std::mutex call_mu_;  // one read at a time
  std::mutex mu_;
  core::fiber::Condition cv_;
  std::weak_ptr<Session> session_;
  core::Context base_;
  std::int64_t content_length_;
  bool pending_ = false;
  bool done_ = false;
  bool detached_ = false;
  std::string bytes_;
  core::Error err_;
};

Session::Session(Server::Core& core, Server::Core::Loop& loop, tcp::socket socket)
    : core_(core),
      loop_(loop),
      socket_(std::move(socket)),
      strand_(asio::make_strand(loop.ioc)),
      timer_(strand_),
      body_strand_(asio::make_strand(loop.ioc)),
      body_timer_(body_strand_),
      accepted_at_(Clock::now()) {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_addr_ = FormatEndpoint(ep);
  // Each answer goes out in one write as soon as it is ready; and the socket must never
  // block the thread that tries writing it directly.
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
}

Session::~Session() {
  std::lock_guard lock(core_.mu);
  core_.sessions.erase(this);
  if (core_.sessions.empty()) core_.cv.NotifyAll();
}

void Session::Start() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->NextRequest(); });
}

void Session::CloseIfIdle() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->state_ == State::kIdle) self->Close();
  });
}

void Session::CloseNow() {
  asio::post(strand_, [self = shared_from_this()] {
    self->state_ = State::kClosed;
    self->StopTimer();
    self->body_timer_.cancel();
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

void Session::RunQueued() {
  if (core_.torn_down.load()) return;
  core::CancelFunc cancel = std::move(handler_cancel_);
  Request request = std::move(*waiting_request_);
  waiting_request_.reset();
  std::shared_ptr<NetBody> body = std::move(waiting_body_);
  const bool head = request.method == "HEAD";
  ResponseRecorder rec;
  const bool crashed = !CallHandler(rec, request);
  cancel();
  if (body) body->Detach();
  asio::post(strand_, [self = shared_from_this(), rec = std::move(rec), crashed, head] {
    self->Answered(rec, crashed, head);
  });
}

void Session::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline >= armed_) return;
  armed_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), deadline](const boost::system::error_code& ec) {
    self->OnTimer(ec, deadline);
  });
}

void Session::OnTimer(const boost::system::error_code& ec, Clock::time_point armed_for) {
  // Cancelled, or superseded by an earlier limit.
  if (ec || armed_for != armed_) return;
  armed_ = kNever;
  if (deadline_ == kNever) return;
  if (Clock::now() < deadline_) return SetDeadline(deadline_);
  // Only the operation in progress fails: after a read limit the answer can still be sent.
  timed_out_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void Session::StopTimer() {
  deadline_ = kNever;
  armed_ = kNever;
  timer_.cancel();
}

void Session::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  StopTimer();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Session::NextRequest() {
  timed_out_ = false;
  keep_alive_ = true;
  body_complete_ = true;
  expect_continue_ = false;
  sent_continue_ = false;
  if (buffer_.size() > 0) {
    // A pipelined request is already here.
    BeginRequest(Clock::now());
    ParseHeader();
    return;
  }
  WaitForRequest();
}

void Session::BeginRequest(Clock::time_point start) {
  state_ = State::kReading;
  request_start_ = start;
  SetDeadline(start + std::min(core_.opts.read_header_timeout, core_.opts.read_timeout));
  parser_.emplace();
  // Beast's defaults (8 KiB of header, 1 MB of body) do not fit: the header limit is ours and
  // the body limit belongs to the handler.
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(core_.opts.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
}

void Session::WaitForRequest() {
  state_ = State::kIdle;
  if (core_.shutting_down.load()) return Close();
  ReleaseIdle();
  SetDeadline(first_request_ ? accepted_at_ + core_.opts.read_header_timeout
                             : Clock::now() + core_.opts.idle_timeout);
  // A peek needs no read buffer, so thousands of idle connections hold none; the buffer is
  // taken once bytes are there.
  socket_.async_receive(
      asio::buffer(&idle_byte_, 1), tcp::socket::message_peek,
      asio::bind_executor(
          strand_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            // An end of stream reads as an error here too.
            if (ec) return self->Close();
            boost::system::error_code read_ec;
            self->TakeBuffer();
            std::size_t n = self->socket_.read_some(self->buffer_.prepare(kReadChunk), read_ec);
            if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
              read_ec = {};
              n = 0;
            }
            if (read_ec) return self->Close();
            self->buffer_.commit(n);
            self->BeginRequest(self->first_request_ ? self->accepted_at_ : Clock::now());
            self->ParseHeader();
          }));
}

void Session::TakeBuffer() {
  if (buffer_.capacity() > 0 || loop_.spare_buffers.empty()) return;
  buffer_ = std::move(loop_.spare_buffers.back());
  loop_.spare_buffers.pop_back();
}

void Session::ReleaseIdle() {
  parser_.reset();
  // Nothing is buffered here: the read buffer goes back to the loop for the next request of
  // any of its connections, so an idle connection holds none and a request frees none.
  if (buffer_.capacity() > 0) {
    if (buffer_.capacity() <= kReadChunk * 2 && loop_.spare_buffers.size() < kSpareBuffers) {
      loop_.spare_buffers.push_back(std::move(buffer_));
      buffer_ = beast::flat_buffer();
    } else {
      buffer_.shrink_to_fit();
    }
  }
  std::string().swap(body_bytes_);
  std::string().swap(out_);
}

void Session::ParseHeader() {
  const std::size_t max = core_.opts.max_header_bytes;
  std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  // Empty lines ahead of the request line are skipped; they count against the header limit.
  std::size_t start = 0;
  while (data.size() - start >= 2 && data[start] == '\r' && data[start + 1] == '\n') start += 2;
  const std::string_view window = data.substr(0, max);
  const std::size_t eoh = start < window.size() ? window.find("\r\n\r\n", start) : npos;
  // Each fault is answered as soon as its bytes are here, not when the header limit passes.
  if (start < window.size() &&
      HasBareLF(window.substr(start, eoh == npos ? npos : eoh + 4 - start))) {
    return WriteAndClose(PlainResponse(400, "400 Bad Request"));
  }
  RequestLineVersion version;
  const std::size_t line_end = start < window.size() ? window.find("\r\n", start) : npos;
  if (line_end != npos) {
    version = CheckRequestLine(window.substr(start, line_end - start));
    if (version.status == 505) {
      return WriteAndClose(PlainResponse(505, "505 HTTP Version Not Supported"));
    }
    if (version.status != 0) {
      return WriteAndClose(PlainResponse(400, "400 Bad Request: malformed HTTP version"));
    }
  }
  if (eoh == npos) {
    if (data.size() >= max) {
      return WriteAndClose(PlainResponse(431, "431 Request Header Fields Too Large"));
    }
    return ReadMoreHeader();
  }
  const std::size_t header_size = eoh + 4;
  std::string_view header = data.substr(start, header_size - start);
  // The parser knows 1.0 and 1.1 only; a later 1.x is read as the 1.1 it is compatible with.
  std::string as_http11;
  if (version.minor == 1 && header[line_end - start - 1] != '1') {
    as_http11 = header;
    as_http11[line_end - start - 1] = '1';
    header = as_http11;
  }
  std::size_t used = 0;
  boost::system::error_code ec;
  while (!ec && !parser_->is_header_done() && used < header.size()) {
    used += parser_->put(asio::buffer(header.data() + used, header.size() - used), ec);
  }
  if (ec || !parser_->is_header_done()) {
    return WriteAndClose(PlainResponse(400, "400 Bad Request"));
  }
  buffer_.consume(header_size);
  header_end_ = Clock::now();
  OnHeader();
}

void Session::ReadMoreHeader() {
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      asio::bind_executor(
          strand_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            // A client that stops half-way through its header, or too slowly, gets no answer.
            if (ec) return self->Close();
            self->buffer_.commit(n);
            self->ParseHeader();
          }));
}

void Session::OnHeader() {
  auto& msg = parser_->get();
  proto_minor_ = msg.version() == 10 ? 0 : 1;
  keep_alive_ = parser_->keep_alive();

  Request r;
  auto view = [](auto sv) { return std::string_view(sv.data(), sv.size()); };
  r.method = view(msg.method_string());
  r.target = view(msg.target());
  r.proto = proto_minor_ == 0 ? "HTTP/1.0" : "HTTP/1.1";
  r.proto_major = 1;
  r.proto_minor = proto_minor_;
  r.remote_addr = remote_addr_;

  int hosts = 0;
  std::string_view expect;
  bool has_expect = false;
  bool has_length = false;
  std::optional<std::string> codings;
  for (const auto& f : msg) {
    const std::string_view name = view(f.name_string());
    const std::string_view value = view(f.value());
    if (EqualFold(name, "Host")) {
      ++hosts;
      r.host = value;
      continue;
    }
    if (EqualFold(name, "Expect")) {
      has_expect = true;
      expect = value;
    }
    if (EqualFold(name, "Content-Length")) has_length = true;
    if (EqualFold(name, "Transfer-Encoding")) {
      codings = codings ? *codings + "," + std::string(value) : std::string(value);
    }
    r.header.Add(name, value);
  }
  // Where the body ends must be beyond doubt, or the rest of the connection could be read as
  // requests that some proxy in front took for body bytes.
  if (codings) {
    if (has_length) {
      return WriteAndClose(
          PlainResponse(400, "400 Bad Request: both Transfer-Encoding and Content-Length"));
    }
    // HTTP/1.0 has no transfer codings; a proxy of that version would not have decoded one.
    const int status = proto_minor_ == 0 ? 400 : TransferCodingStatus(*codings);
    if (status == 501) {
      return WriteAndClose(
          PlainResponse(501, "501 Not Implemented: unsupported transfer encoding"));
    }
    if (status != 0) {
      return WriteAndClose(PlainResponse(400, "400 Bad Request: invalid Transfer-Encoding"));
    }
  }
  if (hosts > 1 || (hosts == 0 && proto_minor_ == 1)) {
    return WriteAndClose(PlainResponse(400, hosts > 1
                                                ? "400 Bad Request: too many Host headers"
                                                : "400 Bad Request: missing required Host header"));
  }
  auto target = ParseTarget(r.target);
  if (!target) return WriteAndClose(PlainResponse(400, "400 Bad Request: malformed request URI"));
  r.path = std::move(target->path);
  r.raw_query = std::move(target->raw_query);
  if (!target->host.empty()) r.host = std::move(target->host);

  if (parser_->chunked()) {
    r.content_length = -1;
  } else {
    r.content_length = static_cast<std::int64_t>(parser_->content_length().value_or(0));
  }
  body_complete_ = parser_->is_done();
  // A body that came with its header is handed over as it is, with no read through the loop.
  if (!body_complete_ && !has_expect && !parser_->chunked() &&
      static_cast<std::uint64_t>(r.content_length) <= buffer_.size()) {
    const auto n = static_cast<std::size_t>(r.content_length);
    buffered_body_ = std::make_shared<MemoryBody>(
        std::string(static_cast<const char*>(buffer_.data().data()), n));
    buffer_.consume(n);
    body_complete_ = true;
    r.SetBodySource(buffered_body_);
  }
  if (proto_minor_ == 1 && has_expect) {
    if (!EqualFold(expect, "100-continue")) {
      return WriteAndClose(PlainResponse(417, "417 Expectation Failed"));
    }
    expect_continue_ = !body_complete_;
  }

  if (r.target == "*") {
    ResponseRecorder rec;
    if (r.method == "OPTIONS") {
      rec.Header().Set("Content-Length", "0");
      rec.WriteHeader(200);
    } else {
      return WriteAndClose(PlainResponse(400, "400 Bad Request"));
    }
    state_ = State::kHandling;
    return Finish(rec, false, false, false);
  }

  std::shared_ptr<NetBody> body;
  if (!body_complete_) {
    body = std::make_shared<NetBody>(weak_from_this(), loop_.ctx, r.content_length);
    r.SetBodySource(body);
  }
  Dispatch(std::move(r), std::move(body));
}

void Session::Dispatch(Request request, std::shared_ptr<NetBody> body) {
  state_ = State::kHandling;
  request.SetClientGone(client_gone_);
  // The handler has no limit of its own; the write limit is checked when it returns.
  ClearDeadline();
  // A handler that would wait for its body must not run on the loop that reads it.
  if (!body && core_.opts.runs_inline && core_.opts.runs_inline(request)) {
    return RunInline(std::move(request));
  }
  auto ctx = core::Context::WithCancel(loop_.ctx);
  request.SetContext(ctx.ctx);
  handler_cancel_ = ctx.cancel;
  BeginWatch(std::move(ctx.cancel));
  waiting_request_.emplace(std::move(request));
  waiting_body_ = std::move(body);
  loop_.coroutines.Spawn([self = shared_from_this()] { self->RunQueued(); });
}

void Session::RunInline(Request request) {
  auto ctx = core::Context::WithCancel(loop_.ctx);
  request.SetContext(ctx.ctx);
  const bool head = request.method == "HEAD";
  ResponseRecorder rec;
  const bool crashed = !CallHandler(rec, request);
  ctx.cancel();
  FinishHandled(rec, crashed, head);
}

void Session::Answered(const ResponseRecorder& rec, bool crashed, bool head) {
  EndWatch();
  FinishHandled(rec, crashed, head);
}

bool Session::CallHandler(ResponseRecorder& rec, Request& request) {
  try {
    if (core_.opts.handler) {
      core_.opts.handler(rec, request);
    } else {
      NotFound(rec, request);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void Session::FinishHandled(const ResponseRecorder& rec, bool crashed, bool head) {
  if (buffered_body_ && !buffered_body_->consumed()) body_complete_ = false;
  buffered_body_.reset();
  Finish(rec, crashed, head, false);
}

void Session::Finish(const ResponseRecorder& rec, bool crashed, bool head, bool closing) {
  if (state_ == State::kClosed) return;
  if (crashed) {
    return WriteAndClose(PlainResponse(500, "Internal Server Error\n"));
  }
  bool close = closing || !keep_alive_ || !body_complete_ || core_.shutting_down.load();
  for (const Header::Field& f : rec.sent_header()) {
    if (EqualFold(f.name, "Connection") && HasToken(f.value, "close")) close = true;
  }
  // The write limit runs from the end of the header, so a handler that used it all up gets
  // its connection closed instead of a late answer.
  const auto deadline = header_end_ + core_.opts.write_timeout;
  if (Clock::now() >= deadline) return Close();
  out_ = Serialize(rec, ResponseInfo{head, proto_minor_, close});
  SetDeadline(deadline);
  Write(close);
}

void Session::WriteAndClose(std::string bytes) {
  out_ = std::move(bytes);
  SetDeadline(Clock::now() + core_.opts.write_timeout);
  Write(true);
}

void Session::Write(bool close) {
  state_ = State::kWriting;
  // Most answers fit the socket's buffer: sending now saves a trip through the io_context.
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(out_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec) return Close();
  if (n == out_.size()) return OnWritten({}, close);
  asio::async_write(socket_, asio::buffer(out_.data() + n, out_.size() - n),
                    asio::bind_executor(strand_, [self = shared_from_this(), close](
                                                     const boost::system::error_code& ec,
                                                     std::size_t) { self->OnWritten(ec, close); }));
}

void Session::OnWritten(const boost::system::error_code& ec, bool close) {
  if (ec) return Close();
  if (close) return Linger();
  first_request_ = false;
  if (buffer_.size() > 0) {
    // A pipelined request: through the strand, so a long pipeline does not grow the stack.
    asio::post(strand_, [self = shared_from_this()] { self->NextRequest(); });
    return;
  }
  NextRequest();
}

void Session::Linger() {
  state_ = State::kClosed;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    StopTimer();
    socket_.close(ec);
    return;
  }
  SetDeadline(Clock::now() + kLingerTime);
  struct Drain {
    std::shared_ptr<Session> self;
    void operator()(const boost::system::error_code& ec, std::size_t) const {
      if (ec) {
        self->StopTimer();
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      self->socket_.async_read_some(asio::buffer(self->drain_.get(), kDrainChunk),
                                    asio::bind_executor(self->strand_, *this));
    }
  };
  if (!drain_) drain_ = std::make_unique<char[]>(kDrainChunk);
  socket_.async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                          asio::bind_executor(strand_, Drain{shared_from_this()}));
}

// The body is read on the body strand while the handler waits. EndBodyRead hands the
// result over and is the last step that touches the session, since the handler goes on with it at
// once.

void Session::StartBodyRead(std::shared_ptr<NetBody> body, std::uint64_t limit) {
  asio::post(body_strand_, [self = shared_from_this(), body = std::move(body), limit]() mutable {
    if (self->state_ != State::kHandling || !self->socket_.is_open()) {
      body->Complete(core::Error::New("http: read body: connection closed"));
      return;
    }
    self->Unwatch();
    self->body_reading_ = true;
    self->body_bytes_.clear();
    if (self->expect_continue_ && !self->sent_continue_) {
      self->sent_continue_ = true;
      self->ArmBodyTimer(self->header_end_ + self->core_.opts.write_timeout);
      asio::async_write(self->socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        asio::bind_executor(
                            self->body_strand_,
                            [self, body, limit](const boost::system::error_code& ec, std::size_t) {
                              self->body_timer_.cancel();
                              if (ec) {
                                self->keep_alive_ = false;
                                self->EndBodyRead(
                                    body, core::Error::New("http: read body: " + GoStyle(ec)));
                                return;
                              }
                              self->ReadBodyChunk(body, limit);
                            }));
      return;
    }
    self->ReadBodyChunk(std::move(body), limit);
  });
}

void Session::ArmBodyTimer(Clock::time_point deadline) {
  body_timer_.expires_at(deadline);
  body_timer_.async_wait(asio::bind_executor(
      body_strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || !self->body_reading_ || self->body_timer_.expiry() > Clock::now()) return;
        self->timed_out_ = true;
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
      }));
}

void Session::ReadBodyChunk(std::shared_ptr<NetBody> body, std::uint64_t limit) {
  // Never ask for more than one byte past the limit. The bytes go straight into the string
  // the handler gets, so no chunk buffer is allocated and freed per request.
  const std::size_t had = body_bytes_.size();
  const std::uint64_t room = limit - std::min<std::uint64_t>(limit, had);
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(kBodyChunk, room == UINT64_MAX ? room : room + 1));
  body_bytes_.resize(had + want);
  auto& b = parser_->get().body();
  b.data = body_bytes_.data() + had;
  b.size = want;
  ArmBodyTimer(request_start_ + core_.opts.read_timeout);
  http::async_read(socket_, buffer_, *parser_,
                   asio::bind_executor(
                       body_strand_, [self = shared_from_this(), body = std::move(body), limit, had,
                                      want](boost::system::error_code ec, std::size_t) mutable {
                         self->OnBodyChunk(ec, std::move(body), limit, had, want);
                       }));
}

void Session::OnBodyChunk(boost::system::error_code ec, std::shared_ptr<NetBody> body,
                          std::uint64_t limit, std::size_t had, std::size_t want) {
  const std::size_t got = want - parser_->get().body().size;
  body_bytes_.resize(had + got);
  if (body_bytes_.size() > limit) {
    body_timer_.cancel();
    EndBodyRead(body, ErrBodyTooLarge);
    return;
  }
  if (ec == http::error::need_buffer) return ReadBodyChunk(std::move(body), limit);
  body_timer_.cancel();
  if (ec) {
    keep_alive_ = false;
    if (!timed_out_ && (ec == http::error::partial_message || ec == asio::error::eof ||
                        ec == asio::error::connection_reset)) {
      PeerGone();
    }
    std::string why = timed_out_ ? "i/o timeout" : GoStyle(ec);
    EndBodyRead(body, core::Error::New("http: read body: " + why));
    return;
  }
  body_complete_ = true;
  std::string bytes = std::move(body_bytes_);
  body_bytes_.clear();
  EndBodyRead(body, std::move(bytes));
}

void Session::EndBodyRead(const std::shared_ptr<NetBody>& body, core::Result<std::string> result) {
  body_reading_ = false;
  // With the whole body read the socket is free for the watch again; start it before the
  // handler goes on.
  if (result) Watch();
  body->Complete(std::move(result));
}

// ---- Watching for the client's end -------------------------------------------------------

void Session::BeginWatch(core::CancelFunc cancel) {
  bool gone = false;
  {
    std::lock_guard lock(watch_mu_);
    watch_cancel_ = cancel;
    gone = client_gone_->load();
  }
  if (gone) return cancel();
  asio::post(body_strand_, [self = shared_from_this()] { self->Watch(); });
}

void Session::Watch() {
  std::unique_lock lock(watch_mu_);
  if (watch_pending_ || client_gone_->load() || !watch_cancel_ || body_reading_) return;
  // An end of stream that came in with the request's last bytes raised no event of its own;
  // the receive below tries the socket at once before it waits, so it is seen all the same.
  watch_pending_ = true;
  socket_.async_receive(
      asio::buffer(&watch_byte_, 1), tcp::socket::message_peek,
      asio::bind_executor(body_strand_, [self = shared_from_this(), gen = watch_gen_](
                                            const boost::system::error_code& ec, std::size_t n) {
        self->OnWatch(ec, n, gen);
      }));
}

void Session::Unwatch() {
  std::lock_guard lock(watch_mu_);
  if (!watch_pending_) return;
  watch_pending_ = false;
  ++watch_gen_;
  // Nothing else is pending on the socket while a handler runs without reading its body.
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void Session::EndWatch() {
  {
    std::lock_guard lock(watch_mu_);
    watch_cancel_ = nullptr;
  }
  Unwatch();
}

void Session::OnWatch(const boost::system::error_code& ec, std::size_t n, std::uint64_t gen) {
  {
    std::lock_guard lock(watch_mu_);
    if (gen != watch_gen_) return;
    watch_pending_ = false;
    if (ec == asio::error::operation_aborted || (!ec && n > 0)) return;
  }
  PeerGone();
}

void Session::PeerGone() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(watch_mu_);
    client_gone_->store(true);
    cancel = watch_cancel_;
  }
  if (cancel) cancel();
}

}  // namespace kavel::platform::web
