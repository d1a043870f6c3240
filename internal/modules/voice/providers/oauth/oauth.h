#pragma once

// The access-token cache of a provider client: fetched from the platform's token endpoint
// on first use, kept until shortly before it expires, refreshed by one caller at a time,
// forgotten when the platform turns it away.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/platform/httpx/httpx.h"

namespace kavel::modules::voice::providers::oauth {

// Lifetimes the token endpoint may announce, in seconds.
inline constexpr long long kMaxExpiresIn = 31'536'000;
// A token is handed out until this long (or a tenth of its remaining life) before it expires.
inline constexpr std::chrono::seconds kMaxMargin{30};

class Cache {
 public:
  // `endpoint` must be an https URL with a host and neither user information nor a query;
  // `app_id` and `secret` non-empty; `client` present. Anything else is
  // voice::ErrNotConfigured. With `grant` the request names the client-credentials grant.
  // `clock` replaces the real clocks (tests).
  static core::Result<std::shared_ptr<Cache>> New(
      std::string endpoint, std::string app_id, std::string secret, bool grant,
      std::shared_ptr<const platform::httpx::Client> client,
      std::shared_ptr<const core::TimeSource> clock = nullptr);

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The current token, fetched when there is none or it has gone stale. `ctx` bounds both
  // the wait for a refresh in progress and the token request. The end of `ctx` gives its
  // own error; every other failure is voice::ErrNotConfigured.
  core::Result<std::string> Get(const core::Context& ctx);

  // Forgets the cached token only if it is exactly `token`, so a refresh that already
  // replaced it is not undone.
  void Invalidate(const std::string& token);

 private:
  struct Private {};

 public:
  Cache(Private, std::string url, std::shared_ptr<const platform::httpx::Client> client,
        std::shared_ptr<const core::TimeSource> clock);

 private:
  core::Result<std::string> Refresh(const core::Context& ctx);
  void Release();

  const std::string url_;  // the endpoint with its query; holds the secret, never shown
  const std::shared_ptr<const platform::httpx::Client> client_;
  const std::shared_ptr<const core::TimeSource> clock_;

  // The gate: one holder at a time reads, refreshes or clears the token.
  std::mutex mu_;
  core::fiber::Condition cv_;
  bool held_ = false;

  // Touched only by the gate's holder.
  std::string token_;
  std::chrono::system_clock::time_point expires_{};
};

}  // namespace kavel::modules::voice::providers::oauth
