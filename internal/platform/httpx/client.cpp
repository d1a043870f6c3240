#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/core/fiber.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/httpx/observe.h"

namespace kavel::platform::httpx {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr core::Duration kDefaultConnectTimeout = 5s;
// An idle connection older than this is not used again: servers close theirs after a while,
// and one closed while the request is on its way costs the call.
constexpr core::Duration kMaxIdleAge = 118s;
// Largest answer head read; longer ones fail as transport errors.
constexpr std::uint32_t kMaxHeadBytes = 100 * 1024;
// Receive buffer of a connection, kept between calls; it grows only for a head or a chunk
// line split over reads, and never past kMaxFramingBytes.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxFramingBytes = 2 * kMaxHeadBytes;
// Bodies up to this size go out in the same write as the request head.
constexpr std::size_t kInlineBody = 16 * 1024;

using core::ascii::IsToken;
constexpr auto EqualsIgnoreCase = core::ascii::EqualFold;

bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

core::Error TransportError(std::string_view detail) {
  return core::Wrap(ErrTransportUnknown,
                    ErrTransportUnknown.Message() + ": " + std::string(detail));
}

// Where an absolute URL goes and what its request line asks for.
struct Target {
  bool https = false;
  std::string_view host;  // as written, IPv6 addresses in brackets
  int port = 0;
  bool default_port = true;
  std::string_view path;  // path and query as written; empty stands for "/"
};

// Splits an http(s) URL that holds no spaces or controls. Refuses user information: a
// credential in a URL is never sent.
bool SplitURL(std::string_view url, Target& t) {
  if (StartsWithIgnoreCase(url, "https://")) {
    t.https = true;
    url.remove_prefix(8);
  } else if (StartsWithIgnoreCase(url, "http://")) {
    url.remove_prefix(7);
  } else {
    return false;
  }
  const std::size_t end = std::min(url.find_first_of("/?#"), url.size());
  std::string_view authority = url.substr(0, end);
  std::string_view rest = url.substr(end);
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  t.path = rest;
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    t.host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    t.host = authority.substr(0, std::min(colon, authority.size()));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty() || t.host == "[]") return false;
  t.port = t.https ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) return false;
    t.default_port = p == t.port;
    t.port = p;
  }
  return true;
}

// Connections are kept per scheme, host and port.
std::string ConnectionKey(const Target& t) {
  std::string key = t.https ? "https://" : "http://";
  for (char c : t.host) key.push_back(core::ascii::ToLower(c));
  key.push_back(':');
  key.append(std::to_string(t.port));
  return key;
}

// Curl's share handle; one mutex per kind of shared data (DNS, TLS sessions, the share's
// own bookkeeping).
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() = default;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  auto* share = static_cast<Share*>(userp);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) share->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* userp) {
  auto* share = static_cast<Share*>(userp);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) share->locks[data].unlock();
}

// One connection, used by one call at a time and only on the loop that made it (or by plain
// threads, for one a thread made), whose socket it stays registered with for its life. Curl
// makes it (name lookup, connect, TLS and its checks) and then carries the bytes; the request
// and the answer's framing are this file's, so no call sends its request twice. Curl keeps a
// connection of its own making usable only while its transfer stays in the multi handle, so
// the pair lives as long as the connection.
struct Connection {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;  // easy is in multi
  std::string key;
  bool tls = false;
  curl_socket_t fd = CURL_SOCKET_BAD;
  core::fiber::Socket watch;  // fd, as the loop watches it
  SteadyClock::time_point idle_since{};
  // What the connect waits for, as curl last told: its sockets and its next timeout.
  struct Socket {
    curl_socket_t fd;
    int what;  // CURL_POLL_IN, CURL_POLL_OUT or both
    core::fiber::Socket watch;
  };
  std::vector<Socket> sockets;
  long timer_ms = -1;    // none
  std::string out;       // the request as sent; storage kept
  std::vector<char> in;  // received bytes not yet parsed; storage kept

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // The loop lets go of the sockets before curl closes them.
    watch.Reset();
    for (Socket& s : sockets) s.watch.Reset();
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  std::vector<Connection::Socket>& sockets = static_cast<Connection*>(userp)->sockets;
  auto it = std::find_if(sockets.begin(), sockets.end(),
                         [fd](const Connection::Socket& s) { return s.fd == fd; });
  if (what == CURL_POLL_REMOVE) {
    // Curl closes the socket next: the loop lets go of it first.
    if (it != sockets.end()) sockets.erase(it);
  } else if (it == sockets.end()) {
    sockets.push_back({fd, what, core::fiber::Socket(fd)});
  } else {
    it->what = what;
  }
  return 0;
}

int OnTimer(CURLM*, long timeout_ms, void* userp) {
  static_cast<Connection*>(userp)->timer_ms = timeout_ms;
  return 0;
}

// Waits for the connect's first socket or its timeout, until `until`, and lets curl act on
// what came of it; a second socket (another address tried) is looked at when curl's timer
// runs out.
CURLMcode Drive(const core::Context& ctx, Connection& c, SteadyClock::time_point until,
                int& running) {
  if (c.sockets.empty() || until <= SteadyClock::now()) {
    return curl_multi_socket_action(c.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  Connection::Socket& s = c.sockets.front();
  const short events = static_cast<short>(((s.what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                          ((s.what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
  // Curl may ask again for what the socket already is, which the loop reports only on a
  // change: the socket is asked first.
  pollfd p{.fd = s.fd, .events = events, .revents = 0};
  int ready = ::poll(&p, 1, 0);
  if (ready == 0) {
    const core::fiber::Waited w = s.watch.Wait(events, until, ctx);
    if (w == core::fiber::Waited::kContextEnded) return CURLM_OK;
    if (w == core::fiber::Waited::kFailed) return CURLM_INTERNAL_ERROR;
    ready = w == core::fiber::Waited::kReady ? 1 : 0;
    p.revents = ready != 0 ? events : short{0};
  }
  if (ready <= 0) return curl_multi_socket_action(c.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  if ((p.revents & POLLNVAL) != 0) {
    // Closed without curl saying so: nothing to wait for there.
    OnSocket(nullptr, s.fd, CURL_POLL_REMOVE, &c, nullptr);
    return curl_multi_socket_action(c.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  int mask = 0;
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) mask |= CURL_CSELECT_IN;
  if ((p.revents & (POLLOUT | POLLERR)) != 0) mask |= CURL_CSELECT_OUT;
  return curl_multi_socket_action(c.multi, s.fd, mask, &running);
}

long CeilMillis(core::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  constexpr long long kMax = 24LL * 3600 * 1000;
  return static_cast<long>(std::clamp<long long>(ms, 1, kMax));
}

using core::fiber::Waited;

// Waits until the connection's socket is ready for `events`, the call's time is up or its
// context ends.
Waited WaitFor(const core::Context& ctx, Connection& c, short events,
               SteadyClock::time_point deadline) {
  return c.watch.Wait(events, deadline, ctx);
}

std::string_view WaitFailure(Waited w) {
  switch (w) {
    case Waited::kTimedOut:
      return "timed out";
    case Waited::kContextEnded:
      return "context ended";
    default:
      return "cannot wait for the connection";
  }
}

// Whether an idle connection can carry another request: nothing may have come on it but
// what TLS keeps to itself (session tickets), and the other side must not have closed it.
bool StillOpen(Connection& c) {
  pollfd p{.fd = c.fd, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready == 0) return true;
  if (ready < 0) return false;
  char byte = 0;
  std::size_t n = 0;
  return curl_easy_recv(c.easy, &byte, 1, &n) == CURLE_AGAIN;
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
  bool reached_limit = false;

 private:
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return Keep(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Keep(body, ec);
  }
  void on_finish_impl(error_code&) override {}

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
};

core::Error ValidateRequest(const Request& request, Target& target) {
  if (!IsToken(request.method)) return TransportError("invalid request method");
  const bool plain = std::none_of(request.url.begin(), request.url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
  if (!plain || !SplitURL(request.url, target)) return TransportError("invalid request URL");
  if (request.method == "HEAD" && !request.body.empty()) return TransportError("HEAD with a body");
  if (request.connect_timeout && *request.connect_timeout <= core::Duration::zero()) {
    return TransportError("connect timeout must be positive");
  }
  for (const Header& h : request.headers) {
    if (!IsToken(h.name) || !IsFieldValue(h.value)) return TransportError("invalid request header");
  }
  return {};
}

// The request head: request line, Host (unless the caller set one), the caller's fields in
// order, the trace parent unless the caller set one, and the body's length.
void WriteHead(const Request& request, const Target& target, const std::string& trace_parent,
               std::string& out) {
  out.clear();
  out.append(request.method).push_back(' ');
  if (target.path.empty() || target.path.front() == '?') out.push_back('/');
  out.append(target.path).append(" HTTP/1.1\r\n");
  bool has_host = false, has_trace = false;
  for (const Header& h : request.headers) {
    has_host = has_host || EqualsIgnoreCase(h.name, "Host");
    has_trace = has_trace || EqualsIgnoreCase(h.name, "traceparent");
  }
  if (!has_host) {
    out.append("Host: ").append(target.host);
    if (!target.default_port) out.append(":").append(std::to_string(target.port));
    out.append("\r\n");
  }
  for (const Header& h : request.headers) {
    if (EqualsIgnoreCase(h.name, "Content-Length") ||
        EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    out.append(h.name).append(h.value.empty() ? ":" : ": ").append(h.value).append("\r\n");
  }
  if (!trace_parent.empty() && !has_trace) {
    out.append("traceparent: ").append(trace_parent).append("\r\n");
  }
  const std::string& m = request.method;
  if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    out.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  out.append("\r\n");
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

// Writes all of `data`, or says why not.
std::optional<std::string> WriteAll(const core::Context& ctx, Connection& c, std::string_view data,
                                    SteadyClock::time_point deadline) {
  while (!data.empty()) {
    std::size_t n = 0;
    const CURLcode rc = curl_easy_send(c.easy, data.data(), data.size(), &n);
    data.remove_prefix(std::min(n, data.size()));
    if (rc == CURLE_AGAIN) {
      if (Waited w = WaitFor(ctx, c, POLLOUT, deadline); w != Waited::kReady) {
        return std::string(WaitFailure(w));
      }
    } else if (rc != CURLE_OK) {
      return std::string(curl_easy_strerror(rc));
    }
  }
  return std::nullopt;
}

// How one answer's reading ended.
struct Read {
  bool complete = false;  // the whole answer, or as much as the caller wanted
  bool reusable = false;  // the connection can carry another request
  std::string failure;    // why it is not complete
};

Read ReadAnswer(const core::Context& ctx, Connection& c, std::optional<AnswerParser>& parser,
                std::size_t limit, std::string& body, bool head_only,
                SteadyClock::time_point deadline) {
  Read read;
  std::vector<char>& in = c.in;
  if (in.size() < kReadChunk) in.resize(kReadChunk);
  std::size_t have = 0;
  parser.emplace(limit, body, head_only);
  // On a plain connection nothing can be there before the answer starts to arrive, so the
  // first read waits instead of trying; TLS may hold bytes read already, so it is asked.
  bool wait_first = !c.tls;
  for (;;) {
    while (have > 0) {
      boost::beast::error_code ec;
      const std::size_t used = parser->put(boost::asio::const_buffer(in.data(), have), ec);
      if (used > 0) {
        std::memmove(in.data(), in.data() + used, have - used);
        have -= used;
      }
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        read.complete = parser->reached_limit;
        if (!read.complete) read.failure = ec.message();
        return read;
      }
      if (parser->is_done()) {
        // Interim answers (100 Continue, 103 Early Hints) come before the final one.
        if (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
          parser.emplace(limit, body, head_only);
          continue;
        }
        read.complete = true;
        read.reusable = parser->keep_alive() && have == 0;
        return read;
      }
      if (used == 0) break;
    }
    if (have == in.size()) {
      if (in.size() >= kMaxFramingBytes) {
        read.failure = "answer framing too long";
        return read;
      }
      in.resize(in.size() * 2);
    }
    if (wait_first) {
      wait_first = false;
      if (Waited w = WaitFor(ctx, c, POLLIN, deadline); w != Waited::kReady) {
        read.failure = WaitFailure(w);
        return read;
      }
    }
    std::size_t n = 0;
    const CURLcode rc = curl_easy_recv(c.easy, in.data() + have, in.size() - have, &n);
    if (rc == CURLE_AGAIN) {
      if (Waited w = WaitFor(ctx, c, POLLIN, deadline); w != Waited::kReady) {
        read.failure = WaitFailure(w);
        return read;
      }
      continue;
    }
    if (rc != CURLE_OK || n == 0) {
      boost::beast::error_code ec;
      // The other side closed: that ends an answer whose length is its connection's.
      if (rc == CURLE_OK && parser->got_some()) parser->put_eof(ec);
      read.complete = rc == CURLE_OK && !ec && parser->is_done();
      if (read.complete) return read;
      if (!parser->got_some()) {
        // The request may have arrived and been acted on: the outcome is unknown, and the
        // request is not sent again.
        read.failure = "connection closed before an answer";
      } else {
        read.failure = rc != CURLE_OK ? curl_easy_strerror(rc) : "connection closed";
      }
      return read;
    }
    have += n;
  }
}

}  // namespace

struct Client::Impl {
  core::Duration timeout{};
  core::Duration connect_timeout{};
  core::Duration max_idle_age{};
  std::string ca_file;  // empty: the system store
  metrics::Target target = metrics::Target::kOther;
  std::shared_ptr<Share> share;  // outlives the connections below, which point at it

  // Idle connections, the most recently used last, so that calls keep to the connections
  // already open and the count follows the calls in flight, not the threads. Each is taken
  // only by a call on the loop it was made on (plain threads count as one loop).
  mutable std::mutex pool_mu;
  mutable std::vector<std::unique_ptr<Connection>> idle;  // guarded by pool_mu

  ~Impl() { idle.clear(); }

  std::unique_ptr<Connection> Take(const std::string& key) const;
  void GiveBack(std::unique_ptr<Connection> c) const;
  // One call on a request already checked, `target` being its URL's parts.
  core::Result<Response> Exchange(const core::Context& ctx, const Request& request,
                                  const Target& target, std::size_t max_body_bytes) const;
  core::Result<std::unique_ptr<Connection>> Connect(const core::Context& ctx,
                                                    const Request& request, const Target& target,
                                                    std::string key,
                                                    SteadyClock::time_point deadline) const;
};

namespace {

// Connections kept idle per client; calls beyond this many at once get a connection for
// that call alone.
constexpr std::size_t kMaxIdleConnections = 32;

}  // namespace

std::unique_ptr<Connection> Client::Impl::Take(const std::string& key) const {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(pool_mu);
      const void* loop = core::fiber::CurrentLoop();
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key && (*it)->watch.loop() == loop) {
          c = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!c) return nullptr;
    if (SteadyClock::now() - c->idle_since < max_idle_age && StillOpen(*c)) return c;
  }
}

void Client::Impl::GiveBack(std::unique_ptr<Connection> c) const {
  c->idle_since = SteadyClock::now();
  std::lock_guard lock(pool_mu);
  if (idle.size() < kMaxIdleConnections) idle.push_back(std::move(c));
}

core::Result<std::unique_ptr<Connection>> Client::Impl::Connect(
    const core::Context& ctx, const Request& request, const Target& target, std::string key,
    SteadyClock::time_point deadline) const {
  auto c = std::make_unique<Connection>();
  c->key = std::move(key);
  c->tls = target.https;
  c->multi = curl_multi_init();
  c->easy = curl_easy_init();
  if (c->multi == nullptr || c->easy == nullptr) {
    return TransportError("cannot create transfer handle");
  }
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c->easy, option, value);
  };
  // Only where to connect: the request itself is written here.
  const std::string origin = (target.https ? "https://" : "http://") + std::string(target.host) +
                             ":" + std::to_string(target.port) + "/";
  set(CURLOPT_URL, origin.c_str());
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  // TLS offers only HTTP/1.1, the protocol these connections speak.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Through a proxy, a tunnel: the requests written here name only their path.
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SHARE, share->handle);
  if (!ca_file.empty()) {
    set(CURLOPT_CAINFO, ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_TIMEOUT_MS, CeilMillis(deadline - SteadyClock::now()));
  set(CURLOPT_CONNECTTIMEOUT_MS, CeilMillis(request.connect_timeout.value_or(connect_timeout)));
  if (rc != CURLE_OK) return TransportError(curl_easy_strerror(rc));
  if (curl_multi_setopt(c->multi, CURLMOPT_SOCKETFUNCTION, OnSocket) != CURLM_OK ||
      curl_multi_setopt(c->multi, CURLMOPT_SOCKETDATA, c.get()) != CURLM_OK ||
      curl_multi_setopt(c->multi, CURLMOPT_TIMERFUNCTION, OnTimer) != CURLM_OK ||
      curl_multi_setopt(c->multi, CURLMOPT_TIMERDATA, c.get()) != CURLM_OK ||
      curl_multi_add_handle(c->multi, c->easy) != CURLM_OK) {
    return TransportError("cannot start transfer");
  }
  c->added = true;

  CURLcode result = CURLE_OK;
  int running = 0;
  CURLMcode step = curl_multi_socket_action(c->multi, CURL_SOCKET_TIMEOUT, 0, &running);
  for (;;) {
    if (step != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(c->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c->easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (core::Error err = ctx.Err()) return err;
    SteadyClock::time_point until = deadline;
    if (c->timer_ms >= 0) {
      until = std::min(until, SteadyClock::now() + std::chrono::milliseconds(c->timer_ms));
    }
    step = Drive(ctx, *c, until, running);
  }
  if (result != CURLE_OK) return TransportError(curl_easy_strerror(result));
  if (curl_easy_getinfo(c->easy, CURLINFO_ACTIVESOCKET, &c->fd) != CURLE_OK ||
      c->fd == CURL_SOCKET_BAD) {
    return TransportError("connection has no socket");
  }
  // The socket the connect waited on stays registered for the connection's life.
  auto it = std::find_if(c->sockets.begin(), c->sockets.end(),
                         [&](const Connection::Socket& s) { return s.fd == c->fd; });
  if (it != c->sockets.end()) {
    c->watch = std::move(it->watch);
  } else {
    c->watch = core::fiber::Socket(c->fd);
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
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    result = curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
  });
  if (result != CURLE_OK)
    return core::Error::New(std::string("curl init: ") + curl_easy_strerror(result));
  return {};
}

core::Result<Client> Client::New(ClientOptions options) {
  if (core::Error err = GlobalInit()) return err;
  if (options.timeout <= core::Duration::zero())
    return core::Error::New("http client: timeout must be positive");
  auto impl = std::make_shared<Impl>();
  impl->timeout = options.timeout;
  impl->target = options.target;
  impl->max_idle_age = options.max_idle_age.value_or(kMaxIdleAge);
  impl->connect_timeout =
      options.connect_timeout.value_or(std::min(options.timeout, kDefaultConnectTimeout));
  if (impl->connect_timeout <= core::Duration::zero()) {
    return core::Error::New("http client: connect timeout must be positive");
  }
  if (options.ca_file) {
    impl->ca_file = *options.ca_file;
  } else if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr) {
    impl->ca_file = env;
  }

  impl->share = std::make_shared<Share>();
  Share& share = *impl->share;
  share.handle = curl_share_init();
  if (share.handle == nullptr) return core::Error::New("http client: cannot create share handle");
  if (curl_share_setopt(share.handle, CURLSHOPT_LOCKFUNC, LockShare) != CURLSHE_OK ||
      curl_share_setopt(share.handle, CURLSHOPT_UNLOCKFUNC, UnlockShare) != CURLSHE_OK ||
      curl_share_setopt(share.handle, CURLSHOPT_USERDATA, &share) != CURLSHE_OK ||
      curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return core::Error::New("http client: cannot configure share handle");
  }

  return Client(std::move(impl));
}

core::Result<Response> Client::Send(const core::Context& ctx, const Request& request,
                                    std::size_t max_body_bytes) const {
  if (core::Error err = ctx.Err()) return err;
  const std::optional<Request> traced = WithTraceState(ctx, request);
  const Request& sending = traced ? *traced : request;
  Target target;
  if (core::Error err = ValidateRequest(sending, target)) return err;
  // Only what was put on the wire is counted, answered or not.
  const auto start = SteadyClock::now();
  core::Result<Response> sent = impl_->Exchange(ctx, sending, target, max_body_bytes);
  const auto elapsed = SteadyClock::now() - start;
  metrics::CountCall(impl_->target, sent ? sent->status : 0, elapsed);
  if (auto* notes = ctx.Notes()) {
    notes->AddCall(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  }
  ObserveCall(ctx, impl_->target, sending, sent, max_body_bytes, elapsed);
  return sent;
}

core::Result<Response> Client::Impl::Exchange(const core::Context& ctx, const Request& request,
                                              const Target& target,
                                              std::size_t max_body_bytes) const {
  // One millisecond over, so a limit that comes from the context fires after it has ended.
  const auto deadline = SteadyClock::now() +
                        std::chrono::milliseconds(CeilMillis(std::min(timeout, ctx.TimeLeft()))) +
                        1ms;
  std::string key = ConnectionKey(target);
  std::unique_ptr<Connection> c = Take(key);
  if (!c) {
    auto made = Connect(ctx, request, target, std::move(key), deadline);
    if (!made) {
      if (core::Error err = ctx.Err()) return err;
      return made.error();
    }
    c = std::move(made).value();
  }

  const core::RequestNotes* notes = ctx.Notes();
  WriteHead(request, target, notes != nullptr ? notes->TraceParent() : std::string(), c->out);
  const bool inline_body = request.body.size() <= kInlineBody;
  if (inline_body) c->out.append(request.body);
  std::optional<std::string> unsent = WriteAll(ctx, *c, c->out, deadline);
  if (!unsent && !inline_body) unsent = WriteAll(ctx, *c, request.body, deadline);

  const std::size_t limit = max_body_bytes == SIZE_MAX ? SIZE_MAX : max_body_bytes + 1;
  std::optional<AnswerParser> parser;
  std::string body;
  Read read;
  if (unsent) {
    read.failure = std::move(*unsent);
  } else {
    read = ReadAnswer(ctx, *c, parser, limit, body, request.method == "HEAD", deadline);
  }
  if (read.reusable) GiveBack(std::move(c));
  c.reset();

  if (!parser || !parser->is_header_done() || parser->status < 200) {
    if (core::Error err = ctx.Err()) return err;
    if (read.complete) return TransportError("no answer head");
    return TransportError(read.failure);
  }
  Response response;
  response.status = parser->status;
  response.headers = std::move(parser->headers);
  response.body = std::move(body);
  if (!read.complete) response.body_error = BodyError(ctx, read.failure);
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
    return {{}, response.status, ErrInvalidUpstreamResponse};
  }
  return {std::move(response.body), response.status, {}};
}

}  // namespace kavel::platform::httpx
