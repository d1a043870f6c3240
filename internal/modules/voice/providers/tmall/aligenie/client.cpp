/*
 * Turns a typed operation call into a signed HTTP POST and its answer into a typed response or an
 * error. An operation method fills a Prepared with query or form members, Exchange hashes, signs
 * and sends it through the configured hook, and Decode sorts the outcome into transport error,
 * error answer or decoded body. Client::New checks the configuration once and stores it in a State
 * that later calls read but do not change. Signing happens inside the retry loop of Exchange, so a
 * repeated attempt carries a new nonce, date and signature.
 */
#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "internal/modules/voice/providers/tmall/aligenie/aligenie.h"
#include "internal/modules/voice/providers/tmall/aligenie/sign.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpx/form.h"
#include "internal/platform/jsonx/jsonx.h"

namespace kavel::modules::voice::providers::tmall::aligenie {

namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;

// host is the authority part of endpoint. Both must come from the same parse, because endpoint
// forms the URL while host is the value that gets signed.
struct Client::State {
  std::string access_key_id;
  std::string access_key_secret;
  std::string endpoint;
  std::string host;
  std::shared_ptr<const HTTPHook> http;
  WallClock now;
  std::function<std::string()> nonce;
};

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Refuses spaces, control characters, bytes from 0x7F up, and the delimiters that would begin a
// path, query, fragment or user information. A colon passes, so a host may carry a port.
bool IsAuthorityChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("/?#@\\").find(c) == std::string_view::npos;
}

// "scheme://authority" and the authority, or nullopt.
std::optional<std::pair<std::string, std::string>> ParseEndpoint(std::string_view endpoint) {
  if (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  std::string_view authority;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (endpoint.starts_with(scheme)) authority = endpoint.substr(scheme.size());
  }
  // The emptiness test is needed because all_of is true for an empty range.
  if (authority.empty() || !std::all_of(authority.begin(), authority.end(), IsAuthorityChar)) {
    return std::nullopt;
  }
  return std::make_pair(std::string(endpoint), std::string(authority));
}

// Empty when the random source fails, which stops the call before anything is sent.
std::string RandomNonce() { return platform::crypto::RandomHex(16).value_or(std::string()); }

// Formats in UTC, as the literal Z promises, with whole seconds: 1740817800 gives
// 2025-03-01T08:30:00Z.
std::string FormatDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// One operation's request before signing.
struct Prepared {
  Operation op;
  Pairs query;
  Pairs form;
};

// The query as it goes on the wire: the signer's canonical form, so both read the same.
std::string EncodeQuery(const Pairs& query) {
  Pairs encoded;
  for (const auto& [name, value] : query) {
    encoded.emplace_back(PercentEncode(name), PercentEncode(value));
  }
  // Sorting comes after encoding, so the order follows the encoded bytes, and pairs with equal
  // names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

// Form encoding differs from the query's: a space becomes "+" here but "%20" there. The two
// encoders cannot be swapped.
std::string EncodeForm(const Pairs& form) {
  httpx::Values values;
  for (const auto& [name, value] : form) values.Add(name, value);
  return values.Encode();
}

// With retry off max_attempts is ignored. With retry on, a count of 0 or less still gives one
// attempt, so Exchange's loop runs at least once and sets its last error before returning it.
int Attempts(const RuntimeOptions& runtime) {
  if (!runtime.autoretry) return 1;
  return std::max(1, runtime.max_attempts.value_or(kDefaultMaxAttempts));
}

// Returns any answer the hook delivers, whatever its status; judging it is left to Decode. The
// body, its hash and the URL do not change between attempts and are built once, before the loop.
core::Result<httpx::Response> Exchange(const Client::State& s, const core::Context& ctx,
                                       const Prepared& p, const RuntimeOptions& runtime) {
  const std::string body = p.form.empty() ? std::string() : EncodeForm(p.form);
  const std::string body_sha256 = platform::crypto::SHA256Hex(body);
  // Appended in place: GCC's -O3 misreads the bounds of a concatenation of temporaries.
  std::string url = s.endpoint;
  url.append(p.op.path);
  if (!p.query.empty()) url.append("?").append(EncodeQuery(p.query));
  // The connect timeout limits making the connection; the read timeout the whole attempt.
  const core::Duration connect_limit = runtime.connect_timeout.value_or(kDefaultConnectTimeout);
  const core::Duration per_attempt = runtime.read_timeout.value_or(kDefaultReadTimeout);

  core::Error last;
  const int attempts = Attempts(runtime);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Checked before each attempt, so an ended context stops the first send as well as a repeat.
    if (core::Error err = ctx.Err()) return err;
    const std::string nonce = s.nonce();
    if (nonce.empty()) return ErrNonceUnavailable;

    // This list is both signed and sent. A header added to the request alone would travel without
    // being covered by the signature.
    Pairs signed_headers = {
        {"host", s.host},
        {"x-acs-action", std::string(p.op.action)},
        {"x-acs-version", std::string(kAPIVersion)},
        {"x-acs-date", FormatDate(s.now())},
        {"x-acs-signature-nonce", nonce},
        {"x-acs-content-sha256", body_sha256},
    };
    // A call without form members has an empty body and no content type, but the hash of the empty
    // body is still signed.
    if (!body.empty()) signed_headers.emplace_back("content-type", std::string(kFormType));
    const Signature signature = Sign({.method = "POST",
                                      .path = std::string(p.op.path),
                                      .query = p.query,
                                      .headers = signed_headers,
                                      .body_sha256 = body_sha256},
                                     s.access_key_id, s.access_key_secret);

    httpx::Request request{.method = "POST",
                           .url = url,
                           .headers = {},
                           .body = body,
                           .connect_timeout = connect_limit};
    // Moves the values out of signed_headers, so it has to stay after Sign has read them.
    for (auto& [name, value] : signed_headers) request.headers.push_back({name, std::move(value)});
    request.headers.push_back({"Authorization", signature.authorization});

    // The limit starts anew for each attempt: three attempts of 8 s may take about 24 s together.
    // A caller needing a total limit has to set it on ctx.
    auto bounded = core::Context::WithTimeout(ctx, per_attempt);
    core::Result<httpx::Response> sent = s.http->Call(bounded.ctx, request);
    bounded.cancel();
    if (sent) return sent;
    // Only a failure to get any answer is worth another attempt; an answer that could not
    // be read was still an answer.
    if (!core::Is(sent.error(), httpx::ErrTransportUnknown)) return sent;
    last = sent.error();
  }
  return last;
}

// Accepts a string or a number, so a Code of 403 becomes "403". A missing member or another kind
// gives an empty string, which keeps an odd error body from hiding the status.
std::string TextMember(const jsonx::Value& body, std::string_view name) {
  const jsonx::Value* v = body.Find(name);
  if (v == nullptr) return {};
  if (v->is_string()) return v->AsString();
  if (v->is_number()) return v->literal();
  return {};
}

// The checks run in a fixed order: transport error, body read error, status, then JSON. A body is
// therefore parsed as B only after a 2xx status.
template <class B>
core::Result<Response<B>> Decode(core::Result<httpx::Response> sent) {
  if (!sent) return sent.error();
  httpx::Response& answer = *sent;
  // A hook that hands on a half-read body must not have it judged.
  if (answer.body_error) return answer.body_error;
  if (answer.status < 200 || answer.status > 299) {
    ErrorAnswer info{.status = answer.status, .code = {}, .request_id = {}};
    jsonx::Value body;
    // Unmarshal returns an error, so "!" means that it succeeded. If the body is not a JSON
    // object, code and request_id stay empty and the status is still reported.
    if (!jsonx::Unmarshal(answer.body, body) && body.is_object()) {
      info.code = TextMember(body, "Code");
      info.request_id = TextMember(body, "RequestId");
    }
    std::string message = ErrErrorAnswer.Message() + ": status " + std::to_string(answer.status);
    return core::MakeTyped(std::move(info), std::move(message), ErrErrorAnswer);
  }
  Response<B> out;
  out.StatusCode = answer.status;
  out.Headers = std::move(answer.headers);
  out.Lease = std::move(answer.lease);
  // A blank body with a 2xx status is a success whose Body stays absent; parsing it as JSON would
  // turn it into ErrInvalidAnswer.
  const bool blank = std::all_of(answer.body.begin(), answer.body.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
  if (!blank) {
    if (jsonx::Unmarshal(answer.body, out.Body)) return ErrInvalidAnswer;
  }
  return out;
}

}  // namespace

// Refuses the configuration as a whole if a credential or the hook is missing or the endpoint does
// not parse. The clock and nonce source are optional and fall back to the system clock and
// RandomNonce.
core::Result<Client> Client::New(Config config) {
  auto endpoint = ParseEndpoint(config.endpoint);
  if (config.access_key_id.empty() || config.access_key_secret.empty() || !endpoint ||
      config.http == nullptr) {
    return ErrInvalidConfig;
  }
  auto state = std::make_shared<State>();
  state->access_key_id = std::move(config.access_key_id);
  state->access_key_secret = std::move(config.access_key_secret);
  state->endpoint = std::move(endpoint->first);
  state->host = std::move(endpoint->second);
  state->http = std::move(config.http);
  state->now = config.now ? std::move(config.now) : WallClock(std::chrono::system_clock::now);
  state->nonce = config.nonce ? std::move(config.nonce) : std::function<std::string()>(RandomNonce);
  return Client(std::move(state));
}

const std::string& Client::Endpoint() const { return state_->endpoint; }

core::Result<PushWelcomeResponse> Client::PushWelcome(const core::Context& ctx,
                                                      const PushWelcomeRequest& request,
                                                      const RuntimeOptions& runtime) const {
  Prepared p{kPushWelcome, {}, {}};
  p.form = {{"HotelId", request.HotelId},
            {"RoomNo", request.RoomNo},
            {"WelcomeText", request.WelcomeText}};
  // An absent music URL leaves the member out, while an empty WelcomeText is still sent as
  // "WelcomeText=".
  if (request.WelcomeMusicUrl) p.form.emplace_back("WelcomeMusicUrl", *request.WelcomeMusicUrl);
  return Decode<SendBody>(Exchange(*state_, ctx, p, runtime));
}

core::Result<PushWelcomeTextAndMusicResponse> Client::PushWelcomeTextAndMusic(
    const core::Context& ctx, const PushWelcomeTextAndMusicRequest& request,
    const RuntimeOptions& runtime) const {
  Prepared p{kPushWelcomeTextAndMusic, {}, {}};
  p.form = {{"HotelId", request.HotelId}, {"RoomNo", request.RoomNo}};
  if (request.TemplateVariable) {
    // The variables travel as JSON text inside a single form member.
    p.form.emplace_back("TemplateVariable", jsonx::Marshal(*request.TemplateVariable));
  }
  return Decode<SendBody>(Exchange(*state_, ctx, p, runtime));
}

core::Result<CheckoutWithAKResponse> Client::CheckoutWithAK(const core::Context& ctx,
                                                            const CheckoutWithAKRequest& request,
                                                            const RuntimeOptions& runtime) const {
  Prepared p{kCheckoutWithAK, {}, {}};
  p.form = {{"HotelId", request.HotelId}, {"RoomNo", request.RoomNo}};
  return Decode<SendBody>(Exchange(*state_, ctx, p, runtime));
}

core::Result<ImportHotelConfigResponse> Client::ImportHotelConfig(
    const core::Context& ctx, const ImportHotelConfigRequest& request,
    const RuntimeOptions& runtime) const {
  Prepared p{kImportHotelConfig, {}, {}};
  p.form = {{"HotelId", request.HotelId},
            {"ImportHotelConfig", jsonx::Marshal(request.ImportHotelConfig)}};
  return Decode<SendBody>(Exchange(*state_, ctx, p, runtime));
}

core::Result<AddOrUpdateWelcomeTextResponse> Client::AddOrUpdateWelcomeText(
    const core::Context& ctx, const AddOrUpdateWelcomeTextRequest& request,
    const RuntimeOptions& runtime) const {
  Prepared p{kAddOrUpdateWelcomeText, {}, {}};
  // All three members are sent even when empty, so an empty MusicUrl goes out as "MusicUrl=".
  p.form = {{"HotelId", request.HotelId},
            {"WelcomeText", request.WelcomeText},
            {"MusicUrl", request.MusicUrl}};
  return Decode<SendBody>(Exchange(*state_, ctx, p, runtime));
}

core::Result<GetHotelRoomDeviceResponse> Client::GetHotelRoomDevice(
    const core::Context& ctx, const GetHotelRoomDeviceRequest& request,
    const RuntimeOptions& runtime) const {
  Prepared p{kGetHotelRoomDevice, {}, {}};
  // Members go in the query here, so the form is empty and Exchange sends no body and no content
  // type.
  p.query = {{"HotelId", request.HotelId}, {"RoomNo", request.RoomNo}};
  return Decode<GetHotelRoomDeviceBody>(Exchange(*state_, ctx, p, runtime));
}

core::Result<BatchAddHotelRoomResponse> Client::BatchAddHotelRoom(
    const core::Context& ctx, const BatchAddHotelRoomRequest& request,
    const RuntimeOptions& runtime) const {
  Prepared p{kBatchAddHotelRoom, {}, {}};
  p.form = {{"HotelId", request.HotelId}, {"RoomNoList", jsonx::Marshal(request.RoomNoList)}};
  return Decode<BatchAddHotelRoomBody>(Exchange(*state_, ctx, p, runtime));
}

}  // namespace kavel::modules::voice::providers::tmall::aligenie
