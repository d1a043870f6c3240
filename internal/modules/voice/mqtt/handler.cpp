#include "internal/modules/voice/mqtt/handler.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/modules/voice/mqtt/render.h"
#include "internal/modules/voice/mqtt/translate.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/jsonx/encode.h"
#include "internal/platform/jsonx/write.h"

namespace kavel::modules::voice::mqtt {

namespace jsonx = platform::jsonx;
namespace web = platform::web;
namespace httpjson = platform::httpjson;

namespace {

constexpr std::string_view kDiscoverRequest = "DiscoverAppliancesRequest";
constexpr std::string_view kDiscoverResponse = "DiscoverAppliancesResponse";
constexpr std::string_view kHardwareError = "TargetHardwareMalfunctionError";

// Chinese texts the platforms show or speak to the guest.
constexpr std::string_view kAliCatalogNotReady = "设备目录未就绪";
constexpr std::string_view kTCLCatalogNotReady = "设备目录或状态未就绪";
constexpr std::string_view kControlAccepted = "控制请求已受理";
constexpr std::string_view kControlUnsupported = "不支持此操作";
constexpr std::string_view kControlNotConfirmed = "控制结果未确认";

enum class Failure : std::uint8_t { kNone, kUnsupported, kStale, kOther };

Failure Classify(const core::Error& err) {
  if (!err) return Failure::kNone;
  if (core::Is(err, ErrUnsupportedControl)) return Failure::kUnsupported;
  if (core::Is(err, ErrFreshStateRequired)) return Failure::kStale;
  return Failure::kOther;
}

std::string_view DuerProvider(std::string_view ns) {
  return ns.starts_with("X2BOS.") ? kProviderX2BOS : kProviderXiaodu;
}

// The two command types are ASCII, and no other code point folds into their letters.
bool IsCommand(std::string_view type, std::string_view command) {
  return core::ascii::EqualFold(type, command);
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Envelopes. Members are listed in byte order: the platforms read them as maps.

template <class P>
struct DuerAnswer {
  protocol::Header Header;
  P Payload;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("header", &DuerAnswer::Header),
                           jsonx::Field("payload", &DuerAnswer::Payload));
  }
};

struct TmallControlResult {
  std::vector<int> Status;  // always empty

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("status", &TmallControlResult::Status));
  }
};

template <class R>
struct TmallAnswer {
  std::string_view Message;
  std::string_view RequestID;
  std::int64_t ResponseTime = 0;
  std::optional<R> Result;  // on success only
  int StatusCode = 0;
  bool Success = false;

  static constexpr auto JsonFields() {
    using T = TmallAnswer;
    return std::make_tuple(
        jsonx::Field("message", &T::Message), jsonx::Field("requestId", &T::RequestID),
        jsonx::Field("responseTime", &T::ResponseTime),
        jsonx::Field("result", &T::Result, jsonx::kOmitEmpty),
        jsonx::Field("statusCode", &T::StatusCode), jsonx::Field("success", &T::Success));
  }
};

template <class R>
TmallAnswer<R> Tmall(std::string_view request_id, std::optional<R> result,
                     std::string_view message) {
  const bool ok = result.has_value();
  return {.Message = message,
          .RequestID = request_id,
          .ResponseTime = NowSeconds(),
          .Result = std::move(result),
          .StatusCode = ok ? 200 : 500,
          .Success = ok};
}

// Whether a catalog may answer for the route it was read for; the adapter's source is
// trusted no further than this.
bool AgreesWithRoute(const CatalogSnapshot& c, const ingress::Decision& decision) {
  if (!c.Allowed || !IsDialogueProtocol(c.Protocol) || c.Protocol != decision.Protocol ||
      c.HotelID != decision.HotelID || c.DeviceID != decision.DeviceID ||
      c.Devices.size() > clients::kavel::kMaxCatalogDevices) {
    return false;
  }
  std::unordered_set<std::string_view> ids;
  ids.reserve(c.Devices.size());
  for (const CatalogDevice& d : c.Devices) {
    if (d.ID.empty() || d.Name.empty() || !ids.insert(d.ID).second) return false;
  }
  return true;
}

// The DuerOS control payload: the value the backend reports for a single change.
jsonx::Object DuerControlPayload(const Change& change, const ControlValue& v) {
  std::string_view member;
  if (change.Property == "brightness") {
    member = "brightness";
  } else if (change.Property == "temperature") {
    member = "temperature";
  } else if (change.Property == "fan") {
    member = "fanSpeed";
  } else if (change.Property == "mode") {
    const double n = std::trunc(v.Value);
    std::string_view name;
    if (n == 1) name = "COOL";
    if (n == 2) name = "HEAT";
    if (n == 3) name = "FAN";
    if (n == 4) name = "AUTO";
    return {{"mode", jsonx::Object{{"value", jsonx::Value(name)}}}};
  } else {
    return {};
  }
  jsonx::Object payload{{std::string(member), jsonx::Object{{"value", jsonx::Value(v.Value)}}}};
  if (v.Previous) {
    payload.emplace(
        "previousState",
        jsonx::Object{{std::string(member), jsonx::Object{{"value", jsonx::Value(*v.Previous)}}}});
  }
  return payload;
}

std::string ConfirmationName(std::string_view name) {
  constexpr std::string_view kRequest = "Request";
  if (name.ends_with(kRequest)) name.remove_suffix(kRequest.size());
  return std::string(name) + "Confirmation";
}

}  // namespace

std::string ControlKey(std::string_view provider, std::string_view hotel_id,
                       std::string_view device_id, std::string_view request_id) {
  std::string text = "[";
  jsonx::AppendQuoted(text, provider);
  text.push_back(',');
  jsonx::AppendQuoted(text, hotel_id);
  text.push_back(',');
  jsonx::AppendQuoted(text, device_id);
  text.push_back(',');
  jsonx::AppendQuoted(text, request_id);
  text.push_back(']');
  return platform::crypto::SHA256Hex(text);
}

void Handler::ServeMQTT(web::ResponseWriter& w, web::Request& r,
                        const ingress::Decision& decision) const {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  if (!IsDialogueProtocol(decision.Protocol) || decision.HotelID.empty() ||
      decision.DeviceID.empty()) {
    return httpjson::WriteErrorBody(w, 409, "MQTT_ROUTE_REQUIRED");
  }
  r.SetBodyLimit(protocol::kMaxBodyBytes);
  auto body = r.ReadBody();
  if (!body) {
    w.WriteHeader(413);
    return;
  }
  const std::string_view path = r.path;
  const std::string_view action = path.substr(path.rfind('/') + 1);
  if (serveCatalog(w, r, decision, action, *body)) return;

  // Control: parse and translate; any failure so far means nothing is sent.
  std::string_view provider;
  std::string request_id;
  std::vector<Change> changes;
  core::Error err;
  std::optional<protocol::DuerRequest> duer;
  std::optional<protocol::AliRequest> ali;
  std::optional<protocol::TCLRequest> tcl;
  if (action == "XiaoDu") {
    auto parsed = protocol::ParseDuer(*body);
    duer = parsed ? std::move(*parsed) : protocol::DuerRequest{};
    provider = DuerProvider(duer->Header.Namespace);
    request_id = duer->Header.MessageID;
    if (!parsed) {
      err = parsed.error();
    } else if (!duer->Header.Namespace.ends_with(".Control")) {
      err = ErrUnsupportedControl;
    } else {
      auto translated = Duer(duer->Header, *duer->Payload);
      if (translated) changes = std::move(*translated);
      err = translated.error();
    }
  } else if (action == "aligenie") {
    auto parsed = protocol::ParseAli(*body);
    ali = parsed ? std::move(*parsed) : protocol::AliRequest{};
    provider = kProviderTmall;
    request_id = ali->Base.RequestID;
    if (!parsed) {
      err = parsed.error();
    } else if (!IsCommand(ali->Command.Type, "CONTROL")) {
      err = ErrUnsupportedControl;
    } else {
      auto translated = Ali(*ali);
      if (translated) changes = std::move(*translated);
      err = translated.error();
    }
  } else if (action == "SetDevicesForTV" || action == "SetDevicesForTCL") {
    auto parsed = protocol::ParseTCL(action, *body);
    tcl = parsed ? std::move(*parsed) : protocol::TCLRequest{};
    provider = kProviderTCL;
    if (!parsed) {
      err = parsed.error();
    } else {
      auto translated = TCL(*tcl);
      if (translated) changes = std::move(*translated);
      err = translated.error();
    }
  } else {
    return httpjson::WriteErrorBody(w, 400, "UNSUPPORTED_CONTROL_REQUEST");
  }

  std::optional<ControlValue> reported;
  if (!err && !Controller) err = ErrControlContextNotReady;
  if (!err && request_id.empty()) {
    // TCL gives no request id, so each of its calls is a control of its own.
    auto random = platform::crypto::RandomHex(16);
    if (random) {
      request_id = std::move(*random);
    } else {
      err = random.error();
    }
  }
  if (!err) {
    const std::string key = ControlKey(provider, decision.HotelID, decision.DeviceID, request_id);
    auto result = Controller->Control(r.Context(), decision, provider, changes, key);
    if (!result) {
      err = result.error();
    } else {
      const bool udp = decision.Protocol == "udp";
      // UDP units cannot report back: "accepted" is all they ever give.
      const std::string_view confirmed = udp ? "accepted" : "acknowledged";
      if (result->HotelID != decision.HotelID || result->DeviceID != decision.DeviceID ||
          result->Outcome != confirmed) {
        err = ErrControlNotConfirmed;
      } else if (!udp && result->Value) {
        const ControlValue& v = *result->Value;
        if (!std::isfinite(v.Value) || (v.Previous && !std::isfinite(*v.Previous))) {
          err = ErrInvalidControlValue;
        } else {
          reported = v;
        }
      }
    }
  }

  const Failure failure = Classify(err);
  if (duer) {
    DuerAnswer<jsonx::Object> answer{.Header = std::move(duer->Header), .Payload = {}};
    switch (failure) {
      case Failure::kNone:
        answer.Header.Name = ConfirmationName(answer.Header.Name);
        if (changes.size() == 1 && reported) {
          answer.Payload = DuerControlPayload(changes.front(), *reported);
        }
        break;
      case Failure::kUnsupported:
        answer.Header.Name = "UnsupportedOperationError";
        break;
      case Failure::kStale:
        answer.Header.Name = "UnableToGetValueError";
        break;
      case Failure::kOther:
        answer.Header.Name = kHardwareError;
        break;
    }
    return httpjson::writeJSON(w, 200, answer);
  }
  if (ali) {
    const std::string_view message = failure == Failure::kNone          ? kControlAccepted
                                     : failure == Failure::kUnsupported ? kControlUnsupported
                                                                        : kControlNotConfirmed;
    std::optional<TmallControlResult> result;
    if (failure == Failure::kNone) result.emplace();
    return httpjson::writeJSON(w, 200, Tmall(ali->Base.RequestID, std::move(result), message));
  }
  tcl->Code = failure == Failure::kNone ? "0" : "100";
  tcl->Message = failure == Failure::kNone          ? kControlAccepted
                 : failure == Failure::kUnsupported ? kControlUnsupported
                                                    : kControlNotConfirmed;
  httpjson::writeJSON(w, 200, *tcl);
}

bool Handler::serveCatalog(web::ResponseWriter& w, const web::Request& r,
                           const ingress::Decision& decision, std::string_view action,
                           std::string_view body) const {
  std::string_view provider;
  bool status = false;
  core::Error err;
  std::optional<protocol::DuerRequest> duer;
  std::optional<protocol::AliRequest> ali;
  std::optional<protocol::TCLRequest> tcl;
  if (action == "XiaoDu") {
    auto parsed = protocol::ParseDuer(body);
    if (!parsed || !parsed->Header.Namespace.ends_with(".Discovery")) return false;
    duer = std::move(*parsed);
    provider = DuerProvider(duer->Header.Namespace);
    if (duer->Header.Name != kDiscoverRequest) err = ErrUnsupportedControl;
  } else if (action == "aligenie") {
    auto parsed = protocol::ParseAli(body);
    if (!parsed || !IsCommand(parsed->Command.Type, "QUERYALL")) return false;
    ali = std::move(*parsed);
    provider = kProviderTmall;
  } else if (action == "GetDevicesForTV" || action == "GetDevicesForTCL" ||
             action == "GetDevicesStatusForTV" || action == "GetDevicesStatusForTCL") {
    auto parsed = protocol::ParseTCL(action, body);
    tcl = parsed ? std::move(*parsed) : protocol::TCLRequest{};
    if (!parsed) err = parsed.error();
    provider = kProviderTCL;
    status = action.find("Status") != std::string_view::npos;
  } else {
    return false;
  }

  std::optional<CatalogSnapshot> snapshot;
  if (!err && !Catalog) err = ErrControlContextNotReady;
  if (!err) {
    auto read = Catalog->ReadCatalog(r.Context(), decision, provider);
    if (!read) {
      err = read.error();
    } else if (!AgreesWithRoute(*read, decision)) {
      err = ErrControlContextNotReady;
    } else {
      snapshot = std::move(*read);
    }
  }

  if (duer) {
    if (err) {
      DuerAnswer<jsonx::Object> answer{.Header = std::move(duer->Header), .Payload = {}};
      answer.Header.Name = kHardwareError;
      httpjson::writeJSON(w, 200, answer);
    } else {
      DuerAnswer<DuerDiscovery> answer{.Header = std::move(duer->Header),
                                       .Payload = duerCatalog(*snapshot)};
      answer.Header.Name = kDiscoverResponse;
      httpjson::writeJSON(w, 200, answer);
    }
  } else if (ali) {
    std::optional<AliDiscovery> result;
    if (!err) result = aliCatalog(*snapshot);
    httpjson::writeJSON(w, 200,
                        Tmall(ali->Base.RequestID, std::move(result),
                              err ? kAliCatalogNotReady : std::string_view("success")));
  } else {
    if (!err) {
      static const std::vector<protocol::TCLDevice> kNone;
      auto devices = tclCatalog(tcl->Data ? *tcl->Data : kNone, status, *snapshot);
      if (devices) tcl->Data = std::move(*devices);
      err = devices.error();
    }
    if (err) {
      tcl->Code = "100";
      tcl->Message = kTCLCatalogNotReady;
      tcl->Data.emplace();
    } else {
      tcl->Code = "0";
      tcl->Message = "";
    }
    httpjson::writeJSON(w, 200, *tcl);
  }
  return true;
}

}  // namespace kavel::modules::voice::mqtt
