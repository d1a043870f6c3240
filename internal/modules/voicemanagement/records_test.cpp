/*
 * Pins the exact JSON text that the module's answer records marshal to. Each case pairs a record,
 * already marshalled while the table is built, with the wanted string, and one loop compares them,
 * so member order and left-out members count as much as the values.
 */
#include "internal/modules/voicemanagement/records.h"

#include <gtest/gtest.h>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::modules::voicemanagement {
namespace {

namespace jsonx = platform::jsonx;

TEST(RecordsJSONTest, Forms) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Two kinds of absence are told apart: an unset Online is written as null, while an unset MAC,
  // Muted or Language is left out. A state set to false is a known value and has to show up.
  const std::vector<Case> cases = {
      {"empty page keeps its list", jsonx::Marshal(Page{}), R"({"devices":[],"has_more":false})"},
      {"device with unknown online state", jsonx::Marshal(Device{.Identity = "c1", .Room = "101"}),
       R"({"identity":"c1","room":"101","online":null})"},
      {"device in full",
       jsonx::Marshal(Device{.Identity = "c1", .Room = "101", .MAC = "aa:bb", .Online = false}),
       R"({"identity":"c1","room":"101","mac":"aa:bb","online":false})"},
      {"page",
       jsonx::Marshal(
           Page{.Devices = {{.Identity = "c1", .Room = "1", .Online = true}}, .HasMore = true}),
       R"({"devices":[{"identity":"c1","room":"1","online":true}],"has_more":true})"},
      {"detail with nothing known beyond the device",
       jsonx::Marshal(Detail{.Identity = "c1", .Room = "101"}),
       R"({"identity":"c1","room":"101","online":null})"},
      {"detail with false states kept",
       jsonx::Marshal(Detail{.Identity = "c1",
                             .Room = "101",
                             .MAC = "m",
                             .Online = true,
                             .LastOnlineTime = "2024-05-01 10:00:00",
                             .Muted = false,
                             .DisplayOn = false,
                             .WakeUpEnabled = true,
                             .Language = "zh"}),
       R"({"identity":"c1","room":"101","mac":"m","online":true,)"
       R"("last_online_time":"2024-05-01 10:00:00","muted":false,"display_on":false,)"
       R"("wake_up_enabled":true,"language":"zh"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every broken form, each
  // under its case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace kavel::modules::voicemanagement
