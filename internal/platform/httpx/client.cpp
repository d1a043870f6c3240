#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "internal/core/ascii.h"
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

struct Client::Impl {
  std::uint64_t id = 0;
  core::Duration timeout{};
  core::Duration connect_timeout{};
  std::string ca_file;  // empty: the system store
  metrics::Target target = metrics::Target::kOther;
  std::shared_ptr<Share> share;
};

namespace {

// One transfer pair per (client, thread). The multi handle holds the thread's connection
// cache: libcurl's cache cannot be shared between threads safely.
struct ThreadHandles {
  std::weak_ptr<const Client::Impl> owner;
  std::shared_ptr<Share> share;  // must outlive `easy`, which points at it
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  ThreadHandles() = default;
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;
  ~ThreadHandles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

thread_local std::unordered_map<std::uint64_t, std::unique_ptr<ThreadHandles>> tls_handles;

ThreadHandles* HandlesFor(const std::shared_ptr<const Client::Impl>& impl) {
  // Handles of clients that are gone hold idle connections open; drop them here.
  std::erase_if(tls_handles, [](const auto& entry) { return entry.second->owner.expired(); });
  auto& slot = tls_handles[impl->id];
  if (!slot) {
    auto handles = std::make_unique<ThreadHandles>();
    handles->owner = impl;
    handles->share = impl->share;
    handles->multi = curl_multi_init();
    handles->easy = curl_easy_init();
    if (handles->multi == nullptr || handles->easy == nullptr) {
      tls_handles.erase(impl->id);
      return nullptr;
    }
    slot = std::move(handles);
  }
  return slot.get();
}

struct Transfer {
  const core::Context* ctx = nullptr;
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

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userp)->ctx->Done() ? 1 : 0;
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

  static std::atomic<std::uint64_t> next_id{1};
  impl->id = next_id.fetch_add(1, std::memory_order_relaxed);
  return Client(std::move(impl));
}

core::Result<Response> Client::Send(const core::Context& ctx, const Request& request,
                                    std::size_t max_body_bytes) const {
  if (core::Error err = ctx.Err()) return err;
  if (core::Error err = ValidateRequest(request)) return err;
  // Only what was put on the wire is counted, answered or not.
  const auto start = std::chrono::steady_clock::now();
  core::Result<Response> sent = Exchange(ctx, request, max_body_bytes);
  metrics::CountCall(impl_->target, sent ? sent->status : 0,
                     std::chrono::steady_clock::now() - start);
  return sent;
}

core::Result<Response> Client::Exchange(const core::Context& ctx, const Request& request,
                                        std::size_t max_body_bytes) const {
  ThreadHandles* handles = HandlesFor(impl_);
  if (handles == nullptr) return TransportError("cannot create transfer handle");
  CURL* easy = handles->easy;
  curl_easy_reset(easy);

  Transfer t;
  t.ctx = &ctx;
  t.limit = max_body_bytes == SIZE_MAX ? SIZE_MAX : max_body_bytes + 1;
  const std::string& method = request.method;

  SList headers;
  bool has_content_type = false, has_accept = false, has_expect = false;
  for (const Header& h : request.headers) {
    if (EqualsIgnoreCase(h.name, "Content-Length") ||
        EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    has_content_type = has_content_type || EqualsIgnoreCase(h.name, "Content-Type");
    has_accept = has_accept || EqualsIgnoreCase(h.name, "Accept");
    has_expect = has_expect || EqualsIgnoreCase(h.name, "Expect");
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    headers.Append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Curl's own defaults would add headers the caller did not ask for.
  if (!has_content_type) headers.Append("Content-Type:");
  if (!has_accept) headers.Append("Accept:");
  if (!has_expect) headers.Append("Expect:");
  if (headers.failed) return TransportError("out of memory");

  core::Duration limit = std::min(impl_->timeout, ctx.TimeLeft());
  // One millisecond over, so a limit that comes from the context fires after it has ended.
  const long timeout_ms = CeilMillis(limit) + 1;
  const long connect_ms = CeilMillis(request.connect_timeout.value_or(impl_->connect_timeout));

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SHARE, handles->share->handle);
  if (!impl_->ca_file.empty()) {
    set(CURLOPT_CAINFO, impl_->ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  set(CURLOPT_HTTPHEADER, headers.list);
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_PREREQFUNCTION, OnPrereq);
  set(CURLOPT_PREREQDATA, &t);
  if (rc != CURLE_OK) {
    curl_easy_reset(easy);
    return TransportError(curl_easy_strerror(rc));
  }

  CURLM* multi = handles->multi;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_easy_reset(easy);
    return TransportError("cannot start transfer");
  }
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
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
    if (curl_multi_poll(multi, nullptr, 0, kContextPollMillis, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // Removing a transfer that has not finished closes its connection.
  curl_multi_remove_handle(multi, easy);
  curl_easy_reset(easy);

  const bool complete = result == CURLE_OK || (t.reached_limit && result == CURLE_WRITE_ERROR);
  if (!t.head_done) {
    if (core::Error err = ctx.Err()) return err;
    if (t.retry_refused) return TransportError("connection closed before an answer");
    if (complete) return TransportError("no answer head");
    return TransportError(curl_easy_strerror(result));
  }
  Response response;
  response.status = t.status;
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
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
