#include "internal/modules/voice/providers/xiaodu/xiaodu.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <optional>
#include <vector>

#include "internal/platform/httpx/form.h"
#include "internal/platform/jsonx/jsonx.h"

namespace kavel::modules::voice::providers::xiaodu {

namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;
namespace vm = voicemanagement;
using namespace std::chrono_literals;

struct Client::Private {};

namespace {

constexpr core::Duration kHTTPTimeout = 8s;
constexpr std::size_t kAnswerLimit = 65'536;
constexpr std::size_t kMaxCheckInputBytes = 16'384;
constexpr std::size_t kMaxIdentityBytes = 512;
constexpr int kMaxPage = 10'000;
constexpr std::size_t kPageSize = 100;

bool HasCRLFOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool AcceptableCheckInput(std::string_view s) {
  return !TrimSpace(s).empty() && s.size() <= kMaxCheckInputBytes && !HasCRLFOrNul(s);
}

bool EqualsFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// http(s) with a host and no user information; the scheme compared without case, as a
// URL parser normalises it.
bool AcceptableMusicURL(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return false;
  return (EqualsFoldASCII(url->scheme(), "http") || EqualsFoldASCII(url->scheme(), "https")) &&
         !url->encoded_host().empty() && !url->has_userinfo();
}

// A base-10 64-bit integer with an optional sign, nothing else.
std::optional<long long> ParseInt64(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string UnixSeconds() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

struct WelcomeParameters {
  std::string Text;
  std::string BackgroundMusic;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("text", &WelcomeParameters::Text),
                           jsonx::Field("background_music", &WelcomeParameters::BackgroundMusic));
  }
};

struct NoParameters {
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

struct ErrnoAnswer {
  std::optional<long long> Errno;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("errno", &ErrnoAnswer::Errno));
  }
};

struct ShopEntry {
  std::string CUID;
  std::string RoomName;
  std::string MAC;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("cuid", &ShopEntry::CUID),
                           jsonx::Field("roomName", &ShopEntry::RoomName),
                           jsonx::Field("mac", &ShopEntry::MAC));
  }
};

struct ShopAnswer {
  std::optional<long long> Errno;
  std::optional<std::vector<ShopEntry>> Data;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("errno", &ShopAnswer::Errno),
                           jsonx::Field("data", &ShopAnswer::Data));
  }
};

struct StatusAnswer {
  std::optional<long long> Errno;
  jsonx::RawMessage Data;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("errno", &StatusAnswer::Errno),
                           jsonx::Field("data", &StatusAnswer::Data));
  }
};

struct Status {
  std::optional<bool> Online;
  std::optional<bool> Muted;
  std::optional<bool> Display;
  std::optional<bool> WakeUp;
  std::string Language;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("onlineStatus", &Status::Online),
                           jsonx::Field("muteStatus", &Status::Muted),
                           jsonx::Field("displayStatus", &Status::Display),
                           jsonx::Field("wakeUpStatus", &Status::WakeUp),
                           jsonx::Field("languageAssistantType", &Status::Language));
  }
};

// The method object of a send, or the error that refuses the operation or its parameters.
core::Result<jsonx::Object> SendMethod(std::string_view operation,
                                       const jsonx::RawMessage& parameters) {
  if (operation == "welcome") {
    WelcomeParameters p;
    if (jsonx::DecodeBounded(parameters.text, p, kAnswerLimit) || TrimSpace(p.Text).empty() ||
        (!p.BackgroundMusic.empty() && !AcceptableMusicURL(p.BackgroundMusic))) {
      return ErrInvalidRequest;
    }
    jsonx::Object method = {
        {"cardContent", p.Text}, {"method", "welcome"}, {"outputSpeechText", p.Text}};
    if (!p.BackgroundMusic.empty()) method.emplace("backgroundMusic", p.BackgroundMusic);
    return method;  // "cuid" is added per speaker
  }
  if (operation == "deviceSync" || operation == "reset") {
    NoParameters none;
    if (jsonx::DecodeBounded(parameters.text, none, kAnswerLimit)) return ErrInvalidRequest;
    if (operation == "reset") return jsonx::Object{{"method", "reset"}};
    return jsonx::Object{{"isNoBlocked", 1}, {"method", "deviceSync"}};
  }
  return ErrUnsupportedOperation;
}

}  // namespace

core::Result<std::shared_ptr<const Client>> Client::New(std::string app_id, std::string secret,
                                                        Options options) {
  auto origin = oauth::HTTPSOrigin(options.origin);
  if (!origin || options.call_deadline <= core::Duration::zero()) return ErrNotConfigured;
  auto http = httpx::Client::New({.timeout = kHTTPTimeout});
  if (!http) return ErrNotConfigured;
  auto shared_http = std::make_shared<const httpx::Client>(std::move(http).value());
  auto tokens = oauth::Cache::New(*origin + std::string(kTokenPath), std::move(app_id),
                                  std::move(secret), /*grant=*/true, shared_http);
  if (!tokens) return tokens.error();
  return std::make_shared<const Client>(Private{}, std::move(*origin), std::move(shared_http),
                                        std::move(tokens).value(), options.call_deadline);
}

Client::Client(const Private&, std::string origin, std::shared_ptr<const httpx::Client> http,
               std::shared_ptr<oauth::Cache> tokens, core::Duration call_deadline)
    : origin_(std::move(origin)),
      http_(std::move(http)),
      tokens_(std::move(tokens)),
      call_deadline_(call_deadline) {}

httpx::DoResult Client::OpenCall(const core::Context& ctx, std::string_view path,
                                 const std::string& token, httpx::Values form,
                                 bool invalidate_on_401) const {
  form.Set("source", "baidu");
  form.Set("timestamp", UnixSeconds());
  form.Set("v", "2.0");
  httpx::Request request{
      .method = "POST",
      .url = origin_ + std::string(path),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Authorization", "Bearer " + token}},
      .body = form.Encode(),
  };
  httpx::DoResult answer = httpx::Do(ctx, *http_, request);
  if (invalidate_on_401 && answer.status == 401) tokens_->Invalidate(token);
  return answer;
}

core::Error Client::CheckIOTToken(const core::Context& ctx, std::string_view cuid,
                                  std::string_view bot_id, std::string_view access_token) const {
  if (!AcceptableCheckInput(cuid) || !AcceptableCheckInput(bot_id) ||
      !AcceptableCheckInput(access_token)) {
    return ErrAccessDenied;
  }
  auto call_ctx = core::Context::WithTimeout(ctx, call_deadline_);
  struct Cancel {
    core::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancel{call_ctx.cancel};

  auto token = tokens_->Get(call_ctx.ctx);
  if (!token) return ErrNotConfigured;
  httpx::Values form;
  form.Set("cuid", std::string(cuid));
  form.Set("paramJson", jsonx::Marshal(jsonx::Object{{"botId", std::string(bot_id)},
                                                     {"iotAccessToken", std::string(access_token)},
                                                     {"method", "checkIotToken"}}));
  const httpx::DoResult answer = OpenCall(call_ctx.ctx, kRestfulPath, *token, std::move(form),
                                          /*invalidate_on_401=*/true);
  if (answer.error || answer.status != 200) return ErrNotConfigured;

  std::map<std::string, jsonx::RawMessage> members;
  if (jsonx::DecodeBounded(answer.body, members, kAnswerLimit)) return ErrNotConfigured;
  auto found = members.find("errno");
  if (found == members.end()) return ErrNotConfigured;
  std::optional<long long> errno_value;
  if (jsonx::Unmarshal(found->second.text, errno_value) || !errno_value) return ErrNotConfigured;
  return *errno_value == 0 ? core::Error() : ErrAccessDenied;
}

voice::Report Client::Send(const core::Context& ctx, const voice::Target& target,
                           std::string_view operation, const jsonx::RawMessage& parameters) const {
  auto method = SendMethod(operation, parameters);
  if (!method) return {{}, method.error()};
  if (core::Error err = ValidateCUIDs(target.CUIDs)) return {{}, err};

  auto call_ctx = core::Context::WithTimeout(ctx, call_deadline_);
  struct Cancel {
    core::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancel{call_ctx.cancel};

  auto token = tokens_->Get(call_ctx.ctx);
  if (!token) return {{}, ErrNotConfigured};
  const bool welcome = operation == "welcome";
  return Deliver(call_ctx.ctx, target.CUIDs,
                 [&](const core::Context& send_ctx, const std::string& cuid) -> core::Error {
                   jsonx::Object object = *method;
                   if (welcome) object.insert_or_assign("cuid", cuid);
                   httpx::Values form;
                   form.Set("cuid", cuid);
                   form.Set("paramJson", jsonx::Marshal(object));
                   const httpx::DoResult answer =
                       OpenCall(send_ctx, kRestfulPath, *token, std::move(form), true);
                   if (answer.error || answer.status != 200) return ErrResultUnknown;
                   ErrnoAnswer got;
                   if (jsonx::Unmarshal(answer.body, got) || !got.Errno) return ErrResultUnknown;
                   return *got.Errno == 0 ? core::Error() : ErrProviderRejected;
                 });
}

core::Result<vm::Page> Client::Devices(const core::Context& ctx, const vm::Query& query) const {
  const auto shop = ParseInt64(query.Project);
  if (!shop || *shop < 1 || query.Page < 1 || query.Page > kMaxPage) return ErrInvalidRequest;
  auto token = tokens_->Get(ctx);
  if (!token) return ErrNotConfigured;
  httpx::Values form;
  form.Set("shopId", query.Project);
  form.Set("paramJson", R"({"method":"deviceRoom"})");
  // The listing leaves the cache alone on 401: a shop-level refusal says nothing about
  // the token the speakers' calls use.
  const httpx::DoResult answer = OpenCall(ctx, kShopPath, *token, std::move(form), false);
  if (answer.error || answer.status != 200) return ErrProviderRejected;
  ShopAnswer got;
  if (jsonx::Unmarshal(answer.body, got) || got.Errno != 0LL || !got.Data) {
    return ErrProviderRejected;
  }
  const std::vector<ShopEntry>& entries = *got.Data;
  auto device = [](const ShopEntry& e) {
    return vm::Device{.Identity = e.CUID, .Room = e.RoomName, .MAC = e.MAC, .Online = {}};
  };

  vm::Page page;
  if (!query.Identity.empty()) {
    for (const ShopEntry& e : entries) {
      if (e.CUID == query.Identity) page.Devices.push_back(device(e));
    }
    return page;
  }
  const std::size_t start = static_cast<std::size_t>(query.Page - 1) * kPageSize;
  if (entries.size() <= start) return page;
  const std::size_t end = std::min(start + kPageSize, entries.size());
  for (std::size_t i = start; i < end; ++i) {
    if (entries[i].CUID.empty()) return ErrProviderRejected;
    page.Devices.push_back(device(entries[i]));
  }
  page.HasMore = start + kPageSize < entries.size();
  return page;
}

core::Result<vm::Detail> Client::DeviceDetail(const core::Context& ctx,
                                              const vm::Query& query) const {
  if (query.Identity.empty() || query.Identity.size() > kMaxIdentityBytes ||
      HasCRLFOrNul(query.Identity)) {
    return ErrInvalidRequest;
  }
  auto listed = Devices(
      ctx, {.Project = query.Project, .Room = query.Room, .Identity = query.Identity, .Page = 1});
  if (!listed) return listed.error();
  if (listed->Devices.size() != 1 || listed->Devices[0].Room != query.Room) {
    return ErrProviderRejected;
  }
  const vm::Device& device = listed->Devices[0];

  auto token = tokens_->Get(ctx);
  if (!token) return ErrNotConfigured;
  httpx::Values form;
  form.Set("cuid", query.Identity);
  form.Set("paramJson", jsonx::Marshal(jsonx::Object{{"cuid", query.Identity},
                                                     {"languageAssistantType", "YES"},
                                                     {"method", "getDeviceStatus"}}));
  const httpx::DoResult answer = OpenCall(ctx, kRestfulPath, *token, std::move(form), true);
  if (answer.error || answer.status != 200) return ErrProviderRejected;
  StatusAnswer got;
  if (jsonx::Unmarshal(answer.body, got) || got.Errno != 0LL) return ErrProviderRejected;
  // "data" is the status object, or a string holding its JSON text.
  std::string status_text = got.Data.text;
  if (got.Data.kind() == jsonx::Kind::kString) {
    std::string inner;
    if (jsonx::Unmarshal(got.Data.text, inner)) return ErrProviderRejected;
    status_text = std::move(inner);
  }
  Status status;
  if (jsonx::Unmarshal(status_text, status) || !status.Online || !status.Muted || !status.Display ||
      !status.WakeUp ||
      (!status.Language.empty() && status.Language != "en" && status.Language != "zh")) {
    return ErrProviderRejected;
  }
  return vm::Detail{.Identity = device.Identity,
                    .Room = device.Room,
                    .MAC = device.MAC,
                    .Online = status.Online,
                    .LastOnlineTime = {},
                    .Muted = status.Muted,
                    .DisplayOn = status.Display,
                    .WakeUpEnabled = status.WakeUp,
                    .Language = status.Language};
}

}  // namespace kavel::modules::voice::providers::xiaodu
