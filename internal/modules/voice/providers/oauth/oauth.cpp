#include "internal/modules/voice/providers/oauth/oauth.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <optional>

#include "internal/core/ascii.h"
#include "internal/modules/voice/voice.h"
#include "internal/platform/httpx/form.h"
#include "internal/platform/jsonx/decode.h"

namespace kavel::modules::voice::providers::oauth {

namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;
using std::chrono::system_clock;

namespace {

struct TokenData {
  std::string AccessToken;
  long long ExpiresIn = 0;
  long long Deadline = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("access_token", &TokenData::AccessToken),
                           jsonx::Field("expires_in", &TokenData::ExpiresIn),
                           jsonx::Field("deadline", &TokenData::Deadline));
  }
};

struct TokenAnswer {
  std::optional<long long> Errno;
  TokenData Data;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("errno", &TokenAnswer::Errno),
                           jsonx::Field("data", &TokenAnswer::Data));
  }
};

bool IsHTTPS(std::string_view scheme) { return core::ascii::EqualFold(scheme, "https"); }

bool AcceptableEndpoint(std::string_view endpoint) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return false;
  return IsHTTPS(parsed->scheme()) && !parsed->encoded_host().empty() && !parsed->has_userinfo() &&
         !parsed->has_query() && !parsed->has_fragment();
}

// A token goes into an Authorization header: with a control character in it the request
// could not be sent, yet the token would be kept and never cleared by a 401.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

core::Result<std::shared_ptr<Cache>> Cache::New(std::string endpoint, std::string app_id,
                                                std::string secret, bool grant,
                                                std::shared_ptr<const httpx::Client> client,
                                                std::shared_ptr<const core::TimeSource> clock) {
  if (!AcceptableEndpoint(endpoint) || app_id.empty() || secret.empty() || !client) {
    return voice::ErrNotConfigured;
  }
  httpx::Values query;
  query.Set("app_id", std::move(app_id));
  query.Set("app_secret", std::move(secret));
  if (grant) query.Set("grant_type", "client_credentials");
  if (!clock) clock = core::RealTime();
  return std::make_shared<Cache>(Private{}, endpoint + "?" + query.Encode(), std::move(client),
                                 std::move(clock));
}

Cache::Cache(Private, std::string url, std::shared_ptr<const httpx::Client> client,
             std::shared_ptr<const core::TimeSource> clock)
    : url_(std::move(url)), client_(std::move(client)), clock_(std::move(clock)) {}

void Cache::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.NotifyAll();
}

core::Result<std::string> Cache::Get(const core::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    if (core::Error err = ctx.WaitOn(lock, cv_, [this] { return !held_; })) return err;
    held_ = true;
  }
  // Released on every way out, an unwinding fault included: a gate left held would stall
  // every later caller.
  struct Releaser {
    Cache* cache;
    ~Releaser() { cache->Release(); }
  } releaser{this};
  return Refresh(ctx);
}

void Cache::Invalidate(const std::string& token) {
  std::unique_lock lock(mu_);
  cv_.Wait(lock, [this] { return !held_; });
  // Short enough to do under the lock itself: no one else can hold the gate meanwhile.
  if (!token_.empty() && token_ == token) {
    token_.clear();
    expires_ = {};
  }
}

// Runs with the gate held.
core::Result<std::string> Cache::Refresh(const core::Context& ctx) {
  if (!token_.empty() && clock_->SystemNow() < expires_) return token_;

  const system_clock::time_point start = clock_->SystemNow();
  const httpx::DoResult answer = httpx::Do(ctx, *client_, {.method = "GET", .url = url_});
  if (answer.error || answer.status != 200) {
    // The end of the caller's context is the caller's own affair; the exchange's error is
    // not passed on, since its text may carry the URL and with it the secret.
    if (core::Error err = ctx.Err()) return err;
    return voice::ErrNotConfigured;
  }
  TokenAnswer token;
  if (jsonx::Unmarshal(answer.body, token) || token.Errno != 0LL ||
      token.Data.AccessToken.empty() || HasControl(token.Data.AccessToken) ||
      token.Data.ExpiresIn < 1 || token.Data.ExpiresIn > kMaxExpiresIn) {
    return voice::ErrNotConfigured;
  }

  system_clock::time_point expiry = start + std::chrono::seconds(token.Data.ExpiresIn);
  // Compared in whole seconds first, so a huge deadline cannot overflow the conversion.
  const auto expiry_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  if (token.Data.Deadline >= 1 && token.Data.Deadline <= expiry_seconds) {
    const system_clock::time_point deadline{std::chrono::seconds(token.Data.Deadline)};
    if (deadline < expiry) expiry = deadline;
  }
  const auto remaining = expiry - clock_->SystemNow();
  if (remaining <= system_clock::duration::zero()) return voice::ErrNotConfigured;
  const auto margin = std::min<system_clock::duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(remaining) / 10, kMaxMargin);
  answer.lease.Accept();
  token_ = std::move(token.Data.AccessToken);
  expires_ = expiry - margin;
  return token_;
}

}  // namespace kavel::modules::voice::providers::oauth
