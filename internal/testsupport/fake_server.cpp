/*
 * Runs a small HTTP or HTTPS server on the loopback address for tests. One thread accepts
 * connections and starts another for each, which reads requests in turn, records them, runs the
 * matching handler and writes its answer with the delay, cut or trickle it asks for. Routes,
 * recorded requests and thread bookkeeping share one mutex, which is released before handlers run
 * and before threads are joined. Stopping cuts the live connections, wakes whatever sleeps and
 * then joins the threads, so a handler that blocks has to watch StopContext.
 */
#include "internal/testsupport/fake_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kavel::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A request over this limit or the header limit fails to read, and its connection ends with no
// answer and no record.
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The first match wins. The pointer leads into the given vector and is good only while that is
// unchanged.
const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

Answer NotFound(const RecordedRequest&) { return Answer::Text(404, "not found"); }

}  // namespace

// A missing header and an empty one both give ""; HasHeader tells them apart.
std::string RecordedRequest::HeaderValue(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value ? *value : "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

// Each byte depends only on its absolute position, so pieces made separately join into one
// sequence. Offset 25 with count 3 gives "zab".
std::string FillerBytes(std::size_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
  return out;
}

Answer Answer::Text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  a.body = std::move(body);
  return a;
}

Answer Answer::JSON(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.push_back({"Content-Type", "application/json"});
  a.body = std::move(body);
  return a;
}

// Lives on the heap so that threads can keep a pointer to it while the owning FakeServer is moved.
// The mutex mu guards stopping, the routes and fallback, the requests, live_fds, threads and
// finished.
struct FakeServer::Impl {
  bool tls = false;
  std::shared_ptr<const TestCA> ca;
  asio::io_context io;
  std::optional<ssl::context> ssl_ctx;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  // A pipe whose read end is polled next to the acceptor; one byte written to the other end gets
  // the accept thread out of its endless poll.
  int wake[2] = {-1, -1};
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // stop and request arrival
  bool stopping = false;
  core::Context::WithCancelResult stop_ctx = core::Context::WithCancel(core::Context::Background());
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback = NotFound;
  std::vector<RecordedRequest> requests;
  std::atomic<std::size_t> accepted{0};
  std::map<std::size_t, int> live_fds;  // connections that Stop must cut
  std::map<std::size_t, std::thread> threads;
  // Ids of connection threads that are done and wait to be joined, since a thread cannot join
  // itself.
  std::vector<std::size_t> finished;

  ~Impl() { Stop(); }

  // Also runs for an Impl that Start gave up on halfway, so the accept thread and the pipe may not
  // exist. A second call returns at once.
  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      // Cut first, so that an answer woken below cannot go out any more. An fd stays open
      // until its thread leaves live_fds under this lock, so none has been reused.
      for (const auto& [id, fd] : live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    // Lets handlers that wait on StopContext return; the joins below would otherwise wait for
    // them.
    stop_ctx.cancel();
    if (accept_thread.joinable()) {
      char byte = 'x';
      [[maybe_unused]] ssize_t n = ::write(wake[1], &byte, 1);
      accept_thread.join();
    }
    // With the accept thread joined, no connection can be added after this swap. The joins happen
    // without mu because each connection thread still needs it in Finish.
    std::map<std::size_t, std::thread> to_join;
    {
      std::lock_guard lock(mu);
      to_join.swap(threads);
      finished.clear();
    }
    for (auto& [id, thread] : to_join) thread.join();
    boost::system::error_code ec;
    acceptor.close(ec);
    for (int& fd : wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  // Returns true when the time has passed and false as soon as the server stops. A new request
  // also notifies cv, but the predicate sends the wait back to sleep. A zero delay still reports a
  // stop.
  bool SleepFor(std::chrono::milliseconds d) const {
    if (d <= std::chrono::milliseconds::zero()) {
      std::lock_guard lock(mu);
      return !stopping;
    }
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Called at each accept, so finished threads are held until the next connection or Stop. The
  // joins are done after mu is released.
  void ReapFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (std::size_t id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& thread : done) thread.join();
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the acceptor, so a stop wins over a connection that is waiting.
      if (fds[1].revents != 0) return;
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      // Ids start at 1: the first fetch_add returns 0. Connections whose TLS handshake fails later
      // are counted as well.
      const std::size_t id = accepted.fetch_add(1) + 1;
      ReapFinished();
      // Held until both maps have their entry. The new thread needs mu in Finish, so it cannot
      // look for its entries before they exist, and Stop sees both or neither.
      std::lock_guard lock(mu);
      if (stopping) return;
      live_fds[id] = socket.native_handle();
      threads.emplace(id, std::thread(&Impl::ServeConnection, this, id, std::move(socket)));
    }
  }

  void ServeConnection(std::size_t id, tcp::socket socket) {
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *ssl_ctx);
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      // A failed handshake skips the requests but still goes through Finish, which takes the
      // connection off the books.
      if (!ec) Serve(stream, id);
      Finish(id, stream.next_layer());
    } else {
      Serve(socket, id);
      Finish(id, socket);
    }
  }

  void Finish(std::size_t id, tcp::socket& socket) {
    {
      std::lock_guard lock(mu);
      // Removed before the close. Once closed, the descriptor number may be reused, and Stop would
      // then shut down something else.
      live_fds.erase(id);
    }
    boost::system::error_code ec;
    socket.close(ec);
    std::lock_guard lock(mu);
    // During a stop the id is not needed, as Stop joins the whole thread map.
    if (!stopping) finished.push_back(id);
  }

  // Returns a copy of the handler, so it runs without mu and may itself add routes or read the
  // requests. The path is compared without its query.
  Handler Route(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mu);
    auto it = routes.find({method, path});
    return it != routes.end() ? it->second : fallback;
  }

  void Record(const RecordedRequest& request) {
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    cv.notify_all();
  }

  template <class Stream>
  void Serve(Stream& stream, std::size_t id) {
    // Shared by all requests of the connection, because a read may already take in the start of
    // the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      beast::error_code ec;
      http::read_header(stream, buffer, parser, ec);
      if (ec) return;
      // Such a client holds its body back until it gets this interim reply, so it goes out before
      // the body is read.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) return;
      }
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& message = parser.get();

      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // Splits at the first "?" only: "/a?b=1?c" has path "/a" and query "b=1?c". Neither is
      // decoded.
      const auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      for (const auto& field : message) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      request.body = message.body();
      request.arrived = std::chrono::steady_clock::now();
      request.connection = id;
      // Recorded before the handler runs, so WaitForRequests can return while the answer is still
      // being made or delayed.
      Record(request);

      Answer answer;
      // An exception leaving the thread function would end the whole test process, so it becomes a
      // 500 answer.
      try {
        answer = Route(request.method, request.path)(request);
      } catch (...) {
        answer = Answer::Text(500, "handler failed");
      }
      if (!SleepFor(answer.delay)) return;
      if (answer.cut == Answer::Cut::kBeforeHead) return;
      const bool keep_alive = message.keep_alive() && !answer.close;
      if (!WriteAnswer(stream, answer, keep_alive, request.method == "HEAD")) return;
      if (!keep_alive) return;
    }
  }

  // Returns whether the connection can carry another request: false after a failed write, a stop
  // during a trickle or a cut in mid-body.
  template <class Stream>
  bool WriteAnswer(Stream& stream, const Answer& answer, bool keep_alive, bool head_request) {
    const std::size_t size = answer.generated_body.value_or(answer.body.size());
    const bool bodyless = answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
    std::string reason(
        http::obsolete_reason(http::int_to_status(static_cast<unsigned>(answer.status))));
    // Beast names a status it does not know with a placeholder in angle brackets, which is
    // replaced here.
    if (reason.empty() || reason.front() == '<') reason = "Status";
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
    for (const Header& h : answer.headers) head += h.name + ": " + h.value + "\r\n";
    // A length set by the handler is kept as it is. Otherwise the full size is announced even for
    // a cut: with cut_after 10 and 100 bytes, the head says 100 and 10 follow, so the client can
    // tell the body is incomplete.
    if (!bodyless && !FindHeader(answer.headers, "Content-Length") &&
        !FindHeader(answer.headers, "Transfer-Encoding")) {
      head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    if (!FindHeader(answer.headers, "Connection")) {
      head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    }
    head += "\r\n";
    beast::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    if (bodyless || head_request) return answer.cut != Answer::Cut::kMidBody;

    const std::size_t to_send =
        answer.cut == Answer::Cut::kMidBody ? std::min(answer.cut_after, size) : size;
    const bool trickle = answer.trickle_every > std::chrono::milliseconds::zero();
    // At least one byte per piece, or a trickle of 0 bytes would loop forever.
    const std::size_t piece = trickle ? std::max<std::size_t>(answer.trickle_bytes, 1) : kChunk;
    std::string generated;
    for (std::size_t sent = 0; sent < to_send;) {
      const std::size_t n = std::min(piece, to_send - sent);
      if (answer.generated_body) {
        // Made piece by piece, so a huge generated body never sits in memory whole.
        generated = FillerBytes(sent, n);
        asio::write(stream, asio::buffer(generated), ec);
      } else {
        asio::write(stream, asio::buffer(answer.body.data() + sent, n), ec);
      }
      if (ec) return false;
      sent += n;
      // No pause follows the last piece.
      if (trickle && sent < to_send && !SleepFor(answer.trickle_every)) return false;
    }
    return answer.cut != Answer::Cut::kMidBody;
  }
};

core::Result<FakeServer> FakeServer::Start(Options options) {
  // Writing to a client that went away must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // On any error return below, destroying impl runs Stop, which cleans up whatever was set up so
  // far.
  auto impl = std::make_unique<Impl>();
  impl->tls = options.tls;
  if (options.tls) {
    impl->ca = options.ca;
    if (!impl->ca) {
      auto shared = TestCA::Shared();
      if (!shared) return shared.error();
      impl->ca = *shared;
    }
    auto cert = impl->ca->IssueServerCert();
    if (!cert) return cert.error();
    impl->ssl_ctx.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    impl->ssl_ctx->use_certificate_chain(asio::buffer(cert->cert_pem), ec);
    if (!ec) impl->ssl_ctx->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem, ec);
    if (ec) return core::Error::New("fake server: TLS setup: " + ec.message());
  }

  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is read back after listening, so several
  // servers can run side by side.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error::New("fake server: listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return core::Error::New("fake server: listen: " + ec.message());
  // The pipe has to exist before the accept thread starts, as that thread polls it from its first
  // round.
  if (::pipe(impl->wake) != 0) return core::Error::New("fake server: pipe failed");
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return FakeServer(std::move(impl));
}

// These are defined here because destroying the unique_ptr needs the complete Impl.
FakeServer::FakeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeServer::FakeServer(FakeServer&&) noexcept = default;
FakeServer& FakeServer::operator=(FakeServer&&) noexcept = default;
FakeServer::~FakeServer() = default;

std::string FakeServer::BaseURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t FakeServer::Port() const { return impl_->port; }

bool FakeServer::TLS() const { return impl_->tls; }

const std::string& FakeServer::CAFile() const {
  // Static, so the returned reference stays valid when there is no authority.
  static const std::string kNone;
  return impl_->ca ? impl_->ca->CAFile() : kNone;
}

void FakeServer::On(std::string method, std::string path, Answer answer) {
  On(std::move(method), std::move(path),
     [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakeServer::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::OnDefault(Handler handler) {
  std::lock_guard lock(impl_->mu);
  // An empty handler brings the 404 answer back, so fallback can always be called.
  impl_->fallback = handler ? std::move(handler) : Handler(NotFound);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void FakeServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts all requests held since the last ClearRequests, not just new ones: with 2 recorded,
// waiting for 3 needs one more. On timeout the result is whether the count was reached.
bool FakeServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t FakeServer::AcceptedConnections() const { return impl_->accepted.load(); }

core::Context FakeServer::StopContext() const { return impl_->stop_ctx.ctx; }

}  // namespace kavel::testsupport
