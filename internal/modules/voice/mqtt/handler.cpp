/*
 * Answers inbound DuerOS, AliGenie and TCL calls for rooms reached over MQTT or UDP. ServeMQTT
 * checks the route and picks the platform's method, which either reads the catalog through Read or
 * translates the request into changes and passes them to Send. Errors from parsing, translation
 * and sending are gathered in one value and sorted by Classify, so each platform has one place
 * where a failure becomes its own wording. Such failures are still written with HTTP status 200,
 * the error being in the body. The methods are const and keep the state of a call in locals.
 */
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

// The distinctions the answers make: done, cannot be done, needs a state that is not known, and
// the rest.
enum class Failure : std::uint8_t { kNone, kUnsupported, kStale, kOther };

// An empty error is success. What is neither of the two named kinds, such as
// ErrControlContextNotReady or a failure of the client, falls into kOther.
Failure Classify(const core::Error& err) {
  if (!err) return Failure::kNone;
  if (core::Is(err, ErrUnsupportedControl)) return Failure::kUnsupported;
  if (core::Is(err, ErrFreshStateRequired)) return Failure::kStale;
  return Failure::kOther;
}

// The namespace "X2BOS.Control" gives "tcl-x2bos". Others give "xiaodu", and so does the empty
// namespace of a request that could not be parsed.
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

// Message and RequestID are views, so the request and the text they point to must live until the
// answer is written.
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

// The presence of a result decides the rest: with one, even an empty one, the answer says 200 and
// success; without one it says 500 and no success.
template <class R>
TmallAnswer<R> Tmall(std::string_view request_id, std::optional<R> result,
                     std::string_view message) {
  // Taken before the result is moved into the answer, since StatusCode and Success are filled in
  // after it.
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
  // The unit must be allowed, its protocol and ids must equal those of the route, and the number
  // of devices must be within the client's limit. An empty device list passes.
  if (!c.Allowed || !IsDialogueProtocol(c.Protocol) || c.Protocol != decision.Protocol ||
      c.HotelID != decision.HotelID || c.DeviceID != decision.DeviceID ||
      c.Devices.size() > clients::kavel::kMaxCatalogDevices) {
    return false;
  }
  std::unordered_set<std::string_view> ids;
  ids.reserve(c.Devices.size());
  for (const CatalogDevice& d : c.Devices) {
    // An id or name that is empty, or an id seen before, rejects the whole catalog rather than the
    // one device. The set holds views into the catalog, which outlives it.
    if (d.ID.empty() || d.Name.empty() || !ids.insert(d.ID).second) return false;
  }
  return true;
}

// The DuerOS control payload: the value the backend reports for a single change.
jsonx::Object DuerControlPayload(const Change& change, const ControlValue& v) {
  // The same member name is used for the new value and for the previous one; note that "fan"
  // becomes "fanSpeed".
  std::string_view member;
  if (change.Property == "brightness") {
    member = "brightness";
  } else if (change.Property == "temperature") {
    member = "temperature";
  } else if (change.Property == "fan") {
    member = "fanSpeed";
  } else if (change.Property == "mode") {
    // The number is cut to a whole one and looked up: 2.0 gives "HEAT". A number outside 1 to 4
    // leaves the name empty. This branch returns early, so a mode carries no previousState.
    const double n = std::trunc(v.Value);
    std::string_view name;
    if (n == 1) name = "COOL";
    if (n == 2) name = "HEAT";
    if (n == 3) name = "FAN";
    if (n == 4) name = "AUTO";
    return {{"mode", jsonx::Object{{"value", jsonx::Value(name)}}}};
  } else {
    // Properties without a value to show, "power" and "stop", give an empty payload.
    return {};
  }
  // A temperature of 26 after 24 gives "temperature" with the value 26, and "previousState"
  // holding "temperature" with the value 24.
  jsonx::Object payload{{std::string(member), jsonx::Object{{"value", jsonx::Value(v.Value)}}}};
  if (v.Previous) {
    payload.emplace(
        "previousState",
        jsonx::Object{{std::string(member), jsonx::Object{{"value", jsonx::Value(*v.Previous)}}}});
  }
  return payload;
}

// "TurnOnRequest" becomes "TurnOnConfirmation"; a name without the suffix "Request" is kept whole
// and extended.
std::string ConfirmationName(std::string_view name) {
  constexpr std::string_view kRequest = "Request";
  if (name.ends_with(kRequest)) name.remove_suffix(kRequest.size());
  return std::string(name) + "Confirmation";
}

// A stale state has no text of its own here and shares "not confirmed" with the other failures.
// AliGenie and TCL use these texts, while DuerOS answers with error names.
std::string_view ControlMessage(Failure failure) {
  switch (failure) {
    case Failure::kNone:
      return kControlAccepted;
    case Failure::kUnsupported:
      return kControlUnsupported;
    default:
      return kControlNotConfirmed;
  }
}

// Splits a translation into its error and its changes, so the callers can chain it with the parse
// error before it. On failure the caller's list is left as it was.
core::Error Translated(core::Result<std::vector<Change>> translated, std::vector<Change>& changes) {
  if (!translated) return translated.error();
  changes = std::move(*translated);
  return {};
}

}  // namespace

// Joins the parts into one JSON array and hashes it. The same request id with the same changes
// gives the same key again, while a different provider, unit, request id or change gives another.
std::string ControlKey(std::string_view provider, std::string_view hotel_id,
                       std::string_view device_id, std::string_view request_id,
                       const std::vector<Change>& changes) {
  std::string text = "[";
  // Quoting keeps the parts apart: "ab" followed by "c" must not read like "a" followed by "bc",
  // which plain joining would allow.
  jsonx::AppendQuoted(text, provider);
  text.push_back(',');
  jsonx::AppendQuoted(text, hotel_id);
  text.push_back(',');
  jsonx::AppendQuoted(text, device_id);
  text.push_back(',');
  jsonx::AppendQuoted(text, request_id);
  text.push_back(',');
  // The changes exactly as the backend is sent them, so a key stands for one directive.
  text += jsonx::Marshal(ToVoiceChanges(changes));
  text.push_back(']');
  return platform::crypto::SHA256Hex(text);
}

// One control as far as the backend: the error, or the value it reported (never over udp).
struct Handler::Sent {
  // Empty when the control is confirmed; reported may be absent even then.
  core::Error err;
  std::optional<ControlValue> reported;
};

// Carries out one control: it settles the request id, derives the key, calls the controller and
// accepts the result just if it is confirmed and names the unit of the route.
Handler::Sent Handler::Send(const core::Context& ctx, const ingress::Decision& decision,
                            std::string_view provider, std::string request_id,
                            const std::vector<Change>& changes) const {
  if (!Controller) return {ErrControlContextNotReady, std::nullopt};
  if (request_id.empty()) {
    // TCL gives no request id, so each of its calls is a control of its own.
    auto random = platform::crypto::RandomHex(16);
    if (!random) return {random.error(), std::nullopt};
    // The random id makes the key differ between two equal calls, so the second is not taken for a
    // repeat of the first.
    request_id = std::move(*random);
  }
  const std::string key =
      ControlKey(provider, decision.HotelID, decision.DeviceID, request_id, changes);
  auto result = Controller->Control(ctx, decision, provider, changes, key);
  if (!result) return {result.error(), std::nullopt};
  const bool udp = decision.Protocol == "udp";
  // A UDP unit cannot report back, so "accepted" is what it usually gives; an
  // "acknowledged" confirms there too.
  const bool confirmed =
      result->Outcome == "acknowledged" || (udp && result->Outcome == "accepted");
  // A result for another hotel or device counts as not confirmed, whatever its outcome. So do
  // "sent", "unknown", "processing" and a plain "rejected", as well as "accepted" over mqtt.
  if (result->HotelID != decision.HotelID || result->DeviceID != decision.DeviceID || !confirmed) {
    return {ErrControlNotConfirmed, std::nullopt};
  }
  // Confirmed, but with nothing to report: a value that comes with a udp result is dropped.
  if (udp || !result->Value) return {};
  const ControlValue& v = *result->Value;
  // JSON has no form for NaN or infinity, and these numbers go into the DuerOS payload. A previous
  // value is checked just when there is one.
  if (!std::isfinite(v.Value) || (v.Previous && !std::isfinite(*v.Previous))) {
    return {ErrInvalidControlValue, std::nullopt};
  }
  return {{}, v};
}

// Returns a catalog that has passed AgreesWithRoute. A missing source and a catalog that disagrees
// give the same error, while errors of the source itself pass through.
core::Result<CatalogSnapshot> Handler::Read(const core::Context& ctx,
                                            const ingress::Decision& decision,
                                            std::string_view provider) const {
  if (!Catalog) return ErrControlContextNotReady;
  auto read = Catalog->ReadCatalog(ctx, decision, provider);
  if (!read) return read.error();
  if (!AgreesWithRoute(*read, decision)) return ErrControlContextNotReady;
  return read;
}

void Handler::ServeMQTT(web::ResponseWriter& w, web::Request& r, const protocol::Inbound& inbound,
                        const ingress::Decision& decision) const {
  // Set before the checks, so that it is in place for the error bodies as well as for the
  // platforms' answers.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // Send and AgreesWithRoute compare ids with those of the decision, so a route with an empty one
  // is refused here with 409 before a platform is served.
  if (!IsDialogueProtocol(decision.Protocol) || decision.HotelID.empty() ||
      decision.DeviceID.empty()) {
    return httpjson::WriteErrorBody(w, 409, "MQTT_ROUTE_REQUIRED");
  }
  const core::Context& ctx = r.Context();
  // The type held by the variant selects the platform; get_if gives null for the others, and a
  // request of none of the three types ends in the 400 below.
  if (const auto* duer = std::get_if<protocol::DuerInbound>(&inbound)) {
    return ServeDuer(w, ctx, *duer, decision);
  }
  if (const auto* ali = std::get_if<protocol::AliInbound>(&inbound)) {
    return ServeAli(w, ctx, *ali, decision);
  }
  if (const auto* tcl = std::get_if<protocol::TCLInbound>(&inbound)) {
    return ServeTCL(w, ctx, *tcl, decision);
  }
  httpjson::WriteErrorBody(w, 400, "UNSUPPORTED_CONTROL_REQUEST");
}

// Answers with the header of the request, changing its Name alone, so that the platform can match
// the answer by its message id. A request that was not parsed is answered with an empty header.
void Handler::ServeDuer(web::ResponseWriter& w, const core::Context& ctx,
                        const protocol::DuerInbound& in, const ingress::Decision& decision) const {
  // Static, so that the reference below stays valid; it stands in for a request that could not be
  // parsed.
  static const protocol::DuerRequest kNone;
  const protocol::DuerRequest& req = in.Parsed ? *in.Parsed : kNone;
  const std::string_view provider = DuerProvider(req.Header.Namespace);

  if (in.Parsed && req.Header.Namespace.ends_with(".Discovery")) {
    // Starts out as an error, so a discovery request with another name is answered like a failed
    // read, without asking for the catalog.
    core::Result<CatalogSnapshot> snapshot = ErrUnsupportedControl;
    if (req.Header.Name == kDiscoverRequest) snapshot = Read(ctx, decision, provider);
    if (!snapshot) {
      DuerAnswer<jsonx::Object> answer{.Header = req.Header, .Payload = {}};
      answer.Header.Name = kHardwareError;
      return httpjson::writeJSON(w, 200, answer);
    }
    DuerAnswer<DuerDiscovery> answer{.Header = req.Header, .Payload = duerCatalog(*snapshot)};
    answer.Header.Name = kDiscoverResponse;
    return httpjson::writeJSON(w, 200, answer);
  }

  std::vector<Change> changes;
  Sent sent;
  // The first failing step sets the error and the later ones are skipped: parsing, then the
  // namespace, then the translation, then sending.
  if (!in.Parsed) {
    sent.err = in.Parsed.error();
  } else if (!req.Header.Namespace.ends_with(".Control")) {
    sent.err = ErrUnsupportedControl;
  } else {
    sent.err = Translated(Duer(req.Header, *req.Payload), changes);
  }
  // Reached with an error, nothing is sent, and the error already in sent decides the answer.
  if (!sent.err) sent = Send(ctx, decision, provider, req.Header.MessageID, changes);

  DuerAnswer<jsonx::Object> answer{.Header = req.Header, .Payload = {}};
  switch (Classify(sent.err)) {
    case Failure::kNone:
      answer.Header.Name = ConfirmationName(answer.Header.Name);
      // The backend reports one value per control, so it can be tied to a property just when there
      // was a single change. Otherwise, and over udp, the confirmation has an empty payload.
      if (changes.size() == 1 && sent.reported) {
        answer.Payload = DuerControlPayload(changes.front(), *sent.reported);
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
  httpjson::writeJSON(w, 200, answer);
}

// QUERYALL reads the catalog and CONTROL sends changes; another command type is unsupported. The
// request id is echoed in both kinds of answer and is empty when parsing failed.
void Handler::ServeAli(web::ResponseWriter& w, const core::Context& ctx,
                       const protocol::AliInbound& in, const ingress::Decision& decision) const {
  static const protocol::AliRequest kNone;
  const protocol::AliRequest& req = in.Parsed ? *in.Parsed : kNone;
  const std::string_view request_id = req.Base.RequestID;

  if (in.Parsed && IsCommand(req.Command.Type, "QUERYALL")) {
    auto snapshot = Read(ctx, decision, kProviderTmall);
    std::optional<AliDiscovery> result;
    // Left empty when the read failed, which makes Tmall answer with 500 and no result.
    if (snapshot) result = aliCatalog(*snapshot);
    return httpjson::writeJSON(w, 200,
                               Tmall(request_id, std::move(result),
                                     snapshot ? std::string_view("success") : kAliCatalogNotReady));
  }

  std::vector<Change> changes;
  core::Error err;
  if (!in.Parsed) {
    err = in.Parsed.error();
  } else if (!IsCommand(req.Command.Type, "CONTROL")) {
    err = ErrUnsupportedControl;
  } else {
    err = Translated(Ali(req), changes);
  }
  // Takes just the error: the AliGenie answer has no place for a reported value.
  if (!err) err = Send(ctx, decision, kProviderTmall, std::string(request_id), changes).err;

  const Failure failure = Classify(err);
  std::optional<TmallControlResult> result;
  // An empty status list is still a result, and its presence is what marks the answer as a
  // success.
  if (failure == Failure::kNone) result.emplace();
  httpjson::writeJSON(w, 200, Tmall(request_id, std::move(result), ControlMessage(failure)));
}

// The answer is a copy of the request with Code and Message set, "0" for success and "100" for
// failure. A read also replaces Data with the devices found, while a control leaves it as
// received.
void Handler::ServeTCL(web::ResponseWriter& w, const core::Context& ctx,
                       const protocol::TCLInbound& in, const ingress::Decision& decision) const {
  protocol::TCLRequest answer = in.Parsed ? *in.Parsed : protocol::TCLRequest{};
  const std::string_view action = in.Action;

  // Actions that do not begin with "Set" are reads. Of these, "GetDevicesStatusForTCL" contains
  // "Status" and asks for states, "GetDevicesForTCL" does not.
  if (!action.starts_with("Set")) {
    const bool status = action.find("Status") != std::string_view::npos;
    // Built where it is declared: assigned later, GCC's -O3 takes the result for unset.
    auto read_devices = [&]() -> core::Result<std::vector<protocol::TCLDevice>> {
      if (!in.Parsed) return in.Parsed.error();
      auto snapshot = Read(ctx, decision, kProviderTCL);
      if (!snapshot) return snapshot.error();
      static const std::vector<protocol::TCLDevice> kNoDevices;
      // The devices named in the request are passed along, or an empty list if it has none. They
      // are read from answer.Data, so that must not be replaced before this call has returned.
      return tclCatalog(answer.Data ? *answer.Data : kNoDevices, status, *snapshot);
    };
    core::Result<std::vector<protocol::TCLDevice>> devices = read_devices();
    if (devices) {
      answer.Data = std::move(*devices);
      answer.Code = "0";
      answer.Message = "";
    } else {
      answer.Code = "100";
      answer.Message = kTCLCatalogNotReady;
      // A failed read answers with an empty list, not with the devices the request had named.
      answer.Data.emplace();
    }
    return httpjson::writeJSON(w, 200, answer);
  }

  std::vector<Change> changes;
  core::Error err = in.Parsed ? Translated(TCL(*in.Parsed), changes) : in.Parsed.error();
  // The empty request id makes Send draw a random one. The reported value is dropped, as the
  // answer carries just a code and a text.
  if (!err) err = Send(ctx, decision, kProviderTCL, std::string(), changes).err;
  const Failure failure = Classify(err);
  answer.Code = failure == Failure::kNone ? "0" : "100";
  answer.Message = ControlMessage(failure);
  httpjson::writeJSON(w, 200, answer);
}

}  // namespace kavel::modules::voice::mqtt
