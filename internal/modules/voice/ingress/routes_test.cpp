/*
 * Checks how lookupRoute turns a request path into a row of legacyRoutes, or into nothing. A fixed
 * table of paths pins down letter case, the optional "/sky" prefix, the trailing slash, aliases
 * and segment counts. Two further tests walk legacyRoutes and skyAliases themselves, so a row or
 * alias added later is tested without an edit here. The actions flagged mqtt are compared with a
 * fixed list, which has to change together with the flags.
 */
#include "internal/modules/voice/ingress/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kavel::modules::voice::ingress {
namespace {

TEST(LookupRoute, Paths) {
  struct Case {
    std::string path;
    std::string want;  // the action; "" for not found
  };
  const Case cases[] = {
      {"/iot/XiaoDu", "XiaoDu"},
      {"/IOT/XIAODU", "XiaoDu"},
      {"/iot/xiaodu/", "XiaoDu"},
      {"/sky/iot/XiaoDu", "XiaoDu"},
      {"/SKY/IOT/XIAODU/", "XiaoDu"},
      {"/iot/XiaoDu/anything", "XiaoDu"},
      {"/iot/XiaoDu/anything/", "XiaoDu"},
      {"/iot/aligenie", "aligenie"},
      {"/oauth2/token", "Token"},
      {"/SwAiOt/zhuye", "ZhuYe"},
      {"/iot/chuangwei_devicecommandcontrol", "ChuangWei_DeviceCommandControl"},
      // Aliases, in any case, with or without the trailing slash.
      {"/SKY/API/Device/Control", "ChuangWei_DeviceCommandControl"},
      {"/sky/api/device/control/", "ChuangWei_DeviceCommandControl"},
      {"/sky/api/refreshToken", "refreshToken"},
      {"/SKY/API/REFRESHTOKEN", "refreshToken"},
      {"/sky/api/login", "login"},
      {"/sky/api/hotel/info", "ChuangWei_HotelInfo"},
      {"/sky/api/room/info", "ChuangWei_RoomInfo"},
      {"/Sky/Api/Device/Info", "ChuangWei_DeviceInfo"},
      {"/sky/api/customer/complaint", "ChuangWei_TouSu"},
      // An alias is a whole path under "/sky" only.
      {"/api/device/control", ""},
      {"/sky/api/device/control/extra", ""},
      // Unicode lower-casing: U+0130 and the Kelvin sign lower to ASCII letters, the
      // full-width letters do not.
      {"/\xC4\xB0OT/XiaoDu", "XiaoDu"},
      {"/S\xE2\x84\xAAY/iot/xiaodu", "XiaoDu"},
      {"/\xEF\xBC\xA9OT/xiaodu", ""},
      {"/iot/xiaodu\xFF", ""},
      // Segment counts.
      {"/iot/xiaodu/a/b", ""},
      {"/iot", ""},
      {"/iot/", ""},
      {"/", ""},
      {"", ""},
      {"/sky", ""},
      {"/sky/", ""},
      {"/sky/iot", ""},
      // The prefix is dropped once.
      {"/sky/sky/iot/xiaodu", ""},
      // Controller and action must both match.
      {"/api/XiaoDu", ""},
      {"/iot/xiaodu ", ""},
      {"/iot/XiaoDuX", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<legacyRoute> got = lookupRoute(c.path);
    if (c.want.empty()) {
      // The message is evaluated just when the expectation fails, which means got holds a row, so
      // reading got->action is valid there.
      EXPECT_FALSE(got.has_value()) << "matched " << got->action;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->action, c.want);
    }
  }
}

TEST(LookupRoute, EveryRowIsReachableAndDistinct) {
  std::set<std::string> seen;
  for (const legacyRoute& row : legacyRoutes) {
    std::string path = "/" + std::string(row.controller) + "/" + std::string(row.action);
    SCOPED_TRACE(path);
    std::string upper;
    // ASCII upper-casing that does not depend on the locale: 'a' is 97 and becomes 65, 'A', while
    // digits, '/' and '_' pass unchanged.
    for (char c : path) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    // A row must answer to its own spelling, to upper case, and to the form with "/sky" in front
    // and "/" behind.
    for (const std::string& p : {path, upper, "/sky" + path + "/"}) {
      const std::optional<legacyRoute> got = lookupRoute(p);
      ASSERT_TRUE(got.has_value()) << p;
      // Comparing the action alone would not do: a lookup that landed on another row with the same
      // action would pass.
      EXPECT_EQ(got->controller, row.controller);
      EXPECT_EQ(got->action, row.action);
      EXPECT_EQ(got->method, row.method);
      EXPECT_EQ(got->mqtt, row.mqtt);
    }
    // Keyed by the upper-case path because lookup ignores case: two rows that differ in case alone
    // would compete for the same requests.
    EXPECT_TRUE(seen.insert(upper).second) << "two rows share " << upper;
  }
}

TEST(LookupRoute, AliasesLeadToPostOrGetRows) {
  // Each alias must land on a row; a typo in a replacement would silently make it a 404.
  for (const skyAlias& alias : skyAliases) {
    SCOPED_TRACE(alias.path);
    const std::optional<legacyRoute> got = lookupRoute(alias.path);
    ASSERT_TRUE(got.has_value());
    // An alias may not lead to a row flagged mqtt, and the row it reaches must name a method.
    EXPECT_FALSE(got->method.empty());
    EXPECT_FALSE(got->mqtt);
  }
}

TEST(LookupRoute, DeviceHandlerRoutesAreTheEightItServes) {
  std::set<std::string_view> mqtt;
  for (const legacyRoute& row : legacyRoutes) {
    if (row.mqtt) mqtt.insert(row.action);
  }
  const std::set<std::string_view> want = {"XiaoDu",
                                           "aligenie",
                                           "GetDevicesForTCL",
                                           "SetDevicesForTCL",
                                           "GetDevicesStatusForTCL",
                                           "GetDevicesForTV",
                                           "SetDevicesForTV",
                                           "GetDevicesStatusForTV"};
  // Equality fails both ways, on a listed action that lost its flag and on a newly flagged one.
  EXPECT_EQ(mqtt, want);
}

}  // namespace
}  // namespace kavel::modules::voice::ingress
