/*
 * Turns a request body into a typed record in two stages: a strict, size-bounded decode, then
 * checks on the fields the dialogue needs. The Parse functions do both, while the Check functions
 * take a decoded record by value and hand it back on success, so another decoder can share the
 * same verdicts. A failed decode becomes ErrInvalidRequest; ErrUnsupportedOperation comes from the
 * checks, for a namespace, command type or action that is not served. No state is kept between
 * calls.
 */
#include "internal/modules/voice/protocol/protocol.h"

#include <algorithm>
#include <array>

#include "internal/core/ascii.h"
#include "internal/core/strings.h"
#include "internal/modules/voice/voice.h"
#include "internal/platform/jsonx/decode.h"

namespace kavel::modules::voice::protocol {
namespace {

namespace jsonx = platform::jsonx;

constexpr std::array<std::string_view, 4> kTCLQueryActions = {
    "GetDevicesForTV", "GetDevicesForTCL", "GetDevicesStatusForTV", "GetDevicesStatusForTCL"};
constexpr std::array<std::string_view, 2> kTCLSetActions = {"SetDevicesForTV", "SetDevicesForTCL"};
constexpr std::array<std::string_view, 4> kNamespaces = {kDuerOSDiscovery, kDuerOSControl,
                                                         kX2BOSDiscovery, kX2BOSControl};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

std::optional<std::string> TextMember(const RawMap& map, std::string_view name) {
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  std::string text;
  // Unmarshal's result tests true on failure, so a number or an object ends here as nullopt.
  if (jsonx::Unmarshal(it->second.text, text)) return std::nullopt;
  return text;
}

bool IsTCLAction(std::string_view action) {
  return OneOf(kTCLQueryActions, action) || OneOf(kTCLSetActions, action);
}

core::Result<DuerRequest> ParseDuer(std::string_view body) {
  DuerRequest req;
  if (jsonx::DecodeBounded(body, req, kMaxBodyBytes)) return ErrInvalidRequest;
  return CheckDuer(std::move(req));
}

// The order of the checks decides which error wins: header fields and payload, then namespace,
// then cuid. An unknown namespace with a blank cuid is therefore unsupported, not invalid.
core::Result<DuerRequest> CheckDuer(DuerRequest req, const std::optional<std::string>* cuid_read) {
  const Header& h = req.Header;
  if (h.MessageID.empty() || h.MessageID.size() > kMaxMessageIDBytes || h.Name.empty() ||
      h.Version.empty() || !req.Payload) {
    return ErrInvalidRequest;
  }
  if (!OneOf(kNamespaces, h.Namespace)) return ErrUnsupportedOperation;
  // Declared outside the branch because cuid_read may point at it until the last check.
  std::optional<std::string> own;
  if (cuid_read == nullptr) {
    own = TextMember(*req.Payload, "cuid");
    cuid_read = &own;
  }
  // Trimming serves this test alone; the payload keeps " c " with its spaces.
  if (!*cuid_read || core::TrimSpace(**cuid_read).empty()) return ErrInvalidRequest;
  return req;
}

core::Result<AliRequest> ParseAli(std::string_view body) {
  AliRequest req;
  if (jsonx::DecodeBounded(body, req, kMaxBodyBytes)) return ErrInvalidRequest;
  return CheckAli(std::move(req));
}

core::Result<AliRequest> CheckAli(AliRequest req) {
  const AliBase& base = req.Base;
  if (base.HotelID.empty() || base.RoomNo.empty() || base.RequestID.empty()) {
    return ErrInvalidRequest;
  }
  // ASCII folding suffices: no other code point upper-cases into the letters of either type.
  const std::string type = core::ascii::ToUpper(req.Command.Type);
  if (type == "QUERYALL") return req;
  if (type != "CONTROL") return ErrUnsupportedOperation;
  if (req.Command.Devices.empty()) return ErrInvalidRequest;
  // One entry without a usable name refuses the whole command.
  for (const RawMap& device : req.Command.Devices) {
    const auto name = TextMember(device, "name");
    if (!name || name->empty()) return ErrInvalidRequest;
  }
  return req;
}

core::Result<TCLRequest> ParseTCL(std::string_view action, std::string_view body) {
  TCLRequest req;
  if (jsonx::DecodeBounded(body, req, kMaxBodyBytes)) return ErrInvalidRequest;
  return CheckTCL(action, std::move(req));
}

core::Result<TCLRequest> CheckTCL(std::string_view action, TCLRequest req) {
  if (req.Info.Hotel.empty() || req.Info.Room.empty()) return ErrInvalidRequest;
  // Queries return before the device list is looked at, so its contents cannot fail them.
  if (OneOf(kTCLQueryActions, action)) return req;
  if (!OneOf(kTCLSetActions, action)) return ErrUnsupportedOperation;
  if (!req.Data || req.Data->empty()) return ErrInvalidRequest;
  for (const TCLDevice& device : *req.Data) {
    // An empty value passes only for the exact type "scene"; "Scene" or "light" needs one.
    if (device.ID.empty() || device.Type.empty() ||
        (device.Value.empty() && device.Type != "scene")) {
      return ErrInvalidRequest;
    }
  }
  return req;
}

}  // namespace kavel::modules::voice::protocol
