/*
 * Triggers scenes on devices, lists a project's devices and reads the details of one, by posting
 * JSON to the platform over a shared connection. The connection supplies the tokens, the posting
 * and the delivery to several devices; the code here checks the input, builds the bodies and
 * judges the answers. Answers are decoded into small structs and compared with the request, and
 * their lease is accepted only once they have proved readable. A scene whose outcome cannot be
 * told is reported as unknown, whereas a failed list or detail query counts as rejected.
 */
#include "internal/modules/voice/providers/tcl/tcl.h"

#include <optional>
#include <vector>

#include "internal/core/strings.h"
#include "internal/platform/httpx/form.h"
#include "internal/platform/httpx/url.h"
#include "internal/platform/jsonx/jsonx.h"

namespace kavel::modules::voice::providers::tcl {

namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;
namespace vm = voicemanagement;

// Completed only here. std::make_shared needs a constructor it can reach, and this argument keeps
// other code from calling it, so clients come from New.
struct Client::Private {};

namespace {

using common::kAnswerLimit;
using common::kJSONType;

constexpr std::size_t kMaxLastOnlineBytes = 128;
// Also keeps the paging arithmetic small: 10,000 pages of 100 make 1,000,000.
constexpr int kMaxPage = 10'000;
// Sent as the page size, used as the most devices an answer may hold, and multiplied to find
// whether more pages follow; the three have to agree.
constexpr long long kPageSize = 100;

// No grant in token requests; only the IoT check is a form, stamped "tcl" and "1.0".
constexpr common::Platform kPlatform{.token_path = kTokenPath,
                                     .grant = false,
                                     .source = "tcl",
                                     .version = "1.0",
                                     .target = platform::metrics::Target::kTCL};

// Any scheme, as long as a host is named: doorbells stream over rtsp as often as https.
// Returned as sent: a path with spaces or non-ASCII text is a URL to the callers, escaped.
std::optional<std::string> DoorbellURL(std::string_view text) {
  auto url = httpx::ParseURL(text);
  // Both parts are required: "/live" has neither, and "//host/live" names a host but no scheme.
  if (!url || url->Scheme.empty() || url->Host.empty()) return std::nullopt;
  return httpx::EscapePath(text);
}

// An absent "url" leaves the string empty, which DoorbellURL then refuses for want of a scheme and
// host.
struct DoorbellParameters {
  std::string URL;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("url", &DoorbellParameters::URL));
  }
};

struct ListDevice {
  std::string CUID;
  std::string RoomNo;
  // Optional, so that a missing flag can be told from 0, which means offline.
  std::optional<long long> IsOnline;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("cuid", &ListDevice::CUID),
                           jsonx::Field("room_no", &ListDevice::RoomNo),
                           jsonx::Field("is_online", &ListDevice::IsOnline));
  }
};

struct ListData {
  std::string ProjectCode;
  // Optional like the list below it: a project without devices answers with 0 and an empty list,
  // and that must differ from an answer lacking these members.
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
  // Kept as raw text because its shape varies; DeviceDetail looks at the first character before
  // choosing how to decode it.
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

// An empty optional equals neither number, so a missing flag fails just as 2 would.
bool OnlineFlag(const std::optional<long long>& v) { return v == 0LL || v == 1LL; }

// The scene's "params", or the error that refuses the operation or its parameters.
core::Result<jsonx::Value> SceneParams(std::string_view operation,
                                       const jsonx::RawMessage& parameters) {
  // The names are matched exactly, case included: "sip" falls through to ErrUnsupportedOperation.
  if (operation == "SIP" || operation == "SLEEP") {
    if (!common::NoParameters(parameters)) return ErrInvalidRequest;
    return jsonx::Value();
  }
  if (operation == "DOORBELL") {
    DoorbellParameters p;
    // A true result is the decoding error. The limit bounds how much caller-supplied text is
    // decoded.
    if (jsonx::DecodeBounded(parameters.text, p, kAnswerLimit)) return ErrInvalidRequest;
    auto url = DoorbellURL(p.URL);
    if (!url) return ErrInvalidRequest;
    return jsonx::Value(jsonx::Object{{"url", std::move(*url)}});
  }
  return ErrUnsupportedOperation;
}

}  // namespace

core::Result<std::shared_ptr<const Client>> Client::New(std::string app_id, std::string secret,
                                                        Options options) {
  auto connection = common::Connection::New(std::move(app_id), std::move(secret), options.origin,
                                            options.call_deadline, kPlatform);
  if (!connection) return connection.error();
  return std::make_shared<const Client>(Private{}, std::move(connection).value());
}

Client::Client(const Private&, common::Connection connection)
    : connection_(std::move(connection)) {}

core::Error Client::CheckIOTToken(const core::Context& ctx, std::string_view cuid,
                                  std::string_view skill_id, std::string_view access_token) const {
  return connection_.CheckIOTToken(ctx, kRestfulPath, cuid, skill_id, access_token);
}

voice::Report Client::Send(const core::Context& ctx, const voice::Target& target,
                           std::string_view operation, const jsonx::RawMessage& parameters) const {
  // Checked before the targets and before anything is sent, so an unsupported operation is
  // reported as such even when the device list is bad too.
  auto params = SceneParams(operation, parameters);
  if (!params) return {{}, params.error()};
  if (ValidateCUIDs(target.CUIDs) || target.SkillID.empty()) return {{}, ErrInvalidRequest};

  // Handed to Deliver to trigger the scene on one device. It captures by reference, so it must not
  // be kept beyond this call.
  auto trigger = [&](const core::Context& send_ctx, const std::string& token,
                     const std::string& cuid) -> core::Error {
    // "params" is copied from the value checked above, so the devices get the same parameters and
    // only "cuid" differs.
    const std::string body = jsonx::Marshal(jsonx::Object{{"botId", target.SkillID},
                                                          {"cuid", cuid},
                                                          {"params", *params},
                                                          {"sceneCode", std::string(operation)}});
    const httpx::DoResult answer =
        connection_.Post(send_ctx, kScenePath, token, kJSONType, body, true);
    // Not a rejection: the request may have reached the device before the exchange failed, so
    // whether the scene ran is open.
    if (answer.error || answer.status != 200) return ErrResultUnknown;
    const auto status = common::Verdict(answer.body, "status");
    if (!status) {
      connection_.ReportUndecodable(send_ctx);
      return ErrResultUnknown;
    }
    // Accepted before the verdict is weighed, since a refusal by the platform is a readable answer
    // as well.
    answer.lease.Accept();
    return *status == 0 ? core::Error() : ErrProviderRejected;
  };
  return connection_.Deliver(ctx, target.CUIDs, trigger);
}

core::Result<vm::Page> Client::Devices(const core::Context& ctx, const vm::Query& query) const {
  if (query.Project.empty() || query.Page < 1 || query.Page > kMaxPage) return ErrInvalidRequest;
  auto token = connection_.Token(ctx);
  if (!token) return ErrNotConfigured;
  const std::string body = jsonx::Marshal(jsonx::Object{
      {"page", query.Page}, {"pagesize", kPageSize}, {"project_code", query.Project}});
  const httpx::DoResult answer = connection_.Post(ctx, kListPath, *token, kJSONType, body, false);
  if (answer.error || answer.status != 200) return ErrProviderRejected;

  ListAnswer got;
  // A 200 alone proves little. The code must be present and 0, the project must be the one asked
  // for, and the total and list must both be there and within bounds.
  if (jsonx::Unmarshal(answer.body, got) || got.Code != 0LL ||
      got.Data.ProjectCode != query.Project || !got.Data.Total || *got.Data.Total < 0 ||
      !got.Data.Devices || got.Data.Devices->size() > static_cast<std::size_t>(kPageSize)) {
    return ErrProviderRejected;
  }
  vm::Page page;
  for (const ListDevice& d : *got.Data.Devices) {
    // One malformed entry refuses the whole page; leaving it out would give the caller a short
    // list with no sign of it.
    if (d.CUID.empty() || !OnlineFlag(d.IsOnline)) return ErrProviderRejected;
    // The platform reports no MAC address; the CUID stands in.
    page.Devices.push_back(
        {.Identity = d.CUID, .Room = d.RoomNo, .MAC = d.CUID, .Online = d.IsOnline == 1LL});
  }
  // Counts the devices up to and including this page. With a total of 250, page 2 gives 200 < 250,
  // so more follow; page 3 gives 300 and ends. A total of exactly 200 ends at page 2.
  page.HasMore = query.Page * kPageSize < *got.Data.Total;
  answer.lease.Accept();
  return page;
}

// Only the CUID is sent. The project and room of the query serve to check the answer, so a device
// that sits elsewhere is refused.
core::Result<vm::Detail> Client::DeviceDetail(const core::Context& ctx,
                                              const vm::Query& query) const {
  if (query.Project.empty() || !common::AcceptableIdentity(query.Identity)) {
    return ErrInvalidRequest;
  }
  auto token = connection_.Token(ctx);
  if (!token) return ErrNotConfigured;
  const std::string body = jsonx::Marshal(jsonx::Object{{"cuid", query.Identity}});
  const httpx::DoResult answer = connection_.Post(ctx, kInfoPath, *token, kJSONType, body, false);
  if (answer.error || answer.status != 200) return ErrProviderRejected;

  InfoAnswer got;
  if (jsonx::Unmarshal(answer.body, got) || got.Code != 0LL ||
      got.Data.ProjectCode != query.Project) {
    return ErrProviderRejected;
  }
  // "device" is the object itself or a list holding exactly one.
  const std::string_view raw = core::TrimSpace(got.Data.Device.text);
  InfoDevice device;
  if (raw.starts_with('[')) {
    std::vector<InfoDevice> list;
    // An empty list names no device, and with two or more there is no telling which one is meant.
    if (jsonx::Unmarshal(raw, list) || list.size() != 1) return ErrProviderRejected;
    device = std::move(list[0]);
  } else if (jsonx::Unmarshal(raw, device)) {
    return ErrProviderRejected;
  }
  // The last-online text is passed on unparsed, so only its length is checked: 128 bytes pass, 129
  // do not, and an absent value stays empty.
  if (device.CUID != query.Identity || device.RoomNo != query.Room ||
      !OnlineFlag(device.IsOnline) || device.LastOnlineTime.size() > kMaxLastOnlineBytes) {
    return ErrProviderRejected;
  }
  answer.lease.Accept();
  // The last four members stay empty because InfoDevice decodes nothing that could fill them.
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
