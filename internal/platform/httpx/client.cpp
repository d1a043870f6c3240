#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/core/fiber.h"
#include "internal/platform/httpx/httpx.h"

namespace kavel::platform::httpx {

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kDefaultConnectTimeout = 5s;
// Contexts do not notify, so a waiting transfer looks at its context this often.
constexpr int kContextPollMillis = 10;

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

bool IsURL(std::string_view url) {
  if (!StartsWithIgnoreCase(url, "http://") && !StartsWithIgnoreCase(url, "https://")) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

core::Error TransportError(std::string_view detail) {
  return core::Wrap(ErrTransportUnknown,
                    ErrTransportUnknown.Message() + ": " + std::string(detail));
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

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  auto* share = static_cast<Share*>(userptr);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) share->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* userptr) {
  auto* share = static_cast<Share*>(userptr);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) share->locks[data].unlock();
}

}  // namespace

namespace {

struct Transfer {
  std::size_t limit = 0;  // body bytes kept: the caller's maximum plus one
  int prereq_calls = 0;
  bool retry_refused = false;
  bool reached_limit = false;
  bool head_done = false;
  int status = 0;
  Headers headers;
  std::string body;
};

int ParseStatus(std::string_view line) {
  // "HTTP/1.1 200 OK"
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view rest = line.substr(space + 1);
  int code = 0;
  auto [ptr, ec] =
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
  if (ec != std::errc() || ptr != rest.data() + 3) return 0;
  return code;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * count;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Interim 1xx heads come before the final one; only the final one counts.
    t->headers.clear();
    t->status = ParseStatus(line);
  } else if (line.empty()) {
    if (t->status >= 200) t->head_done = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t->headers.empty()) {
      t->headers.back().value += ' ';
      t->headers.back().value += Trim(line);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.push_back(
        {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  }
  return len;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * count;
  const std::size_t take = std::min(len, t->limit - t->body.size());
  t->body.append(data, take);
  if (t->body.size() >= t->limit) {
    // Enough to know the answer is over the caller's maximum: stop reading.
    t->reached_limit = true;
    return 0;
  }
  return len;
}

// Curl silently repeats a request whose reused connection closed before any answer byte,
// and offers no option to stop that. The other side may have acted on the first copy, so
// the second send is refused and the call ends as an unknown outcome. Redirects are off,
// so nothing else sends twice within one transfer.
int OnPrereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (++t->prereq_calls > 1) {
    t->retry_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// A transfer pair and the connection it keeps, used by one call at a time and shared by every
// thread that calls the client. The multi handle holds the pair's connection cache (libcurl's
// cache cannot be shared between threads safely) and its cached CA store. The options that
// never change are set once; the header list is kept while calls send the same lines.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Transfer transfer;  // the callbacks' data, reset per call
  curl_slist* header_list = nullptr;
  std::vector<std::string> header_lines;  // what header_list holds
  std::vector<std::string> scratch;       // the next call's lines, storage reused
  std::string custom_method;              // CURLOPT_CUSTOMREQUEST as set; "" for none
  // What the transfer waits for, as curl last told: its sockets and its next timeout. Told
  // which socket is ready, curl reads or writes at once instead of polling for itself.
  struct Socket {
    curl_socket_t fd;
    int what;  // CURL_POLL_IN, CURL_POLL_OUT or both
  };
  std::vector<Socket> sockets;
  long timer_ms = -1;  // none

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
  }
};

int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  std::vector<Handles::Socket>& sockets = static_cast<Handles*>(userp)->sockets;
  auto it = std::find_if(sockets.begin(), sockets.end(),
                         [fd](const Handles::Socket& s) { return s.fd == fd; });
  if (what == CURL_POLL_REMOVE) {
    if (it != sockets.end()) sockets.erase(it);
  } else if (it == sockets.end()) {
    sockets.push_back({fd, what});
  } else {
    it->what = what;
  }
  return 0;
}

int OnTimer(CURLM*, long timeout_ms, void* userp) {
  static_cast<Handles*>(userp)->timer_ms = timeout_ms;
  return 0;
}

// Waits for the transfer's sockets or its timeout, at most `wait_ms`, and lets curl act on
// what came of it.
CURLMcode Drive(Handles& h, int wait_ms, int& running) {
  constexpr std::size_t kMaxSockets = 4;
  std::array<pollfd, kMaxSockets> fds{};
  const std::size_t n = std::min(h.sockets.size(), kMaxSockets);
  for (std::size_t i = 0; i < n; ++i) {
    const int what = h.sockets[i].what;
    fds[i].fd = h.sockets[i].fd;
    fds[i].events = static_cast<short>(((what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                       ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
  }
  int ready = 0;
  // Asked to act now, curl looks at its sockets itself: a poll of them first adds nothing.
  if (wait_ms > 0) {
    ready = core::fiber::Poll(fds.data(), static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno != EINTR) return CURLM_INTERNAL_ERROR;
  }
  if (ready <= 0) return curl_multi_socket_action(h.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  for (std::size_t i = 0; i < n; ++i) {
    const short revents = fds[i].revents;
    if (revents == 0) continue;
    if ((revents & POLLNVAL) != 0) {
      // Closed without curl saying so: nothing to wait for there.
      OnSocket(nullptr, fds[i].fd, CURL_POLL_REMOVE, &h, nullptr);
      continue;
    }
    int mask = 0;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) mask |= CURL_CSELECT_IN;
    if ((revents & (POLLOUT | POLLERR)) != 0) mask |= CURL_CSELECT_OUT;
    if (CURLMcode mc = curl_multi_socket_action(h.multi, fds[i].fd, mask, &running);
        mc != CURLM_OK) {
      return mc;
    }
  }
  return CURLM_OK;
}

}  // namespace

struct Client::Impl {
  core::Duration timeout{};
  core::Duration connect_timeout{};
  std::string ca_file;  // empty: the system store
  metrics::Target target = metrics::Target::kOther;
  std::shared_ptr<Share> share;  // outlives the handles below, which point at it

  // Idle transfer pairs, the most recently used last, so that calls keep to the connections
  // already open and the count follows the calls in flight, not the threads.
  mutable std::mutex pool_mu;
  mutable std::vector<std::unique_ptr<Handles>> idle;  // guarded by pool_mu

  ~Impl() { idle.clear(); }

  std::unique_ptr<Handles> Take() const;
  void GiveBack(std::unique_ptr<Handles> handles) const;
};

namespace {

// Pairs kept idle per client, each with its connection; calls beyond this many at once get a
// pair for that call alone.
constexpr std::size_t kMaxIdleHandles = 32;

}  // namespace

void Client::Impl::GiveBack(std::unique_ptr<Handles> handles) const {
  std::lock_guard lock(pool_mu);
  if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handles));
}

namespace {

struct SList {
  curl_slist* list = nullptr;
  bool failed = false;
  void Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      failed = true;
      return;
    }
    list = next;
  }
  ~SList() { curl_slist_free_all(list); }
};

core::Error ValidateRequest(const Request& request) {
  if (!IsToken(request.method)) return TransportError("invalid request method");
  if (!IsURL(request.url)) return TransportError("invalid request URL");
  if (request.method == "HEAD" && !request.body.empty()) return TransportError("HEAD with a body");
  if (request.connect_timeout && *request.connect_timeout <= core::Duration::zero()) {
    return TransportError("connect timeout must be positive");
  }
  for (const Header& h : request.headers) {
    if (!IsToken(h.name) || !IsFieldValue(h.value)) return TransportError("invalid request header");
  }
  return {};
}

long CeilMillis(core::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  constexpr long long kMax = 24LL * 3600 * 1000;
  return static_cast<long>(std::clamp<long long>(ms, 1, kMax));
}

core::Error ConfigureHandles(Handles& h, const Client::Impl& impl) {
  CURL* easy = h.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SHARE, impl.share->handle);
  if (!impl.ca_file.empty()) {
    set(CURLOPT_CAINFO, impl.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &h.transfer);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &h.transfer);
  set(CURLOPT_PREREQFUNCTION, OnPrereq);
  set(CURLOPT_PREREQDATA, &h.transfer);
  if (rc != CURLE_OK) return TransportError(curl_easy_strerror(rc));
  return {};
}

// The header lines `request` sends: the caller's, the trace parent unless the caller set one,
// and empty values that keep curl from adding headers the caller did not ask for.
void HeaderLines(const Request& request, const std::string& trace_parent,
                 std::vector<std::string>& out) {
  std::size_t n = 0;
  auto line = [&]() -> std::string& {
    if (n == out.size()) out.emplace_back();
    std::string& l = out[n++];
    l.clear();
    return l;
  };
  bool has_content_type = false, has_accept = false, has_expect = false, has_trace = false;
  for (const Header& h : request.headers) {
    if (EqualsIgnoreCase(h.name, "Content-Length") ||
        EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    has_content_type = has_content_type || EqualsIgnoreCase(h.name, "Content-Type");
    has_accept = has_accept || EqualsIgnoreCase(h.name, "Accept");
    has_expect = has_expect || EqualsIgnoreCase(h.name, "Expect");
    has_trace = has_trace || EqualsIgnoreCase(h.name, "traceparent");
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    std::string& l = line();
    l.append(h.name);
    if (h.value.empty()) {
      l.push_back(';');
    } else {
      l.append(": ").append(h.value);
    }
  }
  if (!trace_parent.empty() && !has_trace) line().append("traceparent: ").append(trace_parent);
  if (!has_content_type) line().append("Content-Type:");
  if (!has_accept) line().append("Accept:");
  if (!has_expect) line().append("Expect:");
  out.resize(n);
}

// Keeps the pair's header list when the lines are the ones it holds.
bool UseHeaderLines(Handles& h) {
  if (h.header_list != nullptr && h.scratch == h.header_lines) return true;
  SList list;
  for (const std::string& l : h.scratch) list.Append(l);
  if (list.failed) return false;
  if (curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, list.list) != CURLE_OK) return false;
  curl_slist_free_all(h.header_list);
  h.header_list = std::exchange(list.list, nullptr);
  h.header_lines.swap(h.scratch);
  return true;
}

core::Error BodyError(const core::Context& ctx, CURLcode code) {
  auto node = std::make_shared<core::Error::Node>();
  node->message =
      ErrInvalidUpstreamResponse.Message() + ": reading body: " + curl_easy_strerror(code);
  node->causes.push_back(ErrInvalidUpstreamResponse);
  if (core::Error ctx_err = ctx.Err()) {
    node->message += " (" + ctx_err.Message() + ")";
    node->causes.push_back(ctx_err);
  }
  return core::Error(std::move(node));
}

}  // namespace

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
  if (core::Error err = ValidateRequest(request)) return err;
  // Only what was put on the wire is counted, answered or not.
  const auto start = std::chrono::steady_clock::now();
  core::Result<Response> sent = Exchange(ctx, request, max_body_bytes);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  metrics::CountCall(impl_->target, sent ? sent->status : 0, elapsed);
  if (auto* notes = ctx.Notes()) {
    notes->AddCall(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  }
  return sent;
}

std::unique_ptr<Handles> Client::Impl::Take() const {
  {
    std::lock_guard lock(pool_mu);
    if (!idle.empty()) {
      std::unique_ptr<Handles> h = std::move(idle.back());
      idle.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handles>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr || ConfigureHandles(*h, *this)) return nullptr;
  if (curl_multi_setopt(h->multi, CURLMOPT_SOCKETFUNCTION, OnSocket) != CURLM_OK ||
      curl_multi_setopt(h->multi, CURLMOPT_SOCKETDATA, h.get()) != CURLM_OK ||
      curl_multi_setopt(h->multi, CURLMOPT_TIMERFUNCTION, OnTimer) != CURLM_OK ||
      curl_multi_setopt(h->multi, CURLMOPT_TIMERDATA, h.get()) != CURLM_OK) {
    return nullptr;
  }
  return h;
}

core::Result<Response> Client::Exchange(const core::Context& ctx, const Request& request,
                                        std::size_t max_body_bytes) const {
  std::unique_ptr<Handles> handles = impl_->Take();
  if (!handles) return TransportError("cannot create transfer handle");
  CURL* easy = handles->easy;

  // A pair comes reset: fresh, or given back below with its transfer cleared.
  Transfer& t = handles->transfer;
  t.limit = max_body_bytes == SIZE_MAX ? SIZE_MAX : max_body_bytes + 1;
  const std::string& method = request.method;

  const core::RequestNotes* notes = ctx.Notes();
  HeaderLines(request, notes != nullptr ? notes->TraceParent() : std::string(), handles->scratch);
  // A pair whose options may be half set is not given back.
  if (!UseHeaderLines(*handles)) return TransportError("out of memory");

  core::Duration limit = std::min(impl_->timeout, ctx.TimeLeft());
  // One millisecond over, so a limit that comes from the context fires after it has ended.
  const long timeout_ms = CeilMillis(limit) + 1;
  const long connect_ms = CeilMillis(request.connect_timeout.value_or(impl_->connect_timeout));

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  std::string_view custom;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") custom = method;
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") custom = method;
  }
  if (custom != handles->custom_method) {
    handles->custom_method = custom;
    set(CURLOPT_CUSTOMREQUEST,
        custom.empty() ? static_cast<const char*>(nullptr) : handles->custom_method.c_str());
  }
  if (rc != CURLE_OK) return TransportError(curl_easy_strerror(rc));

  CURLM* multi = handles->multi;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return TransportError("cannot start transfer");
  }
  int running = 0;
  CURLMcode step = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  for (;;) {
    if (step != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (ctx.Done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int wait_ms = kContextPollMillis;
    if (handles->timer_ms >= 0)
      wait_ms = static_cast<int>(std::min<long>(wait_ms, handles->timer_ms));
    step = Drive(*handles, wait_ms, running);
  }
  // Removing a transfer that has not finished closes its connection.
  curl_multi_remove_handle(multi, easy);
  // The pair goes back before the answer is built; every call sets its own method and body.
  Transfer done = std::exchange(t, Transfer{});
  impl_->GiveBack(std::move(handles));

  const bool complete = result == CURLE_OK || (done.reached_limit && result == CURLE_WRITE_ERROR);
  if (!done.head_done) {
    if (core::Error err = ctx.Err()) return err;
    if (done.retry_refused) return TransportError("connection closed before an answer");
    if (complete) return TransportError("no answer head");
    return TransportError(curl_easy_strerror(result));
  }
  Response response;
  response.status = done.status;
  response.headers = std::move(done.headers);
  response.body = std::move(done.body);
  if (!complete) response.body_error = BodyError(ctx, result);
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
