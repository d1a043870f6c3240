#include "internal/clients/kavel/kavel.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <map>
#include <unordered_set>

#include "internal/core/ascii.h"
#include "internal/core/strings.h"
#include "internal/platform/httpx/form.h"
#include "internal/platform/httpx/observe.h"
#include "internal/platform/jsonx/jsonx.h"

namespace kavel::clients::kavel {

namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kClientTimeout = 8s;
constexpr std::size_t kMaxTokenBytes = 16'384;
constexpr std::size_t kMaxSourceBytes = 128;
constexpr std::size_t kMaxCUIDBytes = 1'024;
constexpr std::size_t kMaxSelectorBytes = 1'024;
constexpr std::size_t kMaxSafeIdentifierBytes = 128;
constexpr std::size_t kMaxOutboundCUIDs = 32;
constexpr std::size_t kSmallAnswerLimit = 65'536;
constexpr std::size_t kCatalogAnswerLimit = 1'048'576;
constexpr std::size_t kMaxControlBodyBytes = 65'536;

constexpr std::string_view kVoicePath = "/api/external/v1/voice";

bool OneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool HasNulOrLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// True when the text is empty or all Unicode white space: trimming would leave nothing.
bool IsBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

bool identityValid(const Identity& identity) {
  return !identity.Token.empty() && identity.Token.size() <= kMaxTokenBytes &&
         !identity.Source.empty() && identity.Source.size() <= kMaxSourceBytes &&
         !HasLineBreak(identity.Token) && !HasLineBreak(identity.Source);
}

// A header value HTTP can carry as given; anything else would be altered or refused on
// the way out, so such a request cannot be built.
bool IsHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool ValidCUID(std::string_view cuid) {
  return !IsBlank(cuid) && cuid.size() <= kMaxCUIDBytes && !HasNulOrLineBreak(cuid);
}

// Text that is not UTF-8 would be written with U+FFFD in its place and name another
// device or mode.
bool ValidSelectorText(std::string_view s) {
  return s.size() <= kMaxSelectorBytes && !HasNulOrLineBreak(s) && core::ValidUTF8(s);
}

bool ValidChange(const VoiceChange& change) {
  const VoiceSelector& t = change.Target;
  return std::isfinite(change.Value) &&
         OneOf(change.Property, {"power", "brightness", "temperature", "mode", "fan", "stop"}) &&
         ValidSelectorText(t.ID) && ValidSelectorText(t.Kind) && ValidSelectorText(t.Mode) &&
         ValidSelectorText(t.ModeType) && ValidSelectorText(t.ModeName);
}

bool DialogueProvider(std::string_view provider) {
  return OneOf(provider, {"tcl", "tmall", "xiaodu", "tcl-x2bos"});
}

// An answer the backend sent whole that is not what its API says: the call failed as much as
// one without an answer, and is told apart in the log.
core::Error Undecodable(const core::Context& ctx) {
  httpx::ReportUndecodable(ctx, platform::metrics::Target::kKAVEL);
  return ErrDeliveryUnknown;
}

// A call's route as the log names it: its path without the query, hotel and device ids
// replaced by their names.
std::string RouteOf(std::string_view path_and_query) {
  std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
  static const std::string hotels = std::string(kVoicePath) + "/hotels/";
  if (!path.starts_with(hotels)) return std::string(path);
  path.remove_prefix(hotels.size());
  const std::size_t devices = path.find("/devices/");
  if (devices == std::string_view::npos) return hotels + "{hotel}";
  path.remove_prefix(devices + 9);
  const std::size_t leaf = path.find('/');
  return hotels + "{hotel}/devices/{device}" +
         std::string(leaf == std::string_view::npos ? std::string_view() : path.substr(leaf));
}

std::string DevicePath(std::string_view hotel_id, std::string_view device_id,
                       std::string_view leaf) {
  std::string path(kVoicePath);
  path += "/hotels/";
  path += hotel_id;
  path += "/devices/";
  path += device_id;
  path += '/';
  path += leaf;
  return path;
}

// A raw member that must be a JSON string, decoded; nullopt for any other value.
std::optional<std::string> JSONString(const std::map<std::string, jsonx::RawMessage>& object,
                                      const std::string& name) {
  auto it = object.find(name);
  if (it == object.end() || it->second.kind() != jsonx::Kind::kString) return std::nullopt;
  std::string out;
  if (jsonx::Unmarshal(it->second.text, out)) return std::nullopt;
  return out;
}

// A raw member that must itself be an object, as a map of its raw members.
bool DecodeMember(const std::map<std::string, jsonx::RawMessage>& object, const std::string& name,
                  std::map<std::string, jsonx::RawMessage>& out) {
  auto it = object.find(name);
  if (it == object.end()) return false;
  return jsonx::DecodeBounded(it->second.text, out, kSmallAnswerLimit).ok();
}

template <class T>
struct Envelope {
  T data;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("data", &Envelope::data));
  }
};

// The catalog as it arrives: "devices" must be told apart from an absent or null list.
struct CatalogWire {
  std::string hotel_id;
  std::string device_id;
  std::string protocol;
  bool allowed = false;
  std::optional<std::vector<VoiceCatalogDevice>> devices;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("hotel_id", &CatalogWire::hotel_id),
                           jsonx::Field("device_id", &CatalogWire::device_id),
                           jsonx::Field("protocol", &CatalogWire::protocol),
                           jsonx::Field("allowed", &CatalogWire::allowed),
                           jsonx::Field("devices", &CatalogWire::devices));
  }
};

bool ValidPower(const VoicePower& power) {
  if (power.Status == "known") return power.Value.has_value();
  return (power.Status == "unknown" || power.Status == "unavailable") && !power.Value.has_value();
}

bool ValidControlResult(const VoiceControlResult& result, std::string_view hotel_id,
                        std::string_view device_id, std::size_t changes) {
  if (!IsSafeIdentifier(result.RequestID) || result.HotelID != hotel_id ||
      result.DeviceID != device_id) {
    return false;
  }
  if (OneOf(result.Outcome, {"sent", "unknown", "accepted", "rejected", "processing"})) {
    return !result.Value.has_value();
  }
  if (result.Outcome != "acknowledged" || !result.ErrorCode.empty()) return false;
  // A resulting value only makes sense for a single change.
  return !result.Value.has_value() || (result.Value->Value.has_value() && changes == 1);
}

}  // namespace

core::Error MakeHTTPError(int status) {
  return core::MakeTyped(HTTPError{status}, std::string(kHTTPErrorMessage));
}

bool IsSafeIdentifier(std::string_view s) {
  if (s.empty() || s.size() > kMaxSafeIdentifierBytes) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return core::ascii::IsAlnum(c) || c == '_' || c == '-'; });
}

core::Result<Client> Client::New(std::string_view base_url) {
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) return ErrInvalidRequest;
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = core::ascii::ToLower(url.scheme());
  if (scheme != "http" && scheme != "https") return ErrInvalidRequest;
  if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo() || url.has_query() ||
      url.has_fragment()) {
    return ErrInvalidRequest;
  }
  // Trailing slashes are dropped below, so "//" is as good as "/"; any real path is not.
  const std::string_view path = url.encoded_path();
  if (!std::all_of(path.begin(), path.end(), [](char c) { return c == '/'; })) {
    return ErrInvalidRequest;
  }

  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto http =
      httpx::Client::New({.timeout = kClientTimeout, .target = platform::metrics::Target::kKAVEL});
  if (!http) return core::WrapPrefix("kavel client: ", http.error());
  return Client(std::move(base), std::move(*http));
}

core::Result<Client::Answered> Client::request(const core::Context& ctx, const Identity& identity,
                                               std::string_view method,
                                               std::string_view path_and_query,
                                               std::optional<std::string> body) const {
  if (!identityValid(identity)) return ErrInvalidRequest;
  if (!IsHeaderValue(identity.Token) || !IsHeaderValue(identity.Source) || method.empty() ||
      !path_and_query.starts_with('/')) {
    return ErrInvalidRequest;
  }

  httpx::Request req;
  req.method = std::string(method);
  req.url = base_ + std::string(path_and_query);
  req.route = RouteOf(path_and_query);
  req.headers.push_back({"Authorization", "Bearer " + identity.Token});
  req.headers.push_back({"X-TESK-Source", identity.Source});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }

  httpx::DoResult answer = httpx::Do(ctx, http_, req);
  // Whatever went wrong, the backend may have seen the request.
  if (answer.error) return ErrDeliveryUnknown;
  if (answer.status == 200 || answer.status == 202) {
    return Answered(std::move(answer.body), std::move(answer.lease));
  }
  if (answer.status == 408 || answer.status >= 500) return ErrDeliveryUnknown;
  return MakeHTTPError(answer.status);
}

core::Error Client::CheckIdentity(const core::Context& ctx, const Identity& identity) const {
  auto body = request(ctx, identity, "GET", "/api/external/v1/me", std::nullopt);
  if (!body) return body.error();

  using RawObject = std::map<std::string, jsonx::RawMessage>;
  RawObject top, data, authorization, user;
  if (jsonx::DecodeBounded(body->body, top, kSmallAnswerLimit) ||
      !DecodeMember(top, "data", data) || !DecodeMember(data, "authorization", authorization) ||
      !DecodeMember(data, "user", user)) {
    return Undecodable(ctx);
  }
  const auto principal_type = JSONString(authorization, "principal_type");
  const auto app_code = JSONString(authorization, "app_code");
  const auto user_id = JSONString(user, "id");
  if (principal_type != "api_client" || app_code != identity.Source || !user_id ||
      user_id->empty()) {
    return Undecodable(ctx);
  }
  body->lease.Accept();
  return {};
}

core::Result<Binding> Client::ResolveBinding(const core::Context& ctx, const Identity& identity,
                                             std::string_view provider,
                                             std::string_view cuid) const {
  if (!OneOf(provider, {"tcl", "hiwei", "tmall", "huawei", "xiaodu", "xiaomi"}) ||
      !ValidCUID(cuid)) {
    return ErrInvalidRequest;
  }
  httpx::Values query;
  query.Set("cuid", std::string(cuid));
  query.Set("provider", std::string(provider));
  auto body =
      request(ctx, identity, "GET", std::string(kVoicePath) + "/bindings/resolve?" + query.Encode(),
              std::nullopt);
  if (!body) return body.error();

  Envelope<Binding> answer;
  if (jsonx::Unmarshal(body->body, answer)) return Undecodable(ctx);
  Binding& b = answer.data;
  if (b.Provider != provider || !IsSafeIdentifier(b.HotelID) || !IsSafeIdentifier(b.RoomID) ||
      !IsSafeIdentifier(b.DeviceID) || !IsSafeIdentifier(b.DeploymentID) || IsBlank(b.CUIDValue) ||
      (b.CommType != "udp" && b.CommType != "mqtt")) {
    return Undecodable(ctx);
  }
  body->lease.Accept();
  return std::move(b);
}

core::Result<VoiceOutboundTarget> Client::VoiceOutbound(const core::Context& ctx,
                                                        const Identity& identity,
                                                        std::string_view provider,
                                                        std::string_view hotel_id,
                                                        std::string_view device_id) const {
  if (!OneOf(provider, {"xiaodu", "tmall", "tcl"}) || !IsSafeIdentifier(hotel_id) ||
      !IsSafeIdentifier(device_id)) {
    return ErrInvalidRequest;
  }
  httpx::Values query;
  query.Set("provider", std::string(provider));
  auto body = request(ctx, identity, "GET",
                      DevicePath(hotel_id, device_id, "outbound-target") + "?" + query.Encode(),
                      std::nullopt);
  if (!body) return body.error();

  Envelope<VoiceOutboundTarget> answer;
  if (jsonx::DecodeBounded(body->body, answer, kSmallAnswerLimit)) return Undecodable(ctx);
  VoiceOutboundTarget& t = answer.data;
  if (t.Provider != provider || t.HotelID != hotel_id || t.DeviceID != device_id ||
      t.Protocol != "mqtt" || t.CUIDs.empty() || t.CUIDs.size() > kMaxOutboundCUIDs) {
    return Undecodable(ctx);
  }
  body->lease.Accept();
  return std::move(t);
}

core::Result<::kavel::clients::kavel::VoiceCatalog> Client::VoiceCatalog(
    const core::Context& ctx, const Identity& identity, std::string_view hotel_id,
    std::string_view device_id, std::string_view provider,
    std::optional<std::string_view> cuid) const {
  if (!IsSafeIdentifier(hotel_id) || !IsSafeIdentifier(device_id) || !DialogueProvider(provider)) {
    return ErrInvalidRequest;
  }
  httpx::Values query;
  if (cuid) query.Set("cuid", std::string(*cuid));
  query.Set("provider", std::string(provider));
  auto body =
      request(ctx, identity, "GET",
              DevicePath(hotel_id, device_id, "catalog") + "?" + query.Encode(), std::nullopt);
  if (!body) return body.error();

  Envelope<CatalogWire> answer;
  if (jsonx::DecodeBounded(body->body, answer, kCatalogAnswerLimit)) return Undecodable(ctx);
  CatalogWire& wire = answer.data;
  if (wire.hotel_id != hotel_id || wire.device_id != device_id ||
      (wire.protocol != "mqtt" && wire.protocol != "udp") || !wire.allowed || !wire.devices ||
      wire.devices->size() > kMaxCatalogDevices) {
    return Undecodable(ctx);
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(wire.devices->size());
  for (const VoiceCatalogDevice& device : *wire.devices) {
    if (device.ID.empty() || device.Name.empty() || !seen.insert(device.ID).second ||
        (device.Power && !ValidPower(*device.Power))) {
      return Undecodable(ctx);
    }
  }
  ::kavel::clients::kavel::VoiceCatalog catalog;
  catalog.HotelID = std::move(wire.hotel_id);
  catalog.DeviceID = std::move(wire.device_id);
  catalog.Protocol = std::move(wire.protocol);
  catalog.Allowed = wire.allowed;
  catalog.Devices = std::move(*wire.devices);
  body->lease.Accept();
  return catalog;
}

core::Result<VoiceControlResult> Client::VoiceControl(const core::Context& ctx,
                                                      const Identity& identity,
                                                      std::string_view hotel_id,
                                                      std::string_view device_id,
                                                      const VoiceControlRequest& control) const {
  if (!IsSafeIdentifier(hotel_id) || !IsSafeIdentifier(device_id) ||
      !IsSafeIdentifier(control.Key) || control.Key.size() < kMinIdempotencyKeyBytes ||
      control.Changes.empty() || control.Changes.size() > kMaxControlChanges ||
      !DialogueProvider(control.Provider) || !core::ValidUTF8(control.CUID) ||
      !std::all_of(control.Changes.begin(), control.Changes.end(), ValidChange)) {
    return ErrInvalidRequest;
  }
  auto encoded = jsonx::TryMarshal(control);
  if (!encoded || encoded->size() > kMaxControlBodyBytes) return ErrInvalidRequest;

  auto body = request(ctx, identity, "POST", DevicePath(hotel_id, device_id, "controls"),
                      std::move(*encoded));
  if (!body) return body.error();

  Envelope<VoiceControlResult> answer;
  if (jsonx::DecodeBounded(body->body, answer, kSmallAnswerLimit) ||
      !ValidControlResult(answer.data, hotel_id, device_id, control.Changes.size())) {
    return Undecodable(ctx);
  }
  body->lease.Accept();
  return std::move(answer.data);
}

}  // namespace kavel::clients::kavel
