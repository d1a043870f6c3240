#pragma once

// Request bodies of the three voice platforms for tests, built with the JSON writer so any
// text is escaped correctly. Header only, for test executables.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/modules/voice/ingress/ingress.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/jsonx/encode.h"
#include "internal/platform/jsonx/value.h"

namespace kavel::bootstrap::testing {

// A captured request of the legacy route `action`, posted on its own path.
struct LegacyRequest : modules::voice::ingress::Request {
  LegacyRequest(std::string action, std::string body) {
    Action = std::move(action);
    Method = "POST";
    Path = "/iot/" + Action;
    Body = std::move(body);
    Inbound = modules::voice::protocol::ParseInbound(Action, Body);
  }
};

// A DuerOS-style directive; `ns` picks DuerOS or X2BOS.
inline std::string DirectiveBody(std::string_view ns, std::string_view cuid,
                                 std::string_view access_token,
                                 std::string_view name = "DiscoverAppliancesRequest") {
  namespace jsonx = platform::jsonx;
  jsonx::Value header = jsonx::Value::MakeObject();
  header.Add("messageId", "m-1");
  header.Add("namespace", ns);
  header.Add("name", name);
  header.Add("payloadVersion", "1");
  jsonx::Value payload = jsonx::Value::MakeObject();
  payload.Add("cuid", cuid);
  payload.Add("accessToken", access_token);
  jsonx::Value body = jsonx::Value::MakeObject();
  body.Add("header", std::move(header));
  body.Add("payload", std::move(payload));
  return jsonx::Marshal(body);
}

struct AliFields {
  std::string app_name = "hotel-skill";
  std::string auth_type = "MD5";
  std::string hotel_id = "h-ali";
  std::string request_id = "req-1";
  std::int64_t request_time = 1700000000000;
  std::string room_no = "101";
  std::string command_type = "QUERYALL";
};

// The signature of `f` under `key`, lower-case hex.
inline std::string AliToken(const AliFields& f, std::string_view key) {
  return platform::crypto::MD5Hex(f.app_name + "|" + f.hotel_id + "|" + f.request_id + "|" +
                                  std::to_string(f.request_time) + "|" + f.room_no +
                                  std::string(key));
}

// An AliGenie call signed with `key`, or carrying `token` when it is given.
inline std::string AliBody(const AliFields& f, std::string_view key, std::string_view token = {}) {
  namespace jsonx = platform::jsonx;
  jsonx::Value base = jsonx::Value::MakeObject();
  base.Add("appName", f.app_name);
  base.Add("authType", f.auth_type);
  base.Add("hotelId", f.hotel_id);
  base.Add("requestId", f.request_id);
  base.Add("requestTime", f.request_time);
  base.Add("roomNo", f.room_no);
  base.Add("token", token.empty() ? AliToken(f, key) : std::string(token));
  jsonx::Value command = jsonx::Value::MakeObject();
  command.Add("commandType", f.command_type);
  jsonx::Value body = jsonx::Value::MakeObject();
  body.Add("baseInfo", std::move(base));
  body.Add("command", std::move(command));
  return jsonx::Marshal(body);
}

inline std::string TCLBody(std::string_view hotel, std::string_view room) {
  namespace jsonx = platform::jsonx;
  jsonx::Value info = jsonx::Value::MakeObject();
  info.Add("hotel", hotel);
  info.Add("room", room);
  info.Add("mac", "aa:bb:cc");
  jsonx::Value body = jsonx::Value::MakeObject();
  body.Add("code", "");
  body.Add("msg", "");
  body.Add("info", std::move(info));
  body.Add("data", jsonx::Value::MakeArray());
  return jsonx::Marshal(body);
}

}  // namespace kavel::bootstrap::testing
