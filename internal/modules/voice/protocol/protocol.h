#pragma once

// The request bodies voice platforms send on the device routes, and their parsers:
//   ParseDuer  DuerOS and X2BOS "ConnectedHome" directives ("XiaoDu" route)
//   ParseAli   AliGenie hotel skill calls ("aligenie" route)
//   ParseTCL   TCL television and hotel voice cloud calls (the six TCL/TV routes)
// Each decodes strictly (one object, no undeclared member at any level, nothing of the
// wrong kind) and then checks only what the dialogue relies on. Errors are the voice
// sentinels ErrInvalidRequest and ErrUnsupportedOperation; on error there is no record.
//
// The records list their members in wire order, which is also the order they are written
// in when echoed back (a DuerOS header, every TCL answer).
//
// VerifyAliBase checks the AliGenie signature carried in "baseInfo".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/result.h"
#include "internal/platform/jsonx/fields.h"
#include "internal/platform/jsonx/value.h"

namespace kavel::modules::voice::protocol {

// Member name to undecoded value: directive payloads and AliGenie device entries, whose
// members are read later by whoever needs them.
using RawMap = std::map<std::string, platform::jsonx::RawMessage, std::less<>>;

// The body size every parser admits (the ingress never captures more).
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMaxMessageIDBytes = 127;

// The four directive namespaces served, compared exactly.
inline constexpr std::string_view kDuerOSDiscovery = "DuerOS.ConnectedHome.Discovery";
inline constexpr std::string_view kDuerOSControl = "DuerOS.ConnectedHome.Control";
inline constexpr std::string_view kX2BOSDiscovery = "X2BOS.ConnectedHome.Discovery";
inline constexpr std::string_view kX2BOSControl = "X2BOS.ConnectedHome.Control";

// Whether `action` is one of the six TCL/TV route actions (exact spelling).
bool IsTCLAction(std::string_view action);

// The text of member `name` read with the lenient reader: nullopt when the member is
// missing or not a JSON string; null reads as "".
std::optional<std::string> TextMember(const RawMap& map, std::string_view name);

struct Header {
  std::string MessageID;  // also the request id for idempotency
  std::string Namespace;
  std::string Name;     // "DiscoverAppliancesRequest", "TurnOnRequest", ...
  std::string Version;  // echoed back unchanged

  friend bool operator==(const Header&, const Header&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("messageId", &Header::MessageID),
                           jsonx::Field("namespace", &Header::Namespace),
                           jsonx::Field("name", &Header::Name),
                           jsonx::Field("payloadVersion", &Header::Version));
  }
};

struct DuerRequest {
  protocol::Header Header;
  // Absent when the member is missing or null; every member name is allowed.
  std::optional<RawMap> Payload;

  friend bool operator==(const DuerRequest&, const DuerRequest&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("header", &DuerRequest::Header),
                           jsonx::Field("payload", &DuerRequest::Payload));
  }
};

struct AliBase {
  std::string AppName;
  std::string AuthType;
  std::string HotelID;
  std::string RequestID;  // echoed in the answer, the request id for idempotency
  std::int64_t RequestTime = 0;
  std::string RoomNo;
  std::string Token;  // hexadecimal MD5 signature

  friend bool operator==(const AliBase&, const AliBase&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("appName", &AliBase::AppName), jsonx::Field("authType", &AliBase::AuthType),
        jsonx::Field("hotelId", &AliBase::HotelID), jsonx::Field("requestId", &AliBase::RequestID),
        jsonx::Field("requestTime", &AliBase::RequestTime),
        jsonx::Field("roomNo", &AliBase::RoomNo), jsonx::Field("token", &AliBase::Token));
  }
};

struct AliCommand {
  std::string Type;  // "QUERYALL" or "CONTROL" in any letter case, kept as received
  std::vector<RawMap> Devices;

  friend bool operator==(const AliCommand&, const AliCommand&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("commandType", &AliCommand::Type),
                           jsonx::Field("devices", &AliCommand::Devices));
  }
};

struct AliRequest {
  AliBase Base;
  AliCommand Command;

  friend bool operator==(const AliRequest&, const AliRequest&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("baseInfo", &AliRequest::Base),
                           jsonx::Field("command", &AliRequest::Command));
  }
};

struct TCLInfo {
  std::string Hotel;
  std::string Room;
  std::string MAC;  // the speaker's hardware address, never checked

  friend bool operator==(const TCLInfo&, const TCLInfo&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("hotel", &TCLInfo::Hotel),
                           jsonx::Field("room", &TCLInfo::Room),
                           jsonx::Field("mac", &TCLInfo::MAC));
  }
};

struct TCLDevice {
  std::string ID;
  std::string Type;  // "light", "curtain", "scene", "air#temp", ...
  std::string Name;
  std::string Value;  // "on", "off", "26", ...

  friend bool operator==(const TCLDevice&, const TCLDevice&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("deviceID", &TCLDevice::ID), jsonx::Field("deviceType", &TCLDevice::Type),
        jsonx::Field("deviceName", &TCLDevice::Name), jsonx::Field("value", &TCLDevice::Value));
  }
};

// A TCL request, and also the body of every TCL answer: every member is always written,
// an absent device list as null.
struct TCLRequest {
  std::string Code;     // ignored on input
  std::string Message;  // ignored on input
  TCLInfo Info;
  std::optional<std::vector<TCLDevice>> Data;  // absent when missing or null

  friend bool operator==(const TCLRequest&, const TCLRequest&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("code", &TCLRequest::Code), jsonx::Field("msg", &TCLRequest::Message),
        jsonx::Field("info", &TCLRequest::Info), jsonx::Field("data", &TCLRequest::Data));
  }
};

[[nodiscard]] core::Result<DuerRequest> ParseDuer(std::string_view body);
[[nodiscard]] core::Result<AliRequest> ParseAli(std::string_view body);
[[nodiscard]] core::Result<TCLRequest> ParseTCL(std::string_view action, std::string_view body);

// The checks of the three parsers after decoding, on a record decoded by their rules.
// `cuid_read`, when given, is the payload's "cuid" as TextMember already read it.
[[nodiscard]] core::Result<DuerRequest> CheckDuer(
    DuerRequest req, const std::optional<std::string>* cuid_read = nullptr);
[[nodiscard]] core::Result<AliRequest> CheckAli(AliRequest req);
[[nodiscard]] core::Result<TCLRequest> CheckTCL(std::string_view action, TCLRequest req);

// Whether `base` carries a valid AliGenie signature for the configured application name
// and key: the MD5 of appName|hotelId|requestId|requestTime|roomNo followed directly by the
// key, as 32 hexadecimal digits of either case. Malformed fields are simply false.
[[nodiscard]] bool VerifyAliBase(std::string_view app_name, std::string_view app_key,
                                 const AliBase& base);

}  // namespace kavel::modules::voice::protocol
