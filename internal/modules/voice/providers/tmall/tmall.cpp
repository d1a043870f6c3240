/*
 * Carries out voice operations on hotel rooms through the aligenie client: sending, listing
 * devices and creating rooms. Send checks a list of CUIDs as a whole and has Deliver run
 * SendToHotel per room; without CUIDs it goes straight to SendToHotel, which decodes the
 * parameters and passes the answer to Judge. DeviceDetail picks its device out of what Devices
 * returns. For sends and room creation the errors keep three cases apart: refused before anything
 * went out, rejected by the platform, and outcome unknown.
 */
#include "internal/modules/voice/providers/tmall/tmall.h"

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "internal/core/strings.h"
#include "internal/platform/httpx/url.h"
#include "internal/platform/jsonx/decode.h"
#include "internal/platform/jsonx/fields.h"

namespace kavel::modules::voice::providers::tmall {

namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;
namespace vm = voicemanagement;
using namespace std::chrono_literals;

namespace {

// Unknown outcomes must never be repeated, so the client's own retry stays off.
const aligenie::RuntimeOptions kSendRuntime{
    .autoretry = false, .max_attempts = 1, .read_timeout = 8000ms, .connect_timeout = 3000ms};
// Used by Devices and also by CreateRooms, so turning autoretry on here would repeat a write as
// well as the listing.
const aligenie::RuntimeOptions kQueryRuntime{
    .autoretry = false, .max_attempts = {}, .read_timeout = 6000ms, .connect_timeout = 2000ms};

using Text = std::optional<std::string>;

// Action parameters by operation. Members the target decides (HotelId, RoomNo, RoomName)
// are accepted and then overwritten; anything not listed refuses the parameters.
struct PushWelcomeParams {
  // Optional members let the checks tell a missing WelcomeText from an empty one: only the missing
  // one is refused.
  Text HotelId, RoomName, RoomNo, WelcomeText, WelcomeMusicUrl;
  static constexpr auto JsonFields() {
    using P = PushWelcomeParams;
    return std::make_tuple(
        jsonx::Field("HotelId", &P::HotelId), jsonx::Field("RoomName", &P::RoomName),
        jsonx::Field("RoomNo", &P::RoomNo), jsonx::Field("WelcomeText", &P::WelcomeText),
        jsonx::Field("WelcomeMusicUrl", &P::WelcomeMusicUrl));
  }
};

struct PushWelcomeTextAndMusicParams {
  Text HotelId, RoomName, RoomNo;
  // May stay absent: no check asks for it, and SendToHotel hands it on as decoded.
  std::optional<std::map<std::string, std::optional<std::string>>> TemplateVariable;
  static constexpr auto JsonFields() {
    using P = PushWelcomeTextAndMusicParams;
    return std::make_tuple(
        jsonx::Field("HotelId", &P::HotelId), jsonx::Field("RoomName", &P::RoomName),
        jsonx::Field("RoomNo", &P::RoomNo), jsonx::Field("TemplateVariable", &P::TemplateVariable));
  }
};

struct CheckoutWithAKParams {
  // Neither value is read after decoding; the struct exists so that parameters with other members
  // are refused.
  Text HotelId, RoomNo;
  static constexpr auto JsonFields() {
    using P = CheckoutWithAKParams;
    return std::make_tuple(jsonx::Field("HotelId", &P::HotelId),
                           jsonx::Field("RoomNo", &P::RoomNo));
  }
};

struct PostCustomSceneParams {
  Text HotelId;
  // Required by SendToHotel, whereas the HotelId beside it gives way to the target's.
  std::optional<aligenie::HotelConfig> ImportHotelConfig;
  static constexpr auto JsonFields() {
    using P = PostCustomSceneParams;
    return std::make_tuple(jsonx::Field("HotelId", &P::HotelId),
                           jsonx::Field("ImportHotelConfig", &P::ImportHotelConfig));
  }
};

struct AddOrUpdateWelcomeTextParams {
  Text HotelId, WelcomeText, MusicUrl;
  static constexpr auto JsonFields() {
    using P = AddOrUpdateWelcomeTextParams;
    return std::make_tuple(jsonx::Field("HotelId", &P::HotelId),
                           jsonx::Field("WelcomeText", &P::WelcomeText),
                           jsonx::Field("MusicUrl", &P::MusicUrl));
  }
};

template <class P>
bool DecodeParams(const jsonx::RawMessage& parameters, P& out) {
  // DecodeBounded returns an error when it fails, hence the negation: true here means that out was
  // filled within the size limit.
  return !jsonx::DecodeBounded(parameters.text, out, kMaxParametersBytes);
}

Report Fail(const core::Error& err) { return {Result{}, err}; }

// Ends the narrowed context when the call is over.
struct Narrowed {
  explicit Narrowed(const core::Context& parent, core::Duration limit)
      : scope(core::Context::WithTimeout(parent, limit)) {}
  // A copy would cancel the shared context in its own destructor while the first object was still
  // using it.
  Narrowed(const Narrowed&) = delete;
  Narrowed& operator=(const Narrowed&) = delete;
  ~Narrowed() { scope.cancel(); }
  // The reference points into this object, so the Narrowed must outlive every call that was given
  // the context.
  const core::Context& ctx() const { return scope.ctx; }
  core::Context::WithCancelResult scope;
};

// Only a "Result" of true proves the send; no answer, or one that says nothing, may
// still have been acted on.
Report Judge(const core::Result<aligenie::Response<aligenie::SendBody>>& sent) {
  if (!sent || !sent->Body || !sent->Body->Result) return Fail(ErrResultUnknown);
  // True and false are both conclusive answers, so the lease is accepted before the value is
  // looked at; the unknown outcome above returns without accepting it.
  sent->Lease.Accept();
  if (!*sent->Body->Result) return Fail(ErrProviderRejected);
  return {
      Result{.Accepted = true, .RequestID = sent->Body->RequestId.value_or(""), .Deliveries = {}},
      {}};
}

// The operations that act on one room. PostCustomScene and AddOrUpdateWelcomeText address the
// whole hotel, so Send refuses them when CUIDs are given. A name added here also needs a branch in
// RoomParametersAcceptable and in SendToHotel.
bool IsRoomOperation(std::string_view operation) {
  return operation == "PushWelcome" || operation == "CheckoutWithAK" ||
         operation == "PushWelcomeTextAndMusic";
}

// The parameters of a room operation, judged once for all the rooms of a send: they do not
// depend on the room, and a refusal must read as "nothing sent", not as an unknown outcome
// per room.
bool RoomParametersAcceptable(std::string_view operation, const jsonx::RawMessage& parameters) {
  // These tests must stay as strict as those in SendToHotel. If one were looser, a bad parameter
  // would pass here and then fail separately for each room.
  if (operation == "PushWelcome") {
    PushWelcomeParams p;
    return DecodeParams(parameters, p) && p.WelcomeText.has_value();
  }
  if (operation == "CheckoutWithAK") {
    CheckoutWithAKParams p;
    return DecodeParams(parameters, p);
  }
  if (operation == "PushWelcomeTextAndMusic") {
    PushWelcomeTextAndMusicParams p;
    return DecodeParams(parameters, p);
  }
  // Send gets here only with names that IsRoomOperation accepts, so a name added there alone would
  // be refused as an invalid request.
  return false;
}

// Length of the UTF-8 sequence at s[i] when it is valid and not a C0 or C1 control
// character or DEL; 0 otherwise.
std::size_t PrintableRune(std::string_view s, std::size_t i) {
  // The caller must pass i below s.size(); the byte is read without a check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return (b0 < 0x20 || b0 == 0x7F) ? 0 : 1;
  std::size_t size = 0;
  // Bounds for the second byte only. Some lead bytes narrow them, while any later byte may take
  // the full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    if (b0 == 0xC2) lo = 0xA0;  // U+0080 to U+009F are controls
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    // A second byte below 0x90 would be an overlong form of a shorter sequence.
    if (b0 == 0xF0) lo = 0x90;
    // A second byte above 0x8F would go past U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, 0xC0 and 0xC1, which could only begin overlong forms, and lead
    // bytes above 0xF4 end here.
    return 0;
  }
  // Must come before s[i + 1] is read: a name ending in "\xE4\xB8" has two bytes left where the
  // lead byte asks for three, and is refused.
  if (s.size() - i < size) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < size; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return size;
}

// A hotel id or room number the platform can be given: 1 to 200 bytes, no white space at
// either end, no control character. Text that is not UTF-8 is refused too: it could not
// be sent as it is.
bool AcceptableName(std::string_view name) {
  // Trimming is used only to compare lengths: a shorter result means white space at an end. The
  // name itself is not altered.
  if (name.empty() || name.size() > kMaxNameBytes || core::TrimSpace(name).size() != name.size()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size();) {
    // Steps by whole sequences, so "\xE4\xB8\xAD" followed by "1" takes a step of 3 and one of 1,
    // and continuation bytes are not judged on their own.
    const std::size_t size = PrintableRune(name, i);
    if (size == 0) return false;
    i += size;
  }
  return true;
}

}  // namespace

core::Result<std::shared_ptr<const boundedHTTP>> boundedHTTP::New() {
  auto client = httpx::Client::New(
      {.timeout = kExchangeTimeout, .target = platform::metrics::Target::kTmall});
  if (!client) return client.error();
  return std::make_shared<const boundedHTTP>(std::move(*client));
}

core::Result<httpx::Response> boundedHTTP::Call(const core::Context& ctx,
                                                const httpx::Request& request) const {
  core::Result<httpx::Response> sent = client_.Send(ctx, request, httpx::kMaxResponseBytes);
  if (!sent) return sent.error();
  // A status may have arrived even though the body failed or ran over the limit; the whole
  // exchange then counts as an error, so that no partial body is handed on as an answer.
  if (sent->body_error || sent->body.size() > httpx::kMaxResponseBytes) {
    return httpx::ErrInvalidUpstreamResponse;
  }
  return sent;
}

core::Result<std::shared_ptr<const Client>> Client::New(std::string access_key_id,
                                                        std::string access_key_secret,
                                                        Options options) {
  // The rule configuration checks the endpoint with, so a configured one is never refused.
  auto endpoint = httpx::ParseOrigin(options.endpoint, /*https_only=*/true);
  // The deadline has to be positive because every send narrows its context to it. All failures in
  // this function come out as the same ErrNotConfigured, whatever their cause.
  if (access_key_id.empty() || access_key_secret.empty() || !endpoint ||
      options.send_deadline <= core::Duration::zero()) {
    return ErrNotConfigured;
  }
  auto http = boundedHTTP::New();
  if (!http) return ErrNotConfigured;
  auto sdk = aligenie::Client::New({.access_key_id = std::move(access_key_id),
                                    .access_key_secret = std::move(access_key_secret),
                                    .endpoint = std::move(*endpoint),
                                    .http = std::move(*http)});
  if (!sdk) return ErrNotConfigured;
  return std::make_shared<const Client>(std::move(*sdk), options.send_deadline);
}

Report Client::Send(const core::Context& ctx, const Target& target, std::string_view operation,
                    const jsonx::RawMessage& parameters) const {
  if (target.CUIDs.empty()) return SendToHotel(ctx, target, operation, parameters);

  // Room path: every CUID names a room as "<hotel id>&<room no>", and every one, like the
  // parameters, is checked before the first is sent.
  if (!IsRoomOperation(operation) || ValidateCUIDs(target.CUIDs)) return Fail(ErrInvalidRequest);
  // Keyed by the whole CUID, the form in which Deliver hands each one back to the callback below.
  std::map<std::string, Target, std::less<>> rooms;
  for (const std::string& cuid : target.CUIDs) {
    const auto amp = cuid.find('&');
    // Exactly one "&" is allowed: "h1&8001" splits into hotel "h1" and room "8001", while "h1" and
    // "h1&80&01" are refused.
    if (amp == std::string::npos || cuid.find('&', amp + 1) != std::string::npos) {
      return Fail(ErrInvalidRequest);
    }
    const std::string_view hotel = std::string_view(cuid).substr(0, amp);
    const std::string_view room = std::string_view(cuid).substr(amp + 1);
    // Trimming only detects a blank half; the text is passed on as it was given.
    if (core::TrimSpace(hotel).empty() || core::TrimSpace(room).empty())
      return Fail(ErrInvalidRequest);
    // Copies the target so that its other fields carry over, then replaces the hotel and room with
    // those from the CUID.
    Target room_target = target;
    room_target.ExternalHotelID = std::string(hotel);
    room_target.RoomNo = std::string(room);
    room_target.CUIDs.clear();
    rooms.emplace(cuid, std::move(room_target));
  }

  if (!RoomParametersAcceptable(operation, parameters)) return Fail(ErrInvalidRequest);

  // One deadline over all the rooms together; SendToHotel opens another of the same length beneath
  // it for each room.
  const Narrowed deadline(ctx, send_deadline_);
  return Deliver(
      deadline.ctx(), target.CUIDs, [&](const core::Context& send_ctx, const std::string& cuid) {
        // The find is dereferenced unchecked, which relies on Deliver calling back only with CUIDs
        // from the list it was given; each of those has an entry. Only the error is passed on, so
        // a room's RequestID is dropped here.
        return SendToHotel(send_ctx, rooms.find(cuid)->second, operation, parameters).error;
      });
}

Report Client::SendToHotel(const core::Context& ctx, const Target& target,
                           std::string_view operation, const jsonx::RawMessage& parameters) const {
  // Needed for the path without CUIDs, where Send has checked nothing yet. The same holds for the
  // RoomNo tests in the branches below.
  if (target.ExternalHotelID.empty()) return Fail(ErrInvalidRequest);
  const Narrowed deadline(ctx, send_deadline_);
  const core::Context& c = deadline.ctx();
  const std::string& hotel = target.ExternalHotelID;

  if (operation == "PushWelcome") {
    // Decoded afresh on each call, since the texts are moved into the request and could not serve
    // a second room.
    PushWelcomeParams p;
    if (!DecodeParams(parameters, p) || target.RoomNo.empty() || !p.WelcomeText) {
      return Fail(ErrInvalidRequest);
    }
    return Judge(sdk_.PushWelcome(c,
                                  {.HotelId = hotel,
                                   .RoomNo = target.RoomNo,
                                   .WelcomeText = std::move(*p.WelcomeText),
                                   .WelcomeMusicUrl = std::move(p.WelcomeMusicUrl)},
                                  kSendRuntime));
  }
  if (operation == "CheckoutWithAK") {
    CheckoutWithAKParams p;
    if (!DecodeParams(parameters, p) || target.RoomNo.empty()) return Fail(ErrInvalidRequest);
    // The request is built from the target alone; p has done its work once decoding succeeds.
    return Judge(sdk_.CheckoutWithAK(c, {.HotelId = hotel, .RoomNo = target.RoomNo}, kSendRuntime));
  }
  if (operation == "PostCustomScene") {
    // The operation name and the client method differ here: PostCustomScene is carried out by
    // ImportHotelConfig.
    PostCustomSceneParams p;
    if (!DecodeParams(parameters, p) || !p.ImportHotelConfig) return Fail(ErrInvalidRequest);
    return Judge(sdk_.ImportHotelConfig(
        c, {.HotelId = hotel, .ImportHotelConfig = std::move(*p.ImportHotelConfig)}, kSendRuntime));
  }
  if (operation == "AddOrUpdateWelcomeText") {
    AddOrUpdateWelcomeTextParams p;
    if (!DecodeParams(parameters, p) || !p.WelcomeText || !p.MusicUrl) {
      return Fail(ErrInvalidRequest);
    }
    return Judge(sdk_.AddOrUpdateWelcomeText(c,
                                             {.HotelId = hotel,
                                              .WelcomeText = std::move(*p.WelcomeText),
                                              .MusicUrl = std::move(*p.MusicUrl)},
                                             kSendRuntime));
  }
  if (operation == "PushWelcomeTextAndMusic") {
    PushWelcomeTextAndMusicParams p;
    if (!DecodeParams(parameters, p) || target.RoomNo.empty()) return Fail(ErrInvalidRequest);
    return Judge(sdk_.PushWelcomeTextAndMusic(c,
                                              {.HotelId = hotel,
                                               .RoomNo = target.RoomNo,
                                               .TemplateVariable = std::move(p.TemplateVariable)},
                                              kSendRuntime));
  }
  // Reached by unknown names only when the target has no CUIDs; with CUIDs, Send has already
  // refused them as ErrInvalidRequest.
  return Fail(ErrUnsupportedOperation);
}

core::Result<vm::Page> Client::Devices(const core::Context& ctx, const vm::Query& query) const {
  // The platform lists one room at a time, all on one page.
  if (query.Project.empty() || query.Room.empty() || query.Page != 1) return ErrInvalidRequest;
  auto listed =
      sdk_.GetHotelRoomDevice(ctx, {.HotelId = query.Project, .RoomNo = query.Room}, kQueryRuntime);
  // Looks at the context last, so even a complete answer is dropped when the caller's time has run
  // out. A listing changes nothing, so all these failures can share one error and need no unknown
  // outcome.
  if (!listed || !listed->Body || listed->Body->Code != 200 || !listed->Body->Result ||
      ctx.Done()) {
    return ErrProviderRejected;
  }
  vm::Page page;
  for (const auto& entry : *listed->Body->Result) {
    // An entry from another hotel or room, or without an identity, discredits the answer.
    if (!entry || entry->HotelId != query.Project || entry->RoomNo != query.Room) {
      return ErrProviderRejected;
    }
    // The serial field comes first and Mac stands in when it is empty: Sn "" with Mac "aa" gives
    // "aa" both as Identity and as MAC.
    const std::string& identity = entry->Sn.empty() ? entry->Mac : entry->Sn;
    if (identity.empty()) return ErrProviderRejected;
    // Online is left unset because nothing in this function establishes it; false would claim that
    // the device is offline.
    page.Devices.push_back(
        {.Identity = identity, .Room = query.Room, .MAC = entry->Mac, .Online = std::nullopt});
  }
  page.HasMore = false;
  // Accepted only after every entry has passed; the early returns above leave the lease
  // unaccepted.
  listed->Lease.Accept();
  return page;
}

core::Result<vm::Detail> Client::DeviceDetail(const core::Context& ctx,
                                              const vm::Query& query) const {
  if (query.Identity.empty()) return ErrInvalidRequest;
  // Devices does the checks on Project and Room, and it does not filter by Identity, so the empty
  // value passed here has no effect on the result.
  auto page =
      Devices(ctx, {.Project = query.Project, .Room = query.Room, .Identity = "", .Page = 1});
  if (!page) return page.error();
  const vm::Device* found = nullptr;
  for (const vm::Device& device : page->Devices) {
    if (device.Identity != query.Identity) continue;
    // The loop runs on after a match for this test: two devices with one identity make the answer
    // ambiguous, and neither is picked.
    if (found != nullptr) return ErrProviderRejected;
    // Points into page->Devices, so the page must stay unchanged until the fields are copied
    // below.
    found = &device;
  }
  if (found == nullptr) return ErrProviderRejected;
  vm::Detail detail;
  detail.Identity = found->Identity;
  detail.Room = found->Room;
  detail.MAC = found->MAC;
  return detail;
}

core::Result<Result> Client::CreateRooms(const core::Context& ctx, std::string_view hotel_id,
                                         const std::vector<std::string>& rooms) const {
  if (!AcceptableName(hotel_id) || rooms.empty() || rooms.size() > kMaxRooms) {
    return ErrInvalidRequest;
  }
  // Holds views into rooms, which outlives it. Names are compared byte for byte, so "A1" and "a1"
  // count as two rooms while a repeated "A1" refuses the whole request before anything is sent.
  std::set<std::string_view> seen;
  for (const std::string& room : rooms) {
    if (!AcceptableName(room) || !seen.insert(room).second) return ErrInvalidRequest;
  }
  auto added = sdk_.BatchAddHotelRoom(ctx, {.HotelId = std::string(hotel_id), .RoomNoList = rooms},
                                      kQueryRuntime);
  // Unlike in Devices, a failed call or an ended context is reported as unknown, because the rooms
  // may have been created all the same.
  if (!added || ctx.Done()) return ErrResultUnknown;
  const auto& body = added->Body;
  if (!body || !body->Code || !body->Result) return ErrResultUnknown;
  added->Lease.Accept();
  // Rejection needs both members present: Code 500 with Result false is rejected here, whereas
  // Code 500 without a Result has already been returned as unknown.
  if (*body->Code != 200 || !*body->Result) return ErrProviderRejected;
  return Result{.Accepted = true, .RequestID = body->RequestId.value_or(""), .Deliveries = {}};
}

}  // namespace kavel::modules::voice::providers::tmall
