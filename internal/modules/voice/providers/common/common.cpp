/*
 * Carries calls to a bearer-token platform from settings to verdict. New validates the settings
 * and builds one HTTP client, which the token cache and the connection share. CheckIOTToken and
 * Deliver each put the call limit on the caller's context, get one token under it and pass that
 * same token to their requests. Forms are stamped in PostForm and go out through Post, where a 401
 * can drop the token from the shared cache.
 */
#include "internal/modules/voice/providers/common/common.h"

#include <map>
#include <tuple>

#include "internal/core/strings.h"
#include "internal/platform/httpx/observe.h"
#include "internal/platform/httpx/url.h"
#include "internal/platform/jsonx/jsonx.h"

namespace kavel::modules::voice::providers::common {

namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;
using namespace std::chrono_literals;

namespace {

// Limit of one exchange; the call limit may end it sooner.
constexpr core::Duration kHTTPTimeout = 8s;

// The decode target of NoParameters, with no member to fill.
struct Empty {
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

// The token check's parameters, members in the byte order a JSON object of them is written in.
struct CheckParams {
  std::string_view BotID;
  std::string_view IOTAccessToken;
  std::string_view Method;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("botId", &CheckParams::BotID),
                           jsonx::Field("iotAccessToken", &CheckParams::IOTAccessToken),
                           jsonx::Field("method", &CheckParams::Method));
  }
};

// Fractions of a second are cut off: 1.9 s after the epoch gives "1".
std::string UnixSeconds() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Ends the narrowed context when the call is over, however it ends.
class CallScope {
 public:
  CallScope(const core::Context& parent, core::Duration limit)
      : scope_(core::Context::WithTimeout(parent, limit)) {}
  // Not copyable, since the destructor of a copy would cancel the context while the original still
  // uses it.
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() { scope_.cancel(); }
  const core::Context& ctx() const { return scope_.ctx; }

 private:
  core::Context::WithCancelResult scope_;
};

}  // namespace

bool HasCRLFOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool AcceptableCheckInput(std::string_view s) {
  // Trimming serves only the blank test. The size is that of the untrimmed input, so surrounding
  // spaces count toward the limit.
  return !core::TrimSpace(s).empty() && s.size() <= kMaxCheckInputBytes && !HasCRLFOrNul(s);
}

bool AcceptableIdentity(std::string_view s) {
  // Unlike AcceptableCheckInput, this accepts a value made only of spaces.
  return !s.empty() && s.size() <= kMaxIdentityBytes && !HasCRLFOrNul(s);
}

bool NoParameters(const jsonx::RawMessage& parameters) {
  Empty none;
  // DecodeBounded yields an error, so the negation means that decoding succeeded.
  return !jsonx::DecodeBounded(parameters.text, none, kAnswerLimit);
}

std::optional<long long> Verdict(const std::string& body, const std::string& name) {
  std::map<std::string, jsonx::RawMessage> members;
  // Members are kept as raw JSON, so the others need no known type: {"errno":0,"extra":{"a":[1]}}
  // still gives 0 for "errno".
  if (jsonx::DecodeBounded(body, members, kAnswerLimit)) return std::nullopt;
  auto found = members.find(name);
  if (found == members.end()) return std::nullopt;
  // An optional target lets a JSON null come out as nullopt, not as 0, which callers would take
  // for success.
  std::optional<long long> value;
  if (jsonx::Unmarshal(found->second.text, value)) return std::nullopt;
  return value;
}

core::Result<Connection> Connection::New(std::string app_id, std::string secret,
                                         std::string_view origin, core::Duration call_deadline,
                                         const Platform& platform) {
  auto https_origin = httpx::ParseOrigin(origin, /*https_only=*/true);
  // A zero or negative limit is refused here, as it would leave no time for any call.
  if (!https_origin || call_deadline <= core::Duration::zero()) return ErrNotConfigured;
  auto http = httpx::Client::New({.timeout = kHTTPTimeout, .target = platform.target});
  if (!http) return ErrNotConfigured;
  auto shared_http = std::make_shared<const httpx::Client>(std::move(http).value());
  // The origin is copied into the token URL because it is moved into the Connection only
  // afterwards. An empty id or secret is not tested here; the error of Cache::New is passed on.
  auto tokens =
      oauth::Cache::New(*https_origin + std::string(platform.token_path), std::move(app_id),
                        std::move(secret), platform.grant, shared_http);
  if (!tokens) return tokens.error();
  return Connection(std::move(*https_origin), std::move(shared_http), std::move(tokens).value(),
                    call_deadline, platform);
}

// source_ and version_ are own strings, so the Connection does not depend on the storage behind
// the views in Platform.
Connection::Connection(std::string origin, std::shared_ptr<const httpx::Client> http,
                       std::shared_ptr<oauth::Cache> tokens, core::Duration call_deadline,
                       const Platform& platform)
    : origin_(std::move(origin)),
      http_(std::move(http)),
      tokens_(std::move(tokens)),
      call_deadline_(call_deadline),
      source_(platform.source),
      version_(platform.version),
      target_(platform.target) {}

core::Result<std::string> Connection::Token(const core::Context& ctx) const {
  return tokens_->Get(ctx);
}

httpx::DoResult Connection::Post(const core::Context& ctx, std::string_view path,
                                 const std::string& token, std::string_view content_type,
                                 std::string body, bool invalidate_on_401) const {
  httpx::Request request{
      .method = "POST",
      .url = origin_ + std::string(path),
      .headers = {{"Content-Type", std::string(content_type)},
                  {"Authorization", "Bearer " + token}},
      .body = std::move(body),
  };
  httpx::DoResult answer = httpx::Do(ctx, *http_, request);
  // The 401 answer is still returned and nothing is repeated here; a fresh token only helps a
  // later Token call.
  if (invalidate_on_401 && answer.status == 401) tokens_->Invalidate(token);
  return answer;
}

httpx::DoResult Connection::PostForm(const core::Context& ctx, std::string_view path,
                                     const std::string& token, httpx::Values form,
                                     bool invalidate_on_401) const {
  form.Set("source", source_);
  // The time is taken for each post, so the sends of one delivery carry their own timestamps.
  form.Set("timestamp", UnixSeconds());
  form.Set("v", version_);
  return Post(ctx, path, token, kFormType, form.Encode(), invalidate_on_401);
}

core::Error Connection::CheckIOTToken(const core::Context& ctx, std::string_view path,
                                      std::string_view cuid, std::string_view bot_id,
                                      std::string_view access_token) const {
  // Tested before the token is asked for, so refused input costs no request at all.
  if (!AcceptableCheckInput(cuid) || !AcceptableCheckInput(bot_id) ||
      !AcceptableCheckInput(access_token)) {
    return ErrAccessDenied;
  }
  // Opened before Token, so the time spent fetching a token counts against the call limit too.
  const CallScope call(ctx, call_deadline_);
  auto token = Token(call.ctx());
  if (!token) return ErrNotConfigured;
  httpx::Values form;
  form.Set("cuid", std::string(cuid));
  // For bot "bot-1" and token "good" this gives
  // {"botId":"bot-1","iotAccessToken":"good","method":"checkIotToken"}.
  form.Set("paramJson", jsonx::Marshal(CheckParams{bot_id, access_token, "checkIotToken"}));
  const httpx::DoResult answer =
      PostForm(call.ctx(), path, *token, std::move(form), /*invalidate_on_401=*/true);
  // Only a 200 is read for a verdict: a 302 whose body says errno 0 still ends as not configured.
  if (answer.error || answer.status != 200) return ErrNotConfigured;
  const auto errno_value = Verdict(answer.body, "errno");
  if (!errno_value) {
    ReportUndecodable(call.ctx());
    return ErrNotConfigured;
  }
  // Reached only once a verdict was read. A refusal such as errno 7 is accepted as an answer too,
  // because it is well formed.
  answer.lease.Accept();
  return *errno_value == 0 ? core::Error() : ErrAccessDenied;
}

void Connection::ReportUndecodable(const core::Context& ctx) const {
  httpx::ReportUndecodable(ctx, target_);
}

// The token is fetched once and captured by reference, so a token dropped after a 401 is still
// used for the remaining CUIDs. The captured locals live until voice::Deliver returns.
voice::Report Connection::Deliver(const core::Context& ctx, std::span<const std::string> cuids,
                                  const SendOne& send) const {
  const CallScope call(ctx, call_deadline_);
  auto token = Token(call.ctx());
  // The empty result means no CUID has an outcome, as opposed to a send that failed.
  if (!token) return {{}, ErrNotConfigured};
  return voice::Deliver(call.ctx(), cuids,
                        [&](const core::Context& send_ctx, const std::string& cuid) {
                          return send(send_ctx, *token, cuid);
                        });
}

}  // namespace kavel::modules::voice::providers::common
