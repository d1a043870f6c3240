#include "internal/platform/web/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kavel::platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// How long a closing connection keeps reading what the client still sends, so that closing
// with unread input does not reset the connection before the client has read our answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

std::string GoStyle(const boost::system::error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && (msg.size() < 2 || msg[1] > 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool HasToken(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

std::string HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// A response the server writes on its own, before or instead of a handler, and then closes.
std::string PlainResponse(int code, std::string_view body_text) {
  std::string body(body_text);
  std::string out = "HTTP/1.1 " + std::to_string(code) + " ";
  out.append(StatusText(code));
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

struct ResponseInfo {
  bool head = false;
  int proto_minor = 1;
  bool close = false;
};

// Serialises a buffered answer: field names that are not tokens are dropped and line breaks
// inside values become spaces, so a handler cannot inject fields or a second response.
std::string Serialize(const ResponseRecorder& rec, const ResponseInfo& info) {
  const int code = rec.code();
  const Header& h = rec.sent_header();
  const std::string& body = rec.body();
  const bool body_allowed = !(code < 200 || code == 204 || code == 304);

  std::string out = info.proto_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(code);
  out.push_back(' ');
  std::string_view text = StatusText(code);
  out += text.empty() ? "status code " + std::to_string(code) : std::string(text);
  out += "\r\n";

  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  };
  std::string handler_length;
  for (const Header::Field& f : h) {
    if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), IsTokenChar)) continue;
    if (EqualFold(f.name, "Content-Length")) {
      if (handler_length.empty()) handler_length = f.value;
      continue;
    }
    if (EqualFold(f.name, "Transfer-Encoding") || EqualFold(f.name, "Connection")) continue;
    if (EqualFold(f.name, "Content-Type") && !body_allowed) continue;
    field(f.name, f.value);
  }
  if (body_allowed) {
    if (!info.head) {
      field("Content-Length", std::to_string(body.size()));
    } else if (!body.empty()) {
      field("Content-Length", std::to_string(body.size()));
    } else if (!handler_length.empty() &&
               std::all_of(handler_length.begin(), handler_length.end(),
                           [](char c) { return c >= '0' && c <= '9'; })) {
      field("Content-Length", handler_length);
    }
    if (!h.Has("Content-Type") && !body.empty()) {
      field("Content-Type", "text/plain; charset=utf-8");
    }
  }
  if (!h.Has("Date")) field("Date", HTTPDate());
  if (info.close) {
    if (info.proto_minor >= 1) field("Connection", "close");
  } else if (info.proto_minor == 0) {
    field("Connection", "keep-alive");
  }
  out += "\r\n";
  if (body_allowed && !info.head) out += body;
  return out;
}

core::Error ListenError(const std::string& addr, std::string_view op,
                        const boost::system::error_code& ec) {
  return core::Error::New("listen tcp " + addr + ": " + std::string(op) + ": " + GoStyle(ec));
}

}  // namespace

class Session;

struct Server::Core {
  explicit Core(ServerOptions o) : opts(std::move(o)), ioc(std::max(1, opts.io_threads)) {
    auto base = core::Context::WithCancel(core::Context::Background());
    base_ctx = base.ctx;
    base_cancel = base.cancel;
  }
  // Queued jobs hold work on the io_context, so they go before it does.
  ~Core() { jobs.clear(); }

  void Accept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  void AcceptDone(core::Error err);
  void Submit(std::function<void()> job);
  void WorkerLoop(std::size_t index);
  void StartThreads(const std::shared_ptr<Core>& self);
  void JoinThreads();
  void HardStop();

  ServerOptions opts;
  core::Context base_ctx = core::Context::Background();
  core::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool accept_done = false;
  bool threads_joined = false;
  core::Error accept_err;
  int port = 0;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::vector<std::thread> io_threads;

  // The worker pool, guarded by pool_mu.
  struct Worker {
    std::thread thread;
    bool busy = false;
    bool exited = false;
  };
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> jobs;
  bool pool_stop = false;
  std::vector<std::unique_ptr<Worker>> workers;

  // Declared last: destroying the io_context destroys the sessions its handlers still hold,
  // and they unregister themselves from `sessions` above.
  asio::io_context ioc;
  std::optional<Strand> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::chrono::milliseconds accept_backoff{0};
};

namespace {

// The body of the request a session is handling, read on demand from the connection.
class NetBody;

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` is bound to its own strand; every step of the session runs there.
  Session(Server::Core& core, tcp::socket socket)
      : core_(core),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        timer_(strand_),
        accepted_at_(Clock::now()) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_addr_ = FormatEndpoint(ep);
  }

  ~Session() {
    std::lock_guard lock(core_.mu);
    core_.sessions.erase(this);
    if (core_.sessions.empty()) core_.cv.notify_all();
  }

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->NextRequest(); });
  }

  // Shutdown: a connection waiting for a request closes now, any other after its answer.
  void CloseIfIdle() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->state_ == State::kIdle) self->Close();
    });
  }

  // Forcibly closes the socket; only while no I/O thread runs.
  void CloseNow() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Called by the body reader from a worker thread.
  void StartBodyRead(std::shared_ptr<NetBody> body, std::uint64_t limit);

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };

  void NextRequest();
  void WaitForRequest();
  void ParseHeader();
  void ReadMoreHeader(Clock::time_point deadline);
  void OnHeader();
  void Dispatch(Request request, std::shared_ptr<NetBody> body);
  void Finish(const ResponseRecorder& rec, bool crashed, bool head, bool closing);
  void WriteAndClose(std::string bytes);
  void OnWritten(const boost::system::error_code& ec, bool close);
  void Linger();
  void Close();
  void ArmTimer(Clock::time_point deadline);
  void ReadBodyChunk(std::shared_ptr<NetBody> body, std::uint64_t limit);

  Server::Core& core_;
  tcp::socket socket_;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string remote_addr_;
  State state_ = State::kIdle;
  bool first_request_ = true;
  bool timed_out_ = false;
  Clock::time_point accepted_at_;
  Clock::time_point request_start_;
  Clock::time_point header_end_;
  bool keep_alive_ = true;
  bool body_complete_ = true;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  int proto_minor_ = 1;
  std::string body_bytes_;
  std::string continue_bytes_;
  std::string out_;
  std::array<char, 4096> drain_{};
  std::unique_ptr<char[]> body_chunk_;
};

namespace {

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
    cv_.notify_all();
  }

  // After the handler returns the body is no longer readable.
  void Detach() {
    std::lock_guard lock(mu_);
    detached_ = true;
  }

 private:
  std::mutex call_mu_;  // one read at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::weak_ptr<Session> session_;
  core::Context base_;
  std::int64_t content_length_;
  bool pending_ = false;
  bool done_ = false;
  bool detached_ = false;
  std::string bytes_;
  core::Error err_;
};

}  // namespace

// ---- Session -------------------------------------------------------------------------------

void Session::ArmTimer(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->timer_.expiry() > Clock::now()) return;
    // Only the operation in progress fails: after a read limit the answer can still be sent.
    self->timed_out_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Session::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  timer_.cancel();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Session::NextRequest() {
  parser_.emplace();
  // Beast's defaults (8 KiB of header, 1 MB of body) do not fit: the header limit is ours and
  // the body limit belongs to the handler.
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(core_.opts.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  timed_out_ = false;
  keep_alive_ = true;
  body_complete_ = true;
  expect_continue_ = false;
  sent_continue_ = false;
  if (buffer_.size() > 0) {
    // A pipelined request is already here.
    state_ = State::kReading;
    request_start_ = Clock::now();
    ParseHeader();
    return;
  }
  WaitForRequest();
}

void Session::WaitForRequest() {
  state_ = State::kIdle;
  if (core_.shutting_down.load()) return Close();
  const auto deadline = first_request_ ? accepted_at_ + core_.opts.read_header_timeout
                                       : Clock::now() + core_.opts.idle_timeout;
  ArmTimer(deadline);
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (ec) return self->Close();
        self->buffer_.commit(n);
        self->state_ = State::kReading;
        self->request_start_ = self->first_request_ ? self->accepted_at_ : Clock::now();
        self->ParseHeader();
      });
}

void Session::ParseHeader() {
  const std::size_t max = core_.opts.max_header_bytes;
  std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const std::size_t eoh = data.substr(0, max).find("\r\n\r\n");
  if (eoh == std::string_view::npos) {
    if (data.size() >= max) {
      return WriteAndClose(PlainResponse(431, "431 Request Header Fields Too Large"));
    }
    const auto deadline =
        request_start_ + std::min(core_.opts.read_header_timeout, core_.opts.read_timeout);
    return ReadMoreHeader(deadline);
  }
  const std::size_t header_size = eoh + 4;
  std::size_t used = 0;
  boost::system::error_code ec;
  while (!ec && !parser_->is_header_done() && used < header_size) {
    used += parser_->put(asio::buffer(data.data() + used, header_size - used), ec);
  }
  if (ec || !parser_->is_header_done()) {
    return WriteAndClose(PlainResponse(400, "400 Bad Request"));
  }
  buffer_.consume(header_size);
  header_end_ = Clock::now();
  OnHeader();
}

void Session::ReadMoreHeader(Clock::time_point deadline) {
  ArmTimer(deadline);
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        // A client that stops half-way through its header, or too slowly, gets no answer.
        if (ec) return self->Close();
        self->buffer_.commit(n);
        self->ParseHeader();
      });
}

void Session::OnHeader() {
  auto& msg = parser_->get();
  proto_minor_ = msg.version() == 10 ? 0 : 1;
  keep_alive_ = parser_->keep_alive();

  Request r;
  auto str = [](auto sv) { return std::string(sv.data(), sv.size()); };
  r.method = str(msg.method_string());
  r.target = str(msg.target());
  r.proto = proto_minor_ == 0 ? "HTTP/1.0" : "HTTP/1.1";
  r.proto_major = 1;
  r.proto_minor = proto_minor_;
  r.remote_addr = remote_addr_;

  int hosts = 0;
  std::string expect;
  bool has_expect = false;
  for (const auto& f : msg) {
    std::string name = str(f.name_string());
    std::string value = str(f.value());
    if (EqualFold(name, "Host")) {
      ++hosts;
      r.host = value;
      continue;
    }
    if (EqualFold(name, "Expect")) {
      has_expect = true;
      expect = value;
    }
    r.header.Add(name, value);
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
    body = std::make_shared<NetBody>(weak_from_this(), core_.base_ctx, r.content_length);
    r.SetBodySource(body);
  }
  Dispatch(std::move(r), std::move(body));
}

void Session::Dispatch(Request request, std::shared_ptr<NetBody> body) {
  state_ = State::kHandling;
  timer_.cancel();
  struct Job {
    std::shared_ptr<Session> session;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    Request request;
    std::shared_ptr<NetBody> body;
  };
  auto job = std::make_shared<Job>(Job{shared_from_this(), asio::make_work_guard(core_.ioc),
                                       std::move(request), std::move(body)});
  core_.Submit([job] {
    auto ctx = core::Context::WithCancel(job->session->core_.base_ctx);
    job->request.SetContext(ctx.ctx);
    const bool head = job->request.method == "HEAD";
    ResponseRecorder rec;
    bool crashed = false;
    try {
      if (job->session->core_.opts.handler) {
        job->session->core_.opts.handler(rec, job->request);
      } else {
        NotFound(rec, job->request);
      }
    } catch (...) {
      crashed = true;
    }
    ctx.cancel();
    if (job->body) job->body->Detach();
    auto session = std::move(job->session);
    asio::post(session->strand_, [session, rec = std::move(rec), crashed, head]() {
      session->Finish(rec, crashed, head, false);
    });
    job->work.reset();
  });
}

void Session::Finish(const ResponseRecorder& rec, bool crashed, bool head, bool closing) {
  if (state_ == State::kClosed) return;
  if (crashed) {
    return WriteAndClose(PlainResponse(500, "Internal Server Error\n"));
  }
  bool close = closing || !keep_alive_ || !body_complete_ || core_.shutting_down.load();
  for (const std::string& v : rec.sent_header().Values("Connection")) {
    if (HasToken(v, "close")) close = true;
  }
  // The write limit runs from the end of the header, so a handler that used it all up gets
  // its connection closed instead of a late answer.
  const auto deadline = header_end_ + core_.opts.write_timeout;
  if (Clock::now() >= deadline) return Close();
  out_ = Serialize(rec, ResponseInfo{head, proto_minor_, close});
  state_ = State::kWriting;
  ArmTimer(deadline);
  asio::async_write(
      socket_, asio::buffer(out_),
      [self = shared_from_this(), close](const boost::system::error_code& ec, std::size_t) {
        self->OnWritten(ec, close);
      });
}

void Session::WriteAndClose(std::string bytes) {
  out_ = std::move(bytes);
  state_ = State::kWriting;
  ArmTimer(Clock::now() + core_.opts.write_timeout);
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->OnWritten(ec, true);
                    });
}

void Session::OnWritten(const boost::system::error_code& ec, bool close) {
  timer_.cancel();
  if (ec) return Close();
  if (close) return Linger();
  first_request_ = false;
  NextRequest();
}

void Session::Linger() {
  state_ = State::kClosed;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    socket_.close(ec);
    return;
  }
  ArmTimer(Clock::now() + kLingerTime);
  struct Drain {
    std::shared_ptr<Session> self;
    void operator()(const boost::system::error_code& ec, std::size_t) const {
      if (ec) {
        self->timer_.cancel();
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      self->socket_.async_read_some(asio::buffer(self->drain_), *this);
    }
  };
  socket_.async_read_some(asio::buffer(drain_), Drain{shared_from_this()});
}

void Session::StartBodyRead(std::shared_ptr<NetBody> body, std::uint64_t limit) {
  asio::post(strand_, [self = shared_from_this(), body = std::move(body), limit]() mutable {
    if (self->state_ != State::kHandling || !self->socket_.is_open()) {
      body->Complete(core::Error::New("http: read body: connection closed"));
      return;
    }
    self->body_bytes_.clear();
    if (self->expect_continue_ && !self->sent_continue_) {
      self->sent_continue_ = true;
      self->continue_bytes_ = "HTTP/1.1 100 Continue\r\n\r\n";
      self->ArmTimer(self->header_end_ + self->core_.opts.write_timeout);
      asio::async_write(self->socket_, asio::buffer(self->continue_bytes_),
                        [self, body, limit](const boost::system::error_code& ec, std::size_t) {
                          self->timer_.cancel();
                          if (ec) {
                            self->keep_alive_ = false;
                            body->Complete(core::Error::New("http: read body: " + GoStyle(ec)));
                            return;
                          }
                          self->ReadBodyChunk(body, limit);
                        });
      return;
    }
    self->ReadBodyChunk(std::move(body), limit);
  });
}

void Session::ReadBodyChunk(std::shared_ptr<NetBody> body, std::uint64_t limit) {
  if (!body_chunk_) body_chunk_ = std::make_unique<char[]>(kBodyChunk);
  // Never ask for more than one byte past the limit.
  const std::uint64_t room = limit - std::min<std::uint64_t>(limit, body_bytes_.size());
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(kBodyChunk, room == UINT64_MAX ? room : room + 1));
  auto& b = parser_->get().body();
  b.data = body_chunk_.get();
  b.size = want;
  ArmTimer(request_start_ + core_.opts.read_timeout);
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this(), body = std::move(body), limit, want](
                       boost::system::error_code ec, std::size_t) mutable {
                     const std::size_t got = want - self->parser_->get().body().size;
                     self->body_bytes_.append(self->body_chunk_.get(), got);
                     if (self->body_bytes_.size() > limit) {
                       self->timer_.cancel();
                       body->Complete(ErrBodyTooLarge);
                       return;
                     }
                     if (ec == http::error::need_buffer)
                       return self->ReadBodyChunk(std::move(body), limit);
                     self->timer_.cancel();
                     if (ec) {
                       self->keep_alive_ = false;
                       std::string why = self->timed_out_ ? "i/o timeout" : GoStyle(ec);
                       body->Complete(core::Error::New("http: read body: " + why));
                       return;
                     }
                     self->body_complete_ = true;
                     body->Complete(std::move(self->body_bytes_));
                     self->body_bytes_.clear();
                   });
}

// ---- Core ----------------------------------------------------------------------------------

void Server::Core::Accept() {
  acceptor->async_accept(asio::make_strand(ioc),
                         [this](const boost::system::error_code& ec, tcp::socket socket) {
                           OnAccept(ec, std::move(socket));
                         });
}

void Server::Core::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
    return AcceptDone({});
  }
  if (ec) {
    // Out of descriptors or memory, or a connection reset before accept: wait and go on.
    accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(5),
                                std::chrono::milliseconds(1000));
    accept_retry->expires_after(accept_backoff);
    accept_retry->async_wait([this](const boost::system::error_code& wait_ec) {
      if (wait_ec || !acceptor->is_open()) return AcceptDone({});
      Accept();
    });
    return;
  }
  accept_backoff = std::chrono::milliseconds(0);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    if (shutting_down.load()) {
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      session = std::make_shared<Session>(*this, std::move(socket));
      sessions.emplace(session.get(), session);
    }
  }
  if (session) session->Start();
  Accept();
}

void Server::Core::AcceptDone(core::Error err) {
  std::lock_guard lock(mu);
  accept_done = true;
  if (err) accept_err = err;
  cv.notify_all();
}

void Server::Core::Submit(std::function<void()> job) {
  std::lock_guard lock(pool_mu);
  jobs.push_back(std::move(job));
  pool_cv.notify_one();
}

void Server::Core::StartThreads(const std::shared_ptr<Core>& self) {
  const int n_io = std::max(1, opts.io_threads);
  for (int i = 0; i < n_io; ++i) {
    io_threads.emplace_back([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (...) {
          // Handlers do not throw; keep the loop alive if one ever does.
        }
      }
    });
  }
  std::lock_guard lock(pool_mu);
  const int n_workers = std::max(1, opts.workers);
  for (int i = 0; i < n_workers; ++i) {
    workers.push_back(std::make_unique<Worker>());
  }
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // Each worker keeps the core alive, so a handler that outlives the Server stays safe.
    workers[i]->thread = std::thread([self, i] { self->WorkerLoop(i); });
  }
}

void Server::Core::WorkerLoop(std::size_t index) {
  std::unique_lock lock(pool_mu);
  Worker& me = *workers[index];
  for (;;) {
    pool_cv.wait(lock, [&] { return pool_stop || !jobs.empty(); });
    if (pool_stop) break;
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    me.busy = true;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    me.busy = false;
  }
  me.exited = true;
  pool_cv.notify_all();
}

void Server::Core::JoinThreads() {
  std::vector<std::thread> io;
  {
    std::lock_guard lock(mu);
    if (threads_joined) return;
    threads_joined = true;
    io.swap(io_threads);
  }
  for (auto& t : io) t.join();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(pool_mu);
    pool_stop = true;
    dropped.swap(jobs);
    pool_cv.notify_all();
  }
  dropped.clear();
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Server::Core::HardStop() {
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    accept_done = true;
    cv.notify_all();
    if (threads_joined) return;
    threads_joined = true;
  }
  base_cancel();
  ioc.stop();
  std::vector<std::thread> io;
  {
    std::lock_guard lock(mu);
    io.swap(io_threads);
  }
  for (auto& t : io) t.join();

  // No I/O thread runs now, so sockets can be closed from here.
  boost::system::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->CloseNow();
  live.clear();

  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(pool_mu);
  pool_stop = true;
  dropped.swap(jobs);
  pool_cv.notify_all();
  pool_cv.wait(lock, [&] {
    return std::all_of(workers.begin(), workers.end(),
                       [](const auto& w) { return w->exited || w->busy; });
  });
  for (auto& w : workers) {
    if (!w->thread.joinable()) continue;
    if (w->exited) {
      w->thread.join();
    } else {
      // A handler that ignores its cancelled context; it finishes on its own.
      w->thread.detach();
    }
  }
  lock.unlock();
  dropped.clear();
}

// ---- Server --------------------------------------------------------------------------------

Server::Server(ServerOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

Server::~Server() { core_->HardStop(); }

core::Error Server::ListenAndServe() {
  if (core::Error err = Listen()) return err;
  return Serve();
}

core::Error Server::Listen() {
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  if (c.shutting_down.load()) return ErrServerClosed;
  if (c.listening) return core::Error::New("web: already listening");
  const std::string& addr = c.opts.addr;

  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return core::Error::New("listen tcp: address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return core::Error::New("listen tcp: address " + addr + ": missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return core::Error::New("listen tcp: address " + addr + ": too many colons in address");
  }
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      std::all_of(port_text.begin(), port_text.end(),
                  [](char ch) { return ch >= '0' && ch <= '9'; })) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) {
    return core::Error::New("listen tcp: lookup tcp/" + port_text + ": unknown port");
  }

  std::vector<tcp::endpoint> candidates;
  bool any = false;
  if (host.empty()) {
    any = true;
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(c.ioc);
      auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return core::Error::New("listen tcp: lookup " + host + ": no such host");
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
      }
    }
  }

  c.accept_strand.emplace(asio::make_strand(c.ioc));
  core::Error last;
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor acceptor(*c.accept_strand);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this host: the IPv4 wildcard comes next.
      last = ListenError(addr, "socket", ec);
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (any && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec && any && ep.address().is_v6() && ec != asio::error::address_in_use &&
        ec != asio::error::access_denied) {
      last = ListenError(addr, "bind", ec);
      continue;
    }
    if (ec) return ListenError(addr, "bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ListenError(addr, "listen", ec);
    c.port = acceptor.local_endpoint(ec).port();
    c.acceptor.emplace(std::move(acceptor));
    c.accept_retry.emplace(*c.accept_strand);
    c.listening = true;
    return {};
  }
  return last ? last : core::Error::New("listen tcp " + addr + ": no usable address");
}

core::Error Server::Serve() {
  std::shared_ptr<Core> c = core_;
  std::unique_lock lock(c->mu);
  if (c->shutting_down.load()) return ErrServerClosed;
  if (!c->listening) return core::Error::New("web: Serve called before Listen");
  if (c->serving) return core::Error::New("web: Serve called twice");
  c->serving = true;
  // The pending accept is the io_context's first work, so its threads do not return at once.
  c->Accept();
  c->StartThreads(c);
  c->cv.wait(lock, [&] { return c->accept_done; });
  return c->accept_err ? c->accept_err : ErrServerClosed;
}

int Server::Port() const {
  std::lock_guard lock(core_->mu);
  return core_->port;
}

core::Error Server::Shutdown(const core::Context& ctx) {
  Core& c = *core_;
  std::vector<std::weak_ptr<Session>> live;
  {
    std::lock_guard lock(c.mu);
    c.shutting_down = true;
    if (!c.serving) {
      boost::system::error_code ignored;
      if (c.acceptor) c.acceptor->close(ignored);
      c.accept_done = true;
      c.cv.notify_all();
      return {};
    }
    for (auto& [ptr, weak] : c.sessions) live.push_back(weak);
  }
  asio::post(*c.accept_strand, [&c] {
    boost::system::error_code ignored;
    c.acceptor->close(ignored);
    c.accept_retry->cancel();
  });
  for (auto& weak : live) {
    if (auto s = weak.lock()) s->CloseIfIdle();
  }
  live.clear();
  {
    std::unique_lock lock(c.mu);
    if (core::Error err =
            ctx.WaitOn(lock, c.cv, [&] { return c.sessions.empty() && c.accept_done; })) {
      return err;
    }
  }
  // Nothing is left to do, so the I/O threads return by themselves.
  c.JoinThreads();
  return {};
}

}  // namespace kavel::platform::web
