#include "internal/modules/voice/providers/tcl/tcl.h"

#include <boost/url/parse.hpp>
#include <map>
#include <optional>
#include <vector>

#include "internal/platform/httpx/form.h"
#include "internal/platform/jsonx/jsonx.h"

namespace kavel::modules::voice::providers::tcl {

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
constexpr std::size_t kMaxLastOnlineBytes = 128;
constexpr int kMaxPage = 10'000;
constexpr long long kPageSize = 100;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kJSON = "application/json";

bool HasCRLFOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool AcceptableCheckInput(std::string_view s) {
  return !TrimSpace(s).empty() && s.size() <= kMaxCheckInputBytes && !HasCRLFOrNul(s);
}

// Any scheme, as long as a host is named: doorbells stream over rtsp as often as https.
bool AcceptableDoorbellURL(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  return url && !url->scheme().empty() && !url->encoded_host().empty();
}

std::string UnixSeconds() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

struct NoParameters {
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

struct DoorbellParameters {
  std::string URL;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("url", &DoorbellParameters::URL));
  }
};

struct ListDevice {
  std::string CUID;
  std::string RoomNo;
  std::optional<long long> IsOnline;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("cuid", &ListDevice::CUID),
                           jsonx::Field("room_no", &ListDevice::RoomNo),
                           jsonx::Field("is_online", &ListDevice::IsOnline));
  }
};

struct ListData {
  std::string ProjectCode;
  std::optional<long long> Total;
  std::optional<std::vector<ListDevice>> Devices;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("project_code", &ListData::ProjectCode),
                           jsonx::Field("total", &ListData::Total),
                           jsonx::Field("devices", &ListData::Devices));
  }
};

struct ListAnswer {
  std::optional<long long> Code;
  ListData Data;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("code", &ListAnswer::Code),
                           jsonx::Field("data", &ListAnswer::Data));
  }
};

struct InfoDevice {
  std::string CUID;
  std::string RoomNo;
  std::optional<long long> IsOnline;
  std::string LastOnlineTime;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("cuid", &InfoDevice::CUID),
                           jsonx::Field("room_no", &InfoDevice::RoomNo),
                           jsonx::Field("is_online", &InfoDevice::IsOnline),
                           jsonx::Field("last_online_time", &InfoDevice::LastOnlineTime));
  }
};

struct InfoData {
  std::string ProjectCode;
  jsonx::RawMessage Device;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("project_code", &InfoData::ProjectCode),
                           jsonx::Field("device", &InfoData::Device));
  }
};

struct InfoAnswer {
  std::optional<long long> Code;
  InfoData Data;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("code", &InfoAnswer::Code),
                           jsonx::Field("data", &InfoAnswer::Data));
  }
};

bool OnlineFlag(const std::optional<long long>& v) { return v == 0LL || v == 1LL; }

// The scene's "params", or the error that refuses the operation or its parameters.
core::Result<jsonx::Value> SceneParams(std::string_view operation,
                                       const jsonx::RawMessage& parameters) {
  if (operation == "SIP" || operation == "SLEEP") {
    NoParameters none;
    if (jsonx::DecodeBounded(parameters.text, none, kAnswerLimit)) return ErrInvalidRequest;
    return jsonx::Value();
  }
  if (operation == "DOORBELL") {
    DoorbellParameters p;
    if (jsonx::DecodeBounded(parameters.text, p, kAnswerLimit) || !AcceptableDoorbellURL(p.URL)) {
      return ErrInvalidRequest;
    }
    return jsonx::Value(jsonx::Object{{"url", p.URL}});
  }
  return ErrUnsupportedOperation;
}

// The one member of an answer that carries its verdict, as an integer: nullopt when the
// answer is refused or the member is absent, null or not an integer.
std::optional<long long> Verdict(const std::string& body, const std::string& name) {
  std::map<std::string, jsonx::RawMessage> members;
  if (jsonx::DecodeBounded(body, members, kAnswerLimit)) return std::nullopt;
  auto found = members.find(name);
  if (found == members.end()) return std::nullopt;
  std::optional<long long> value;
  if (jsonx::Unmarshal(found->second.text, value)) return std::nullopt;
  return value;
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
                                  std::move(secret), /*grant=*/false, shared_http);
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

httpx::DoResult Client::Call(const core::Context& ctx, std::string_view path,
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
  if (invalidate_on_401 && answer.status == 401) tokens_->Invalidate(token);
  return answer;
}

core::Error Client::CheckIOTToken(const core::Context& ctx, std::string_view cuid,
                                  std::string_view skill_id, std::string_view access_token) const {
  if (!AcceptableCheckInput(cuid) || !AcceptableCheckInput(skill_id) ||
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
  form.Set("paramJson", jsonx::Marshal(jsonx::Object{{"botId", std::string(skill_id)},
                                                     {"iotAccessToken", std::string(access_token)},
                                                     {"method", "checkIotToken"}}));
  form.Set("source", "tcl");
  form.Set("timestamp", UnixSeconds());
  form.Set("v", "1.0");
  const httpx::DoResult answer =
      Call(call_ctx.ctx, kRestfulPath, *token, kForm, form.Encode(), /*invalidate_on_401=*/true);
  if (answer.error || answer.status != 200) return ErrNotConfigured;
  const auto errno_value = Verdict(answer.body, "errno");
  if (!errno_value) return ErrNotConfigured;
  return *errno_value == 0 ? core::Error() : ErrAccessDenied;
}

voice::Report Client::Send(const core::Context& ctx, const voice::Target& target,
                           std::string_view operation, const jsonx::RawMessage& parameters) const {
  auto params = SceneParams(operation, parameters);
  if (!params) return {{}, params.error()};
  if (ValidateCUIDs(target.CUIDs) || target.SkillID.empty()) return {{}, ErrInvalidRequest};

  auto call_ctx = core::Context::WithTimeout(ctx, call_deadline_);
  struct Cancel {
    core::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancel{call_ctx.cancel};

  auto token = tokens_->Get(call_ctx.ctx);
  if (!token) return {{}, ErrNotConfigured};
  return Deliver(call_ctx.ctx, target.CUIDs,
                 [&](const core::Context& send_ctx, const std::string& cuid) -> core::Error {
                   const std::string body =
                       jsonx::Marshal(jsonx::Object{{"botId", target.SkillID},
                                                    {"cuid", cuid},
                                                    {"params", *params},
                                                    {"sceneCode", std::string(operation)}});
                   const httpx::DoResult answer =
                       Call(send_ctx, kScenePath, *token, kJSON, body, true);
                   if (answer.error || answer.status != 200) return ErrResultUnknown;
                   const auto status = Verdict(answer.body, "status");
                   if (!status) return ErrResultUnknown;
                   return *status == 0 ? core::Error() : ErrProviderRejected;
                 });
}

core::Result<vm::Page> Client::Devices(const core::Context& ctx, const vm::Query& query) const {
  if (query.Project.empty() || query.Page < 1 || query.Page > kMaxPage) return ErrInvalidRequest;
  auto token = tokens_->Get(ctx);
  if (!token) return ErrNotConfigured;
  const std::string body = jsonx::Marshal(jsonx::Object{
      {"page", query.Page}, {"pagesize", kPageSize}, {"project_code", query.Project}});
  const httpx::DoResult answer = Call(ctx, kListPath, *token, kJSON, body, false);
  if (answer.error || answer.status != 200) return ErrProviderRejected;

  ListAnswer got;
  if (jsonx::Unmarshal(answer.body, got) || got.Code != 0LL ||
      got.Data.ProjectCode != query.Project || !got.Data.Total || *got.Data.Total < 0 ||
      !got.Data.Devices || got.Data.Devices->size() > static_cast<std::size_t>(kPageSize)) {
    return ErrProviderRejected;
  }
  vm::Page page;
  for (const ListDevice& d : *got.Data.Devices) {
    if (d.CUID.empty() || !OnlineFlag(d.IsOnline)) return ErrProviderRejected;
    // The platform reports no MAC address; the CUID stands in.
    page.Devices.push_back(
        {.Identity = d.CUID, .Room = d.RoomNo, .MAC = d.CUID, .Online = d.IsOnline == 1LL});
  }
  page.HasMore = query.Page * kPageSize < *got.Data.Total;
  return page;
}

core::Result<vm::Detail> Client::DeviceDetail(const core::Context& ctx,
                                              const vm::Query& query) const {
  if (query.Project.empty() || query.Identity.empty() ||
      query.Identity.size() > kMaxIdentityBytes || HasCRLFOrNul(query.Identity)) {
    return ErrInvalidRequest;
  }
  auto token = tokens_->Get(ctx);
  if (!token) return ErrNotConfigured;
  const std::string body = jsonx::Marshal(jsonx::Object{{"cuid", query.Identity}});
  const httpx::DoResult answer = Call(ctx, kInfoPath, *token, kJSON, body, false);
  if (answer.error || answer.status != 200) return ErrProviderRejected;

  InfoAnswer got;
  if (jsonx::Unmarshal(answer.body, got) || got.Code != 0LL ||
      got.Data.ProjectCode != query.Project) {
    return ErrProviderRejected;
  }
  // "device" is the object itself or a list holding exactly one.
  const std::string_view raw = TrimSpace(got.Data.Device.text);
  InfoDevice device;
  if (raw.starts_with('[')) {
    std::vector<InfoDevice> list;
    if (jsonx::Unmarshal(raw, list) || list.size() != 1) return ErrProviderRejected;
    device = std::move(list[0]);
  } else if (jsonx::Unmarshal(raw, device)) {
    return ErrProviderRejected;
  }
  if (device.CUID != query.Identity || device.RoomNo != query.Room ||
      !OnlineFlag(device.IsOnline) || device.LastOnlineTime.size() > kMaxLastOnlineBytes) {
    return ErrProviderRejected;
  }
  return vm::Detail{.Identity = device.CUID,
                    .Room = device.RoomNo,
                    .MAC = device.CUID,
                    .Online = device.IsOnline == 1LL,
                    .LastOnlineTime = device.LastOnlineTime,
                    .Muted = {},
                    .DisplayOn = {},
                    .WakeUpEnabled = {},
                    .Language = {}};
}

}  // namespace kavel::modules::voice::providers::tcl
