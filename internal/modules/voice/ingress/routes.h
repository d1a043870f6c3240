#pragma once

// The legacy route table (package-internal; exposed for the tests and the fuzzer).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kavel::modules::voice::ingress {

struct legacyRoute {
  std::string_view controller;  // lower case
  std::string_view action;      // as the integrations spell it; becomes Request::Action
  std::string_view method;      // "" accepts any method, else exactly "GET" or "POST"
  bool mqtt = false;            // a resolved request may go to the device handler
};

// Lookup order. After lower-casing no two rows share controller and action.
inline constexpr std::array<legacyRoute, 33> legacyRoutes{{
    {"iot", "XiaoDu", "", true},
    {"iot", "aligenie", "", true},
    {"iot", "GetDevicesForTCL", "", true},
    {"iot", "SetDevicesForTCL", "", true},
    {"iot", "GetDevicesStatusForTCL", "", true},
    {"iot", "GetDevicesForTV", "", true},
    {"iot", "SetDevicesForTV", "", true},
    {"iot", "GetDevicesStatusForTV", "", true},
    {"iot", "Dui", "", false},
    {"iot", "HuaWeiDiscoverDevices", "", false},
    {"iot", "HuaWeiControlDevices", "", false},
    {"iot", "FeiEr", "", false},
    {"iot", "LZ", "", false},
    {"iot", "XiaoMi", "", false},
    {"iot", "openaitv", "", false},
    {"iot", "RemoteControl", "", false},
    {"iot", "HaiW", "", false},
    {"iot", "aiwant", "POST", false},
    {"iot", "GetAllDevice", "POST", false},
    {"iot", "ChuangWei_DeviceCommandControl", "POST", false},
    {"iot", "ChuangWei_TouSu", "POST", false},
    {"iot", "ETV_Auth", "POST", false},
    {"iot", "ETV_Controller", "POST", false},
    {"iot", "ChuangWei_HotelInfo", "GET", false},
    {"iot", "ChuangWei_RoomInfo", "GET", false},
    {"iot", "ChuangWei_DeviceInfo", "GET", false},
    {"oauth2", "Index", "", false},
    {"oauth2", "Authorize", "", false},
    {"oauth2", "LoginOn", "", false},
    {"oauth2", "Token", "", false},
    {"api", "login", "POST", false},
    {"api", "refreshToken", "POST", false},
    {"swaiot", "ZhuYe", "GET", false},
}};

// The actions of the routes that may reach the device handler, in table order; the fuzz corpus
// names one by its first byte.
inline constexpr std::array<std::string_view, 8> deviceHandlerActions = [] {
  std::array<std::string_view, 8> actions{};
  std::size_t n = 0;
  for (const legacyRoute& row : legacyRoutes) {
    if (row.mqtt && n < actions.size()) actions[n++] = row.action;
  }
  return actions;
}();

struct skyAlias {
  std::string_view path;         // lower case, under "/sky"
  std::string_view replacement;  // lower case
};

// Full paths under "/sky" that do not simply drop the prefix.
inline constexpr std::array<skyAlias, 7> skyAliases{{
    {"/sky/api/login", "/api/login"},
    {"/sky/api/refreshtoken", "/api/refreshtoken"},
    {"/sky/api/device/control", "/iot/chuangwei_devicecommandcontrol"},
    {"/sky/api/hotel/info", "/iot/chuangwei_hotelinfo"},
    {"/sky/api/room/info", "/iot/chuangwei_roominfo"},
    {"/sky/api/device/info", "/iot/chuangwei_deviceinfo"},
    {"/sky/api/customer/complaint", "/iot/chuangwei_tousu"},
}};

// The route a decoded URL path names, ignoring case, one trailing slash, a "/sky" prefix and
// a third segment; nullopt when it names none.
std::optional<legacyRoute> lookupRoute(std::string_view path);

}  // namespace kavel::modules::voice::ingress
