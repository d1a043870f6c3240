#pragma once

// A platform call parsed once, as every reader of it needs it:
//   - the claim members (directive namespace, cuid and access token; AliGenie hotel, room
//     and signed "baseInfo"; TCL hotel and room), each read by its exact member name and
//     absent when it, or an object on its way, cannot be read;
//   - the strict record of ParseDuer, ParseAli or ParseTCL, with the same answer as those.
// The body is walked once for the claim and the record together.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/core/result.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/modules/voice/voice.h"

namespace kavel::modules::voice::protocol {

// "XiaoDu": a DuerOS or X2BOS directive.
struct DuerInbound {
  std::optional<std::string> Namespace;    // "header"."namespace"
  std::optional<std::string> CUID;         // "payload"."cuid"
  std::optional<std::string> AccessToken;  // "payload"."accessToken"
  core::Result<DuerRequest> Parsed = ErrInvalidRequest;
};

// "aligenie": a hotel skill call.
struct AliInbound {
  std::optional<std::string> HotelID;  // "baseInfo"."hotelId"
  std::optional<std::string> RoomNo;   // "baseInfo"."roomNo"
  // "baseInfo" decoded strictly, as the signature reads it.
  std::optional<AliBase> SignedBase;
  core::Result<AliRequest> Parsed = ErrInvalidRequest;
};

// The six TCL/TV routes.
struct TCLInbound {
  std::string Action;
  std::optional<std::string> Hotel;  // "info"."hotel"
  std::optional<std::string> Room;   // "info"."room"
  core::Result<TCLRequest> Parsed = ErrInvalidRequest;
};

// Nothing for routes the dialogue does not serve.
using Inbound = std::variant<std::monostate, DuerInbound, AliInbound, TCLInbound>;

// The call on route `action` with `body`.
[[nodiscard]] Inbound ParseInbound(std::string_view action, std::string_view body);

}  // namespace kavel::modules::voice::protocol
