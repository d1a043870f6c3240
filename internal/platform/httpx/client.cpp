#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/core/strings.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/httpx/observe.h"
#include "internal/platform/httpx/proxy.h"
#include "internal/platform/runtime/asio.h"
#include "internal/platform/runtime/outside.h"
#include "internal/platform/runtime/resolve.h"

namespace kavel::platform::httpx {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr core::Duration kDefaultConnectTimeout = 5s;
// An idle connection older than this is not used again: servers close theirs after a while,
// and one closed while the request is on its way costs the call.
constexpr core::Duration kMaxIdleAge = 118s;
// Largest answer head read; longer ones fail as transport errors. A trailer has the same limit.
constexpr std::uint32_t kMaxHeadBytes = 100 * 1024;
// Interim answers (100 Continue, 103 Early Hints) taken before the final one.
constexpr int kMaxInterimAnswers = 8;
// Largest chunk extension, and what a chunk's size line may hold beside it.
constexpr std::size_t kMaxChunkExtension = 4 * 1024;
constexpr std::size_t kMaxChunkLine = kMaxChunkExtension + 64;
// Receive buffer of a connection, kept between calls; it grows only for a head, a chunk line
// or a trailer split over reads, and never past their limits.
constexpr std::size_t kReadChunk = 16 * 1024;
// Bodies up to this size go out in the same write as the request head.
constexpr std::size_t kInlineBody = 16 * 1024;
// Connections kept idle per client and origin on each loop; calls beyond this many at once get
// a connection for that call alone. A loop keeps at most kMaxIdlePerLoop in all.
constexpr std::size_t kMaxIdleConnections = 32;
constexpr std::size_t kMaxIdlePerLoop = 256;

using core::ascii::IsToken;
constexpr auto EqualsIgnoreCase = core::ascii::EqualFold;

bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

core::Error TransportError(std::string_view detail) {
  return core::Wrap(ErrTransportUnknown,
                    ErrTransportUnknown.Message() + ": " + std::string(detail));
}

// Where an absolute URL goes and what its request line asks for.
struct Target {
  bool https = false;
  std::string_view host;  // as written, IPv6 addresses in brackets
  std::string_view name;  // what is looked up and verified: the host without brackets
  bool address = false;   // the host is an IP address
  std::uint16_t port = 0;
  bool default_port = true;
  std::string_view path;  // path and query as written; empty stands for "/"
};

// The parts of an http(s) URL that holds no spaces or controls. Refuses user information: a
// credential in a URL is never sent. The origin is read by Boost.URL; the path and query go out
// as the caller wrote them, escapes and all, since the server is theirs to judge.
bool ReadURL(std::string_view text, Target& t) {
  const std::size_t authority = text.find("://");
  if (authority == std::string_view::npos) return false;
  const std::size_t end = std::min(text.find_first_of("/?#", authority + 3), text.size());
  auto parsed = boost::urls::parse_absolute_uri(text.substr(0, end));
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  std::string_view target = text.substr(end);
  t.path = target.substr(0, std::min(target.find('#'), target.size()));
  if (url.scheme_id() == boost::urls::scheme::https) {
    t.https = true;
  } else if (url.scheme_id() != boost::urls::scheme::http) {
    return false;
  }
  if (!url.has_authority() || url.has_userinfo()) return false;
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      // A name is looked up as written: an escape in it names nothing.
      if (url.encoded_host().find('%') != std::string_view::npos) return false;
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.address = true;
      break;
    default:
      return false;
  }
  t.host = url.encoded_host();
  t.name = url.encoded_host_address();
  if (t.name.empty()) return false;
  t.port = t.https ? 443 : 80;
  if (const std::string_view port = url.port(); !port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) return false;
    t.default_port = p == t.port;
    t.port = static_cast<std::uint16_t>(p);
  }
  return true;
}

// Connections are kept per client, scheme, host and port.
std::string ConnectionKey(std::uint64_t client, const Target& t) {
  std::string key = std::to_string(client);
  key.append(t.https ? " https://" : " http://");
  for (char c : t.host) key.push_back(core::ascii::ToLower(c));
  key.push_back(':');
  key.append(std::to_string(t.port));
  return key;
}

// One connection, used by one call at a time and only on the loop that made it, whose reactor
// it stays registered with for its life.
struct Connection {
  explicit Connection(asio::io_context& ioc) : loop(&ioc), socket(ioc) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::io_context* loop;
  std::uint64_t client = 0;
  std::string key;
  tcp::socket socket;
  std::optional<ssl::stream<tcp::socket&>> tls;
  bool session_kept = false;  // its TLS session went to the client's cache
  SteadyClock::time_point idle_since{};
  std::string out;       // the request head as sent; storage kept
  std::vector<char> in;  // received bytes not yet parsed; storage kept

  template <class Buffers>
  boost::system::error_code Write(runtime::Cancellation& cancel, const Buffers& buffers) {
    return runtime::Await(cancel, [&](auto token) {
      if (tls) {
        asio::async_write(*tls, buffers, token);
      } else {
        asio::async_write(socket, buffers, token);
      }
    });
  }

  boost::system::error_code ReadSome(runtime::Cancellation& cancel, asio::mutable_buffer buffer,
                                     std::size_t& n) {
    return runtime::Await(cancel, [&](auto token) {
      n = tls ? tls->async_read_some(buffer, token) : socket.async_read_some(buffer, token);
    });
  }
};

// The idle connections of one loop, kept by the loop itself: they go when it shuts down, while
// the reactor they are registered with still stands. Calls on the loop take them; a lease or a
// client that goes may reach them from elsewhere.
class Pool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;  // NOLINT(readability-identifier-naming)

  explicit Pool(asio::execution_context& owner) : service(owner) {
    std::lock_guard lock(AllMutex());
    All().push_back(this);
  }

  // Made only once a connection of the loop exists, so that the loop shuts this down before
  // the socket services it depends on.
  static Pool& Of(asio::io_context& ioc) { return asio::use_service<Pool>(ioc); }
  static Pool* Existing(asio::io_context& ioc) {
    return asio::has_service<Pool>(ioc) ? &asio::use_service<Pool>(ioc) : nullptr;
  }

  // Closes the idle connections of a client that is gone, on every loop.
  static void Forget(std::uint64_t client) {
    std::lock_guard lock(AllMutex());
    for (Pool* pool : All()) pool->Drop(client);
  }

  std::unique_ptr<Connection> Take(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        std::unique_ptr<Connection> c = std::move(*it);
        idle_.erase(std::next(it).base());
        return c;
      }
    }
    return nullptr;
  }

  void GiveBack(std::unique_ptr<Connection> c) {
    c->idle_since = SteadyClock::now();
    std::unique_ptr<Connection> dropped;  // closed outside the lock
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto same = std::count_if(idle_.begin(), idle_.end(),
                                    [&](const auto& other) { return other->key == c->key; });
    if (static_cast<std::size_t>(same) >= kMaxIdleConnections) return;
    if (idle_.size() >= kMaxIdlePerLoop) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(c));
  }

 private:
  static std::mutex& AllMutex() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<Pool*>& All() {
    static auto* all = new std::vector<Pool*>;  // never freed, by design: loops outlive main
    return *all;
  }

  void Drop(std::uint64_t client) {
    std::vector<std::unique_ptr<Connection>> gone;
    std::lock_guard lock(mu_);
    for (auto& c : idle_) {
      if (c->client == client) gone.push_back(std::move(c));
    }
    std::erase(idle_, nullptr);
  }

  void shutdown() override {
    {
      std::lock_guard lock(AllMutex());
      std::erase(All(), this);
    }
    std::vector<std::unique_ptr<Connection>> gone;
    std::lock_guard lock(mu_);
    closed_ = true;
    gone.swap(idle_);
  }

  std::mutex mu_;
  bool closed_ = false;                            // guarded by mu_
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_, the most recent last
};

// Whether an idle connection can carry another request: nothing may have come on it since
// its answer (on TLS too: what a server sends unasked on an idle connection is its close or
// something worse), and the other side must not have closed it.
bool StillOpen(Connection& c) {
  pollfd p{.fd = c.socket.native_handle(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

// Reads one answer: status, fields in order, and at most `limit` body bytes.
class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  AnswerParser(std::size_t limit, std::string& body, bool head_only) : limit_(limit), body_(body) {
    eager(true);
    skip(head_only);
    header_limit(kMaxHeadBytes);
    // The caller's limit is kept here, where the rest can be left unread.
    body_limit(boost::none);
  }

  int status = 0;
  Headers headers;
  bool head_seen = false;  // the head was read whole, refused or not
  bool reached_limit = false;
  // Why the framing was refused, if it was.
  std::string_view refused;

 private:
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override {
    if (head_seen) {
      // A trailer: held to the head's limit, which the parser applies to the head alone.
      trailer_bytes_ += name.size() + value.size() + 4;
      if (trailer_bytes_ > kMaxHeadBytes) Refuse("trailer too long", ec);
      return;
    }
    headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code& ec) override {
    head_seen = true;
    // "chunked" alone frames a body as the parser reads it; any other coding would be passed
    // on as if it were the body itself.
    bool coded = false, chunked_alone = true;
    int codings = 0;
    for (const Header& h : headers) {
      if (!EqualsIgnoreCase(h.name, "Transfer-Encoding")) continue;
      coded = true;
      std::string_view rest = h.value;
      while (!rest.empty()) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        const std::string_view coding = core::TrimSpace(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
        if (coding.empty()) continue;
        ++codings;
        chunked_alone = chunked_alone && EqualsIgnoreCase(coding, "chunked");
      }
    }
    if (coded && (codings != 1 || !chunked_alone)) Refuse("transfer coding other than chunked", ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return Keep(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
    if (extensions.size() > kMaxChunkExtension) Refuse("chunk extension too long", ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Keep(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  void Refuse(std::string_view why, error_code& ec) {
    refused = why;
    ec = boost::beast::http::error::bad_transfer_encoding;
  }

  std::size_t Keep(string_view piece, error_code& ec) {
    const std::size_t take = std::min(piece.size(), limit_ - body_.size());
    body_.append(piece.data(), take);
    if (body_.size() >= limit_) {
      // Enough to know the answer is over the caller's maximum: stop reading.
      reached_limit = true;
      ec = boost::beast::http::error::body_limit;
    }
    return piece.size();
  }

  std::size_t limit_;
  std::string& body_;
  std::size_t trailer_bytes_ = 0;
};

// How much unparsed framing may wait for more bytes once the head is read: the line of a
// chunk's size, or after the last chunk's line its trailer.
std::size_t FramingLimit(const char* pending, std::size_t n) {
  std::string_view rest(pending, n);
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
  return rest.find("\r\n") == std::string_view::npos ? kMaxChunkLine
                                                     : kMaxChunkLine + kMaxHeadBytes;
}

core::Error ValidateRequest(const Request& request, Target& target) {
  if (!IsToken(request.method)) return TransportError("invalid request method");
  const bool plain = std::none_of(request.url.begin(), request.url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
  if (!plain || !ReadURL(request.url, target)) return TransportError("invalid request URL");
  if (request.method == "HEAD" && !request.body.empty()) return TransportError("HEAD with a body");
  if (request.connect_timeout && *request.connect_timeout <= core::Duration::zero()) {
    return TransportError("connect timeout must be positive");
  }
  for (const Header& h : request.headers) {
    if (!IsToken(h.name) || !IsFieldValue(h.value)) return TransportError("invalid request header");
  }
  return {};
}

std::string HostField(std::string_view host, std::uint16_t port, bool with_port) {
  std::string out(host);
  if (with_port) out.append(":").append(std::to_string(port));
  return out;
}

// The request head as Beast writes it: request line, Host (unless the caller set one), the
// caller's fields in order, the trace state and parent unless the caller set them, and the
// body's length.
void WriteHead(const Request& request, const Target& target, const core::RequestNotes* notes,
               std::string& out) {
  http::request<http::empty_body> head;
  head.method_string(request.method);
  if (target.path.empty() || target.path.front() == '?') {
    head.target("/" + std::string(target.path));
  } else {
    head.target(target.path);
  }
  head.version(11);
  bool has_host = false, has_trace = false, has_state = false;
  for (const Header& h : request.headers) {
    has_host = has_host || EqualsIgnoreCase(h.name, "Host");
    has_trace = has_trace || EqualsIgnoreCase(h.name, "traceparent");
    has_state = has_state || (EqualsIgnoreCase(h.name, "tracestate") && !h.value.empty());
  }
  if (!has_host) {
    head.insert(http::field::host, HostField(target.host, target.port, !target.default_port));
  }
  for (const Header& h : request.headers) {
    if (EqualsIgnoreCase(h.name, "Content-Length") ||
        EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    head.insert(h.name, h.value);
  }
  if (notes != nullptr && !has_state) {
    const std::string state = notes->TraceState();
    if (!state.empty() && IsFieldValue(state)) head.insert("tracestate", state);
  }
  if (notes != nullptr && !has_trace) {
    const std::string trace_parent = notes->TraceParent();
    if (!trace_parent.empty()) head.insert("traceparent", trace_parent);
  }
  const std::string& m = request.method;
  if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    head.insert(http::field::content_length, std::to_string(request.body.size()));
  }
  out.clear();
  http::serializer<true, http::empty_body> writer(head);
  boost::beast::error_code ec;
  while (!writer.is_done()) {
    writer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      writer.consume(n);
    });
    if (ec) break;  // an empty body cannot fail
  }
}

core::Error BodyError(const core::Context& ctx, std::string_view detail) {
  auto node = std::make_shared<core::Error::Node>();
  node->message = ErrInvalidUpstreamResponse.Message() + ": reading body: " + std::string(detail);
  node->causes.push_back(ErrInvalidUpstreamResponse);
  if (core::Error ctx_err = ctx.Err()) {
    node->message += " (" + ctx_err.Message() + ")";
    node->causes.push_back(ctx_err);
  }
  return core::Error(std::move(node));
}

std::string FailureText(const runtime::Cancellation& cancel, const boost::system::error_code& ec) {
  if (cancel.context_ended()) return "context ended";
  if (cancel.timed_out()) return "timed out";
  return ec.message();
}

// How one answer's reading ended.
struct Read {
  bool complete = false;  // the whole answer, or as much as the caller wanted
  bool reusable = false;  // the connection can carry another request
  bool stray = false;     // bytes came after the answer
  std::string failure;    // why it is not complete
};

Read ReadAnswer(runtime::Cancellation& cancel, Connection& c, std::optional<AnswerParser>& parser,
                std::size_t limit, std::string& body, bool head_only) {
  Read read;
  std::vector<char>& in = c.in;
  if (in.size() < kReadChunk) in.resize(kReadChunk);
  std::size_t have = 0;
  int interim = 0;
  parser.emplace(limit, body, head_only);
  // On a plain connection nothing can be there before the answer starts to arrive, so the
  // first read waits instead of trying; TLS may hold bytes read already, so it is asked.
  if (!c.tls) {
    if (auto ec = runtime::Await(
            cancel, [&](auto token) { c.socket.async_wait(tcp::socket::wait_read, token); })) {
      read.failure = FailureText(cancel, ec);
      return read;
    }
  }
  for (;;) {
    while (have > 0) {
      boost::beast::error_code ec;
      const std::size_t used = parser->put(asio::const_buffer(in.data(), have), ec);
      if (used > 0) {
        std::memmove(in.data(), in.data() + used, have - used);
        have -= used;
      }
      if (ec == http::error::need_more) break;
      if (ec) {
        read.complete = parser->reached_limit;
        if (!read.complete) {
          read.failure = parser->refused.empty() ? ec.message() : std::string(parser->refused);
        }
        return read;
      }
      if (parser->is_done()) {
        if (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
          if (++interim > kMaxInterimAnswers) {
            read.failure = "too many interim answers";
            return read;
          }
          parser.emplace(limit, body, head_only);
          continue;
        }
        read.complete = true;
        read.stray = have != 0;
        read.reusable = parser->keep_alive() && !read.stray;
        return read;
      }
      if (used == 0) break;
    }
    if (have == in.size()) {
      const std::size_t cap = parser->is_header_done() ? FramingLimit(in.data(), have)
                                                       : std::size_t{kMaxHeadBytes} + kReadChunk;
      if (in.size() >= cap) {
        read.failure = "answer framing too long";
        return read;
      }
      in.resize(std::min(in.size() * 2, cap));
    }
    std::size_t n = 0;
    const auto ec = c.ReadSome(cancel, asio::buffer(in.data() + have, in.size() - have), n);
    if (ec || n == 0) {
      boost::beast::error_code put_ec;
      const bool closed = ec == asio::error::eof || ec == ssl::error::stream_truncated;
      // The other side closed: that ends an answer whose length is its connection's.
      if (closed && parser->got_some()) parser->put_eof(put_ec);
      read.complete = closed && !put_ec && parser->is_done();
      if (read.complete) return read;
      if (!parser->got_some() && closed) {
        // The request may have arrived and been acted on: the outcome is unknown, and the
        // request is not sent again.
        read.failure = "connection closed before an answer";
      } else {
        read.failure = closed ? "connection closed" : FailureText(cancel, ec);
      }
      return read;
    }
    have += n;
  }
}

// What a client's calls share: its settings, its TLS context and the sessions to resume.
struct Shared : std::enable_shared_from_this<Shared> {
  std::uint64_t id = 0;
  core::Duration timeout{};
  core::Duration connect_timeout{};
  core::Duration max_idle_age{};
  metrics::Target target = metrics::Target::kOther;
  ProxySettings proxies;
  mutable std::optional<ssl::context> tls;  // SSL_new is safe on a shared context
  std::string tls_error;  // why no TLS call can be made, when the authorities could not be read

  mutable std::mutex sessions_mu;
  mutable std::unordered_map<std::string, SSL_SESSION*> sessions;  // guarded by sessions_mu

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    Pool::Forget(id);
    for (auto& [key, session] : sessions) SSL_SESSION_free(session);
  }

  // A session to resume on a new connection to `key`, owned by the caller; or null.
  SSL_SESSION* Session(const std::string& key) const {
    std::lock_guard lock(sessions_mu);
    auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

  void KeepSession(const std::string& key, SSL* ssl) const {
    SSL_SESSION* session = SSL_get1_session(ssl);
    if (session == nullptr) return;
    if (SSL_SESSION_is_resumable(session) != 1) {
      SSL_SESSION_free(session);
      return;
    }
    std::lock_guard lock(sessions_mu);
    SSL_SESSION*& slot = sessions[key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = session;
  }
};

std::atomic<std::uint64_t> next_client_id{1};

// The addresses to connect to, the lookup bounded by `deadline` and `ctx`.
core::Result<tcp::resolver::results_type> Resolve(const core::Context& ctx, std::string_view name,
                                                  std::uint16_t port,
                                                  SteadyClock::time_point deadline) {
  tcp::resolver::results_type found;
  switch (runtime::Resolve(ctx, name, port, deadline, found)) {
    case runtime::Lookup::kFound:
      return found;
    case runtime::Lookup::kContextEnded:
      return ctx.Err();
    case runtime::Lookup::kTimedOut:
      return TransportError("name lookup timed out");
    default:
      return TransportError("cannot resolve host");
  }
}

// Opens a tunnel through `proxy` to `target`: the proxy's answer must be a 2xx head and
// nothing after it.
std::optional<std::string> Tunnel(runtime::Cancellation& cancel, Connection& c, const Proxy& proxy,
                                  const Target& target) {
  const std::string authority = HostField(target.host, target.port, true);
  c.out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) {
    c.out += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  c.out += "\r\n";
  if (auto ec = c.Write(cancel, asio::buffer(c.out))) return FailureText(cancel, ec);
  std::optional<AnswerParser> parser;
  std::string body;
  Read read = ReadAnswer(cancel, c, parser, 0, body, /*head_only=*/true);
  if (!read.complete) return "proxy: " + read.failure;
  if (parser->status < 200 || parser->status > 299) return "proxy refused the tunnel";
  if (read.stray) return "proxy sent more than its answer";
  return std::nullopt;
}

}  // namespace

struct Client::Impl : Shared {
  core::Result<std::unique_ptr<Connection>> Connect(const core::Context& ctx,
                                                    const Request& request, const Target& target,
                                                    std::string key,
                                                    SteadyClock::time_point deadline) const;
  // One call on a request already checked, `target` being its URL's parts; in a coroutine.
  core::Result<Response> Exchange(const core::Context& ctx, const Request& request,
                                  const Target& target, std::size_t max_body_bytes) const;
  std::unique_ptr<Connection> Take(asio::io_context& ioc, const std::string& key) const;
};

struct Lease::State {
  std::mutex mu;
  std::unique_ptr<Connection> connection;  // guarded by mu
  std::weak_ptr<const Shared> client;      // whose pool it goes back to, while it lives

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // An answer nobody accepted may have been a stray one: its connection is closed.
  ~State() { Release(false); }

  void Release(bool accepted) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(mu);
      c = std::move(connection);
    }
    if (!c || !accepted) return;
    // The client holds it back from going while the connection is given to its pool.
    if (const auto owner = client.lock()) {
      Pool& pool = Pool::Of(*c->loop);
      pool.GiveBack(std::move(c));
    }
  }
};

void Lease::Accept() const {
  if (state_) state_->Release(true);
}

void Lease::Refuse() const {
  if (state_) state_->Release(false);
}

std::unique_ptr<Connection> Client::Impl::Take(asio::io_context& ioc,
                                               const std::string& key) const {
  Pool* pool = Pool::Existing(ioc);
  if (pool == nullptr) return nullptr;
  for (;;) {
    std::unique_ptr<Connection> c = pool->Take(key);
    if (!c) return nullptr;
    if (SteadyClock::now() - c->idle_since < max_idle_age && StillOpen(*c)) return c;
  }
}

core::Result<std::unique_ptr<Connection>> Client::Impl::Connect(
    const core::Context& ctx, const Request& request, const Target& target, std::string key,
    SteadyClock::time_point deadline) const {
  if (target.https && !tls) return TransportError(tls_error);
  const Proxy* proxy = proxies.For(target.https, target.name);
  if (proxy != nullptr && !proxy->usable) return TransportError("unusable proxy setting");
  const auto connect_deadline =
      std::min(deadline, SteadyClock::now() + request.connect_timeout.value_or(connect_timeout));

  asio::io_context& ioc = runtime::Current()->ioc;
  auto c = std::make_unique<Connection>(ioc);
  c->client = id;
  c->key = std::move(key);
  auto endpoints = proxy != nullptr ? Resolve(ctx, proxy->name, proxy->port, connect_deadline)
                                    : Resolve(ctx, target.name, target.port, connect_deadline);
  if (!endpoints) return endpoints.error();

  runtime::Cancellation cancel(ctx, connect_deadline);
  if (auto ec = runtime::Await(
          cancel, [&](auto token) { asio::async_connect(c->socket, *endpoints, token); })) {
    if (core::Error err = ctx.Err()) return err;
    return TransportError(cancel.timed_out() ? "connect timed out" : "connect: " + ec.message());
  }
  boost::system::error_code ignored;
  c->socket.set_option(tcp::no_delay(true), ignored);
  if (proxy != nullptr) {
    if (auto failure = Tunnel(cancel, *c, *proxy, target)) {
      if (core::Error err = ctx.Err()) return err;
      return TransportError(*failure);
    }
  }
  if (!target.https) return c;

  c->tls.emplace(c->socket, *tls);
  SSL* ssl = c->tls->native_handle();
  const std::string name(target.name);
  // The name a certificate must carry: the URL's host, or its address.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (target.address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return TransportError("cannot verify the host");
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return TransportError("cannot verify the host");
    }
  }
  const std::string origin = c->key.substr(c->key.find(' ') + 1);
  if (SSL_SESSION* session = Session(origin)) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  if (auto ec = runtime::Await(
          cancel, [&](auto token) { c->tls->async_handshake(ssl::stream_base::client, token); })) {
    if (core::Error err = ctx.Err()) return err;
    return TransportError(cancel.timed_out() ? "TLS handshake timed out"
                                             : "TLS handshake: " + ec.message());
  }
  return c;
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return "";
}

core::Error GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  return {};
}

core::Result<Client> Client::New(ClientOptions options) {
  if (core::Error err = GlobalInit()) return err;
  if (options.timeout <= core::Duration::zero())
    return core::Error::New("http client: timeout must be positive");
  auto impl = std::make_shared<Impl>();
  impl->id = next_client_id.fetch_add(1);
  impl->timeout = options.timeout;
  impl->target = options.target;
  impl->max_idle_age = options.max_idle_age.value_or(kMaxIdleAge);
  impl->connect_timeout =
      options.connect_timeout.value_or(std::min(options.timeout, kDefaultConnectTimeout));
  if (impl->connect_timeout <= core::Duration::zero()) {
    return core::Error::New("http client: connect timeout must be positive");
  }
  impl->proxies = ProxySettings::FromEnvironment();

  std::string ca_file;
  if (options.ca_file) {
    ca_file = *options.ca_file;
  } else if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr) {
    ca_file = env;
  }
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (!ec) tls.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (ca_file.empty()) {
      tls.set_default_verify_paths(ec);
    } else {
      tls.load_verify_file(ca_file, ec);
    }
  }
  // TLS offers only HTTP/1.1, the protocol these connections speak.
  static constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (!ec && SSL_CTX_set_alpn_protos(tls.native_handle(), kALPN, sizeof kALPN) != 0) {
    ec = asio::error::invalid_argument;
  }
  if (ec) {
    // Calls over TLS fail closed; plain ones still go.
    impl->tls_error = "cannot read the trusted authorities";
  } else {
    impl->tls.emplace(std::move(tls));
  }
  return Client(std::move(impl));
}

core::Result<Response> Client::Send(const core::Context& ctx, const Request& request,
                                    std::size_t max_body_bytes) const {
  if (core::Error err = ctx.Err()) return err;
  Target target;
  if (core::Error err = ValidateRequest(request, target)) return err;
  // Only what was put on the wire is counted, answered or not.
  const auto start = SteadyClock::now();
  std::optional<core::Result<Response>> sent;
  runtime::InCoroutine(
      [&] { sent.emplace(impl_->Exchange(ctx, request, target, max_body_bytes)); });
  const auto elapsed = SteadyClock::now() - start;
  metrics::CountCall(impl_->target, *sent ? (*sent)->status : 0, elapsed);
  if (auto* notes = ctx.Notes()) {
    notes->AddCall(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  }
  ObserveCall(ctx, impl_->target, request, *sent, max_body_bytes, elapsed);
  return std::move(*sent);
}

core::Result<Response> Client::Impl::Exchange(const core::Context& ctx, const Request& request,
                                              const Target& target,
                                              std::size_t max_body_bytes) const {
  // One millisecond over, so a limit that comes from the context fires after it has ended.
  const auto deadline = SteadyClock::now() +
                        std::chrono::ceil<std::chrono::milliseconds>(
                            std::min(timeout, std::max(ctx.TimeLeft(), core::Duration(1ms)))) +
                        1ms;
  asio::io_context& ioc = runtime::Current()->ioc;
  std::string key = ConnectionKey(id, target);
  std::unique_ptr<Connection> c = Take(ioc, key);
  if (!c) {
    auto made = Connect(ctx, request, target, std::move(key), deadline);
    if (!made) {
      if (core::Error err = ctx.Err()) return err;
      return made.error();
    }
    c = std::move(made).value();
  }

  runtime::Cancellation cancel(ctx, deadline);
  WriteHead(request, target, ctx.Notes(), c->out);
  const bool inline_body = request.body.size() <= kInlineBody;
  if (inline_body) c->out.append(request.body);
  const std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(c->out), inline_body ? asio::const_buffer() : asio::buffer(request.body)};
  const auto unsent = c->Write(cancel, buffers);

  const std::size_t limit = max_body_bytes == SIZE_MAX ? SIZE_MAX : max_body_bytes + 1;
  std::optional<AnswerParser> parser;
  std::string body;
  Read read;
  if (unsent) {
    read.failure = FailureText(cancel, unsent);
  } else {
    read = ReadAnswer(cancel, *c, parser, limit, body, request.method == "HEAD");
  }
  if (read.complete && c->tls && !c->session_kept) {
    c->session_kept = true;
    KeepSession(c->key.substr(c->key.find(' ') + 1), c->tls->native_handle());
  }

  if (!parser || !parser->head_seen || parser->status < 200) {
    if (core::Error err = ctx.Err()) return err;
    if (read.complete) return TransportError("no answer head");
    return TransportError(read.failure);
  }
  Response response;
  response.status = parser->status;
  response.headers = std::move(parser->headers);
  response.body = std::move(body);
  if (!read.complete) response.body_error = BodyError(ctx, read.failure);
  if (read.reusable) {
    auto state = std::make_shared<Lease::State>();
    state->connection = std::move(c);
    state->client = weak_from_this();
    response.lease = Lease(std::move(state));
  }
  return response;
}

DoResult Do(const core::Context& ctx, const Client& client, const Request& request) {
  core::Result<Response> sent = client.Send(ctx, request, kMaxResponseBytes);
  if (!sent) {
    if (core::Error err = ctx.Err()) return {{}, 0, err};
    return {{}, 0, ErrTransportUnknown};
  }
  Response& response = *sent;
  if (response.body_error || response.body.size() > kMaxResponseBytes) {
    response.lease.Refuse();
    return {{}, response.status, ErrInvalidUpstreamResponse};
  }
  return {std::move(response.body), response.status, {}, std::move(response.lease)};
}

}  // namespace kavel::platform::httpx
