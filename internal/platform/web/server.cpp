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

using core::ascii::IsTokenChar;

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

// The Date value changes once a second, so each thread keeps the last one it formatted.
std::string_view HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formatted_at = -1;
  thread_local std::array<char, 64> buf{};
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int n = std::snprintf(buf.data(), buf.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? std::min(static_cast<std::size_t>(n), buf.size() - 1) : 0;
    formatted_at = now;
  }
  return std::string_view(buf.data(), len);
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

  std::size_t size = 160 + body.size();
  for (const Header::Field& f : h) size += f.name.size() + f.value.size() + 4;
  std::string out;
  out.reserve(size);
  out = info.proto_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(code);
  out.push_back(' ');
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out += "status code " + std::to_string(code);
  } else {
    out.append(text);
  }
  out += "\r\n";

  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    const std::size_t start = out.size();
    out.append(value);
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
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
  explicit Core(ServerOptions o) : opts(std::move(o)), free_slots(std::max(1, opts.workers)) {
    auto base = core::Context::WithCancel(core::Context::Background());
    base_ctx = base.ctx;
    base_cancel = base.cancel;
    for (int i = 0; i < std::max(1, opts.io_threads); ++i) {
      loops.push_back(std::make_unique<Loop>());
    }
  }
  ~Core() {
    // Sessions waiting for a handler slot hold sockets of the loops, so they go first; then
    // the acceptor's objects, and loop 0 before the others: its pending accept holds a socket
    // of the loop it was meant for.
    waiting.clear();
    accept_retry.reset();
    acceptor.reset();
    accept_strand.reset();
    for (auto& loop : loops) loop.reset();
  }

  // An event loop. Its home thread runs it for the server's life; while a handler on it
  // blocks, a spare thread runs it too, so its other connections keep going.
  struct Loop {
    asio::io_context ioc;
    // Keeps the home thread in run() while the loop has nothing to do.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep{
        asio::make_work_guard(ioc)};
    std::atomic<int> blocked{0};  // handlers on this loop that were given a spare
    std::atomic<int> spares{0};   // spare threads running this loop
  };

  // A server thread: the home thread of a loop, or a spare.
  struct Thread {
    Core* core = nullptr;
    Loop* home = nullptr;
    std::thread thread;
    // Low two bits: outside a handler, inside one, or inside one that was given a spare; the
    // rest counts handlers, so a stale look at a thread never matches a later handler.
    std::atomic<std::uint64_t> handler{0};
    std::atomic<std::int64_t> handler_since{0};  // steady clock, nanoseconds
    std::atomic<Loop*> loop{nullptr};            // the loop this thread runs, if any
    bool exited = false;                         // guarded by mu
  };
  static constexpr std::uint64_t kOutside = 0;
  static constexpr std::uint64_t kInside = 1;
  static constexpr std::uint64_t kRescued = 2;
  static constexpr std::uint64_t kStateMask = 3;
  // The record of the server thread this is, if any.
  static thread_local Thread* this_thread_record;

  void Accept();
  void OnAccept(const boost::system::error_code& ec, Loop& loop, tcp::socket socket);
  void AcceptDone(core::Error err);
  void StartThreads(const std::shared_ptr<Core>& self);
  void JoinThreads();
  void HardStop();
  void StopHelpers();

  // Handler slots: at most `workers` threads are inside handlers at once, so a spare is always
  // left for a loop whose home thread blocks.
  bool TryTakeSlot();
  // Runs `session`'s pending handler once a slot is free; the slot passes to it.
  void WaitForSlot(std::shared_ptr<Session> session);
  void GiveBackSlot();
  void GrantWaiting();

  // Marks the calling thread as inside a handler; false once the server is torn down, when
  // neither the handler nor anything after it may run.
  bool EnterHandler();
  // False when the server was torn down meanwhile: the thread may have been let go and the
  // connection closed under it, so it must leave the session alone.
  bool LeaveHandler();
  // The calling handler is about to wait for its loop (a body read): hand the loop to a spare
  // now rather than when the monitor notices.
  static void WillBlock();
  // Gives `t`'s loop a spare if `t` is still inside the handler seen as `seen`.
  void Rescue(Thread& t, std::uint64_t seen);
  void RunSpares(Thread& me);
  bool TryLeave(Loop& loop);
  void Monitor();

  ServerOptions opts;
  core::Context base_ctx = core::Context::Background();
  core::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> torn_down{false};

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
  std::vector<std::unique_ptr<Thread>> threads;

  std::atomic<int> free_slots;
  std::atomic<int> waiting_count{0};
  std::mutex waiting_mu;
  std::deque<std::shared_ptr<Session>> waiting;  // guarded by waiting_mu

  // Parked spare threads wait here for a loop to run.
  std::mutex park_mu;
  std::condition_variable park_cv;
  std::deque<Loop*> assignments;  // guarded by park_mu
  bool park_exit = false;         // guarded by park_mu

  std::mutex monitor_mu;
  std::condition_variable monitor_cv;
  bool monitor_stop = false;  // guarded by monitor_mu
  std::thread monitor;

  // Declared last: destroying a loop destroys the sessions its handlers still hold, and they
  // unregister themselves from `sessions` above.
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t next_loop = 0;  // on the accept strand
  std::optional<Strand> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::chrono::milliseconds accept_backoff{0};
};

namespace {

constexpr Clock::time_point kNever = Clock::time_point::max();

// The body of the request a session is handling, read on demand from the connection.
class NetBody;

}  // namespace

// A connection. Its steps run on its strand, and a handler runs on the thread that read the
// header, inside that strand, so nothing else touches the connection meanwhile. The body a
// handler asks for is read on a second strand, which owns the socket until the read is done.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` is bound to its own strand on `loop`.
  Session(Server::Core& core, Server::Core::Loop& loop, tcp::socket socket)
      : core_(core),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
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

  // Forcibly closes the socket; only while no thread runs the session.
  void CloseNow() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // A handler slot was granted to the request waiting for one.
  void RunWaiting() {
    asio::post(strand_, [self = shared_from_this()] {
      Request request = std::move(*self->waiting_request_);
      self->waiting_request_.reset();
      self->RunHandler(std::move(request), std::move(self->waiting_body_));
    });
  }

  // Called by the body reader from a handler's thread.
  void StartBodyRead(std::shared_ptr<NetBody> body, std::uint64_t limit);

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };

  void NextRequest();
  void WaitForRequest();
  void ParseHeader();
  void ReadMoreHeader();
  void OnHeader();
  void Dispatch(Request request, std::shared_ptr<NetBody> body);
  void RunHandler(Request request, std::shared_ptr<NetBody> body);
  void Finish(const ResponseRecorder& rec, bool crashed, bool head, bool closing);
  void WriteAndClose(std::string bytes);
  void Write(bool close);
  void OnWritten(const boost::system::error_code& ec, bool close);
  void Linger();
  void Close();
  void SetDeadline(Clock::time_point deadline);
  void ClearDeadline() { deadline_ = kNever; }
  void StopTimer();
  void OnTimer(const boost::system::error_code& ec, Clock::time_point armed_for);
  // On the body strand.
  void ArmBodyTimer(Clock::time_point deadline);
  void ReadBodyChunk(std::shared_ptr<NetBody> body, std::uint64_t limit);
  void EndBodyRead(const std::shared_ptr<NetBody>& body, core::Result<std::string> result);

  Server::Core& core_;
  tcp::socket socket_;
  asio::any_io_executor strand_;
  // One timer for every limit: moving a limit later leaves it armed and it re-arms itself when
  // it fires early, so a request costs no timer operations of its own.
  asio::steady_timer timer_;
  Clock::time_point deadline_ = kNever;
  Clock::time_point armed_ = kNever;
  Strand body_strand_;
  asio::steady_timer body_timer_;
  bool body_reading_ = false;  // on the body strand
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
  std::optional<Request> waiting_request_;
  std::shared_ptr<NetBody> waiting_body_;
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

  // After the handler returns the body is no longer readable. A read that a handler left
  // running on another thread still owns the socket, so this waits for it.
  void Detach() {
    std::unique_lock lock(mu_);
    detached_ = true;
    (void)base_.WaitOn(lock, cv_, [&] { return !pending_; });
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
    SetDeadline(request_start_ + std::min(core_.opts.read_header_timeout, core_.opts.read_timeout));
    ParseHeader();
    return;
  }
  WaitForRequest();
}

void Session::WaitForRequest() {
  state_ = State::kIdle;
  if (core_.shutting_down.load()) return Close();
  SetDeadline(first_request_ ? accepted_at_ + core_.opts.read_header_timeout
                             : Clock::now() + core_.opts.idle_timeout);
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (ec) return self->Close();
        self->buffer_.commit(n);
        self->state_ = State::kReading;
        self->request_start_ = self->first_request_ ? self->accepted_at_ : Clock::now();
        self->SetDeadline(self->request_start_ + std::min(self->core_.opts.read_header_timeout,
                                                          self->core_.opts.read_timeout));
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
    return ReadMoreHeader();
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

void Session::ReadMoreHeader() {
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
  // The handler has no limit of its own; the write limit is checked when it returns.
  ClearDeadline();
  if (core_.TryTakeSlot()) return RunHandler(std::move(request), std::move(body));
  waiting_request_.emplace(std::move(request));
  waiting_body_ = std::move(body);
  core_.WaitForSlot(shared_from_this());
}

void Session::RunHandler(Request request, std::shared_ptr<NetBody> body) {
  if (!core_.EnterHandler()) return;
  auto ctx = core::Context::WithCancel(core_.base_ctx);
  request.SetContext(ctx.ctx);
  const bool head = request.method == "HEAD";
  ResponseRecorder rec;
  bool crashed = false;
  try {
    if (core_.opts.handler) {
      core_.opts.handler(rec, request);
    } else {
      NotFound(rec, request);
    }
  } catch (...) {
    crashed = true;
  }
  ctx.cancel();
  if (body) body->Detach();
  if (!core_.LeaveHandler()) return;
  core_.GiveBackSlot();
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
  asio::async_write(
      socket_, asio::buffer(out_.data() + n, out_.size() - n),
      [self = shared_from_this(), close](const boost::system::error_code& ec, std::size_t) {
        self->OnWritten(ec, close);
      });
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
      self->socket_.async_read_some(asio::buffer(self->drain_), *this);
    }
  };
  socket_.async_read_some(asio::buffer(drain_), Drain{shared_from_this()});
}

// The body is read on the body strand while the handler's thread holds the session's strand
// and waits. EndBodyRead hands the result over and is the last step that touches the session,
// since the handler goes on with it at once.

void Session::StartBodyRead(std::shared_ptr<NetBody> body, std::uint64_t limit) {
  // The caller waits for the read, and the loop it may be holding has to run it.
  Server::Core::WillBlock();
  asio::post(body_strand_, [self = shared_from_this(), body = std::move(body), limit]() mutable {
    if (self->state_ != State::kHandling || !self->socket_.is_open()) {
      body->Complete(core::Error::New("http: read body: connection closed"));
      return;
    }
    self->body_reading_ = true;
    self->body_bytes_.clear();
    if (self->expect_continue_ && !self->sent_continue_) {
      self->sent_continue_ = true;
      self->continue_bytes_ = "HTTP/1.1 100 Continue\r\n\r\n";
      self->ArmBodyTimer(self->header_end_ + self->core_.opts.write_timeout);
      asio::async_write(self->socket_, asio::buffer(self->continue_bytes_),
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
  if (!body_chunk_) body_chunk_ = std::make_unique<char[]>(kBodyChunk);
  // Never ask for more than one byte past the limit.
  const std::uint64_t room = limit - std::min<std::uint64_t>(limit, body_bytes_.size());
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(kBodyChunk, room == UINT64_MAX ? room : room + 1));
  auto& b = parser_->get().body();
  b.data = body_chunk_.get();
  b.size = want;
  ArmBodyTimer(request_start_ + core_.opts.read_timeout);
  http::async_read(
      socket_, buffer_, *parser_,
      asio::bind_executor(body_strand_, [self = shared_from_this(), body = std::move(body), limit,
                                         want](boost::system::error_code ec, std::size_t) mutable {
        const std::size_t got = want - self->parser_->get().body().size;
        self->body_bytes_.append(self->body_chunk_.get(), got);
        if (self->body_bytes_.size() > limit) {
          self->body_timer_.cancel();
          self->EndBodyRead(body, ErrBodyTooLarge);
          return;
        }
        if (ec == http::error::need_buffer) return self->ReadBodyChunk(std::move(body), limit);
        self->body_timer_.cancel();
        if (ec) {
          self->keep_alive_ = false;
          std::string why = self->timed_out_ ? "i/o timeout" : GoStyle(ec);
          self->EndBodyRead(body, core::Error::New("http: read body: " + why));
          return;
        }
        self->body_complete_ = true;
        std::string bytes = std::move(self->body_bytes_);
        self->body_bytes_.clear();
        self->EndBodyRead(body, std::move(bytes));
      }));
}

void Session::EndBodyRead(const std::shared_ptr<NetBody>& body, core::Result<std::string> result) {
  body_reading_ = false;
  body->Complete(std::move(result));
}

// ---- Core ----------------------------------------------------------------------------------

thread_local Server::Core::Thread* Server::Core::this_thread_record = nullptr;

void Server::Core::Accept() {
  Loop& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(asio::make_strand(loop.ioc),
                         [this, &loop](const boost::system::error_code& ec, tcp::socket socket) {
                           OnAccept(ec, loop, std::move(socket));
                         });
}

void Server::Core::OnAccept(const boost::system::error_code& ec, Loop& loop, tcp::socket socket) {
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
      session = std::make_shared<Session>(*this, loop, std::move(socket));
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

bool Server::Core::TryTakeSlot() {
  int n = free_slots.load();
  while (n > 0) {
    if (free_slots.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void Server::Core::WaitForSlot(std::shared_ptr<Session> session) {
  {
    std::lock_guard lock(waiting_mu);
    waiting.push_back(std::move(session));
    waiting_count.fetch_add(1);
  }
  // A slot may have come back since TryTakeSlot failed.
  GrantWaiting();
}

void Server::Core::GiveBackSlot() {
  free_slots.fetch_add(1);
  if (waiting_count.load() > 0) GrantWaiting();
}

void Server::Core::GrantWaiting() {
  for (;;) {
    std::shared_ptr<Session> next;
    {
      std::lock_guard lock(waiting_mu);
      if (waiting.empty() || !TryTakeSlot()) return;
      next = std::move(waiting.front());
      waiting.pop_front();
      waiting_count.fetch_sub(1);
    }
    next->RunWaiting();
  }
}

namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A handler running longer than this is taken to block its loop.
constexpr std::int64_t kBlockedAfterNanos = 1'000'000;
constexpr auto kMonitorFast = std::chrono::milliseconds(1);
constexpr auto kMonitorSlow = std::chrono::milliseconds(16);

}  // namespace

bool Server::Core::EnterHandler() {
  Thread* me = this_thread_record;
  std::uint64_t entered = 0;
  if (me) {
    entered = ((me->handler.load() & ~kStateMask) + 4) | kInside;
    me->handler_since.store(NowNanos());
    me->handler.store(entered);
  }
  if (!torn_down.load()) return true;
  if (me) me->handler.store(entered & ~kStateMask);
  return false;
}

bool Server::Core::LeaveHandler() {
  if (Thread* me = this_thread_record) {
    // Paired with HardStop, which sets torn_down before it looks at the threads: either this
    // sees the teardown, or HardStop sees this thread outside any handler and waits for it.
    const std::uint64_t was = me->handler.exchange(me->handler.load() & ~kStateMask);
    if ((was & kStateMask) == kRescued) {
      // The spare this handler was given is no longer needed; wake the loop so it notices.
      Loop* loop = me->loop.load();
      loop->blocked.fetch_sub(1);
      asio::post(loop->ioc, [] {});
    }
  }
  return !torn_down.load();
}

void Server::Core::WillBlock() {
  Thread* me = this_thread_record;
  if (!me) return;
  const std::uint64_t seen = me->handler.load();
  if ((seen & kStateMask) == kInside) me->core->Rescue(*me, seen);
}

void Server::Core::Rescue(Thread& t, std::uint64_t seen) {
  Loop* loop = t.loop.load();
  if (!loop) return;
  loop->blocked.fetch_add(1);
  // Fails when the handler has ended, or was rescued, since it was seen; the loop read above
  // is the handler's own only if it is still the same one.
  if (!t.handler.compare_exchange_strong(seen, (seen & ~kStateMask) | kRescued)) {
    loop->blocked.fetch_sub(1);
    return;
  }
  {
    std::lock_guard lock(park_mu);
    assignments.push_back(loop);
  }
  park_cv.notify_one();
}

bool Server::Core::TryLeave(Loop& loop) {
  int n = loop.spares.load();
  while (n > loop.blocked.load()) {
    if (loop.spares.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void Server::Core::RunSpares(Thread& me) {
  for (;;) {
    Loop* loop = nullptr;
    {
      std::unique_lock lock(park_mu);
      park_cv.wait(lock, [&] { return park_exit || !assignments.empty(); });
      if (park_exit) return;
      loop = assignments.front();
      assignments.pop_front();
    }
    loop->spares.fetch_add(1);
    me.loop.store(loop);
    // One operation at a time, so the thread can leave as soon as the loop needs it no more.
    while (!TryLeave(*loop)) {
      std::size_t ran = 0;
      try {
        ran = loop->ioc.run_one();
      } catch (...) {
        ran = 1;  // handlers do not throw; keep going if one ever does
      }
      if (ran == 0) {
        // Stopped, or out of work at shutdown.
        loop->spares.fetch_sub(1);
        me.loop.store(nullptr);
        return;
      }
    }
    me.loop.store(nullptr);
  }
}

void Server::Core::Monitor() {
  auto interval = kMonitorFast;
  std::unique_lock lock(monitor_mu);
  while (!monitor_stop) {
    monitor_cv.wait_for(lock, interval);
    if (monitor_stop) break;
    const std::int64_t now = NowNanos();
    bool busy = false;
    for (const auto& t : threads) {
      const std::uint64_t seen = t->handler.load();
      if ((seen & kStateMask) != kInside) continue;
      busy = true;
      if (now - t->handler_since.load() >= kBlockedAfterNanos) Rescue(*t, seen);
    }
    // Idle servers are looked at less often.
    interval = busy ? kMonitorFast : std::min(interval * 2, kMonitorSlow);
  }
}

void Server::Core::StartThreads(const std::shared_ptr<Core>& self) {
  // One home thread per loop, and one spare per handler slot.
  const std::size_t n = loops.size() + static_cast<std::size_t>(std::max(1, opts.workers));
  for (std::size_t i = 0; i < n; ++i) {
    auto t = std::make_unique<Thread>();
    t->core = this;
    if (i < loops.size()) t->home = loops[i].get();
    threads.push_back(std::move(t));
  }
  for (const auto& t : threads) {
    // Each thread keeps the core alive, so a handler that outlives the Server stays safe.
    t->thread = std::thread([self, me = t.get()] {
      this_thread_record = me;
      if (me->home) {
        me->loop.store(me->home);
        for (;;) {
          try {
            me->home->ioc.run();
            break;
          } catch (...) {
            // Handlers do not throw; keep the loop alive if one ever does.
          }
        }
        me->loop.store(nullptr);
      } else {
        self->RunSpares(*me);
      }
      this_thread_record = nullptr;
      std::lock_guard lock(self->mu);
      me->exited = true;
      self->cv.notify_all();
    });
  }
  monitor = std::thread([this] { Monitor(); });
}

void Server::Core::StopHelpers() {
  {
    std::lock_guard lock(monitor_mu);
    monitor_stop = true;
  }
  monitor_cv.notify_all();
  if (monitor.joinable()) monitor.join();
  {
    std::lock_guard lock(park_mu);
    park_exit = true;
  }
  park_cv.notify_all();
}

void Server::Core::JoinThreads() {
  {
    std::lock_guard lock(mu);
    if (threads_joined) return;
    threads_joined = true;
  }
  StopHelpers();
  // Nothing is left to do, so the loops return once they no longer wait for more.
  for (auto& loop : loops) loop->keep.reset();
  for (auto& t : threads) {
    if (t->thread.joinable()) t->thread.join();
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
  torn_down = true;
  base_cancel();
  for (auto& loop : loops) loop->ioc.stop();
  StopHelpers();
  std::vector<Thread*> exited;
  {
    // A thread inside a handler that ignores its cancelled context finishes on its own; every
    // other thread is on its way out.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      return std::all_of(threads.begin(), threads.end(), [](const auto& t) {
        return t->exited || (t->handler.load() & kStateMask) != kOutside;
      });
    });
    for (auto& t : threads) {
      if (!t->thread.joinable()) continue;
      if (t->exited) {
        exited.push_back(t.get());
      } else {
        t->thread.detach();
      }
    }
  }
  for (Thread* t : exited) t->thread.join();

  // No thread runs a session now, so sockets can be closed from here.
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

  std::deque<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard lock(waiting_mu);
    dropped.swap(waiting);
  }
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
      tcp::resolver resolver(c.loops[0]->ioc);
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

  c.accept_strand.emplace(asio::make_strand(c.loops[0]->ioc));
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
