#pragma once

// What the bearer-token platforms (Xiaodu, TCL) have in common: the connection with its
// access-token cache, the bearer call that forgets a refused token, the IoT token check,
// one token and one deadline for a whole send, and the input and answer rules they share.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/modules/voice/providers/oauth/oauth.h"
#include "internal/modules/voice/voice.h"
#include "internal/platform/httpx/form.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/jsonx/value.h"

namespace kavel::modules::voice::providers::common {

// Answers, and the parameters of an action, are read up to this size.
inline constexpr std::size_t kAnswerLimit = 65'536;
inline constexpr std::size_t kMaxCheckInputBytes = 16'384;
inline constexpr std::size_t kMaxIdentityBytes = 512;

inline constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
inline constexpr std::string_view kJSONType = "application/json";

bool HasCRLFOrNul(std::string_view s);

// An input of an IoT token check: not blank, at most kMaxCheckInputBytes, no CR, LF or NUL.
bool AcceptableCheckInput(std::string_view s);

// A device identity: 1 to kMaxIdentityBytes, no CR, LF or NUL.
bool AcceptableIdentity(std::string_view s);

// The parameters of an operation that takes none: an empty object.
bool NoParameters(const platform::jsonx::RawMessage& parameters);

// The member `name` that carries an answer's verdict, as an integer. nullopt when the
// answer is not a JSON object of at most kAnswerLimit bytes with no name repeated (in any
// case), or the member (its name matched exactly) is absent, null or not an integer.
std::optional<long long> Verdict(const std::string& body, const std::string& name);

// How one platform names and stamps things.
struct Platform {
  std::string_view token_path;
  // Token requests name the client-credentials grant.
  bool grant = false;
  // "source" and "v" of every form the platform is sent; "timestamp" is the time of sending.
  std::string_view source;
  std::string_view version;
  platform::metrics::Target target = platform::metrics::Target::kOther;
};

// The connection to one platform: its https origin, an HTTP client, the access-token cache
// and the limit of one whole call. Cheap to copy; copies share the cache.
class Connection {
 public:
  // Needs the application id and secret, an https origin (httpx::ParseOrigin, the rule
  // configuration checks origins with) and a positive call limit;
  // otherwise voice::ErrNotConfigured. Makes no call.
  static core::Result<Connection> New(std::string app_id, std::string secret,
                                      std::string_view origin, core::Duration call_deadline,
                                      const Platform& platform);

  core::Duration call_deadline() const { return call_deadline_; }

  // The current access token, fetched when needed.
  core::Result<std::string> Token(const core::Context& ctx) const;

  // POSTs `body` to `path` with `token` as bearer; a 401 answer drops `token` from the
  // cache when `invalidate_on_401`.
  platform::httpx::DoResult Post(const core::Context& ctx, std::string_view path,
                                 const std::string& token, std::string_view content_type,
                                 std::string body, bool invalidate_on_401) const;

  // Post of `form` once stamped with the platform's "source", "timestamp" and "v".
  platform::httpx::DoResult PostForm(const core::Context& ctx, std::string_view path,
                                     const std::string& token, platform::httpx::Values form,
                                     bool invalidate_on_401) const;

  // The IoT token check, under the call limit: the CUID and a "paramJson" naming the bot
  // (or skill), the token and "checkIotToken", sent as a form to `path`. None when its
  // "errno" is 0; voice::ErrAccessDenied when it is another integer or the input is
  // refused (then nothing is sent); voice::ErrNotConfigured when no verdict could be had.
  core::Error CheckIOTToken(const core::Context& ctx, std::string_view path, std::string_view cuid,
                            std::string_view bot_id, std::string_view access_token) const;

  // Sends to one CUID with the send's access token.
  using SendOne = std::function<core::Error(const core::Context& ctx, const std::string& token,
                                            const std::string& cuid)>;

  // voice::Deliver under the call limit, with one access token fetched for all of it;
  // without one, voice::ErrNotConfigured and nothing is sent.
  voice::Report Deliver(const core::Context& ctx, std::span<const std::string> cuids,
                        const SendOne& send) const;

  // Tells the log that an answer of this platform arrived whole but could not be read.
  void ReportUndecodable(const core::Context& ctx) const;

 private:
  Connection(std::string origin, std::shared_ptr<const platform::httpx::Client> http,
             std::shared_ptr<oauth::Cache> tokens, core::Duration call_deadline,
             const Platform& platform);

  std::string origin_;
  std::shared_ptr<const platform::httpx::Client> http_;
  std::shared_ptr<oauth::Cache> tokens_;
  core::Duration call_deadline_;
  std::string source_;
  std::string version_;
  platform::metrics::Target target_;
};

}  // namespace kavel::modules::voice::providers::common
