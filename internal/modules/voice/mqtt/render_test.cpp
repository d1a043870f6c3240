/*
 * Turns small room snapshots into the catalogues of three voice platforms and compares the result
 * with fixed expectations, mainly as exact JSON text. The fixture's Room and Device build the
 * input; a test then calls duerCatalog, aliCatalog or tclCatalog and marshals what comes back, so
 * member order and empty lists are part of what is checked. tclCatalog has two roles, a listing
 * without state and a status answer with it, and it is the one renderer here whose result is
 * checked for an error. Each test works on its own snapshot, so the tests do not depend on their
 * order.
 */
#include "internal/modules/voice/mqtt/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/modules/voice/mqtt/fixture_test.h"
#include "internal/platform/jsonx/encode.h"
#include "internal/testsupport/matchers.h"

namespace kavel::modules::voice::mqtt {
namespace {

namespace jsonx = platform::jsonx;
using testing::Device;
using testing::Known;
using testing::Room;
using V = std::vector<std::string_view>;

// One room goes through the three renderers, and whole strings are compared, so a renamed member,
// a changed order or a missing empty value fails the test.
TEST(Render, RoomForEachPlatformByteForByte) {
  const CatalogSnapshot room = Room();
  // The expected text shows two rules of this form: a device without an alias gets its own name as
  // the nickname, and a device may be an appliance without being in a group, as "s1", "sc1" and
  // "d1" are.
  EXPECT_EQ(
      jsonx::Marshal(duerCatalog(room)),
      R"({"discoveredAppliances":[)"
      R"({"actions":["turnOn","turnOff","setBrightnessPercentage","incrementBrightnessPercentage","decrementBrightnessPercentage"],"additionalApplianceDetails":{"TYPE":"LIGHT"},"applianceId":"l1","applianceTypes":["LIGHT"],"friendlyDescription":"bedside","friendlyName":"Lamp","isReachable":true,"manufacturerName":"Larkmoor","modelName":"L-100","nicknames":["床头灯"],"reachable":true,"version":"V1"},)"
      R"({"actions":["turnOn","turnOff","pause"],"additionalApplianceDetails":{"TYPE":"CURTAIN"},"applianceId":"c1","applianceTypes":["CURTAIN"],"friendlyDescription":"","friendlyName":"Curtain","isReachable":false,"manufacturerName":"Larkmoor","modelName":"","nicknames":["Curtain"],"reachable":false,"version":"V1"},)"
      R"({"actions":["turnOn","turnOff"],"additionalApplianceDetails":{"TYPE":"CURT_SIMP"},"applianceId":"s1","applianceTypes":["CURT_SIMP"],"friendlyDescription":"","friendlyName":"Sheer","isReachable":true,"manufacturerName":"Larkmoor","modelName":"","nicknames":["Sheer"],"reachable":true,"version":"V1"},)"
      R"({"actions":["turnOn","turnOff","setTemperature","incrementTemperature","decrementTemperature","setFanSpeed","incrementFanSpeed","decrementFanSpeed","setMode"],"additionalApplianceDetails":{"TYPE":"AIR_CONDITION"},"applianceId":"a1","applianceTypes":["AIR_CONDITION"],"friendlyDescription":"","friendlyName":"AC","isReachable":true,"manufacturerName":"Larkmoor","modelName":"","nicknames":["AC"],"reachable":true,"version":"V1"},)"
      R"({"actions":["turnOn"],"additionalApplianceDetails":{"TYPE":"SCENE_TRIGGER"},"applianceId":"sc1","applianceTypes":["SCENE_TRIGGER"],"friendlyDescription":"","friendlyName":"Sleep","isReachable":true,"manufacturerName":"Larkmoor","modelName":"","nicknames":["睡眠模式"],"reachable":true,"version":"V1"},)"
      R"({"actions":["turnOn","turnOff"],"additionalApplianceDetails":{"TYPE":"DOOR_LOCK"},"applianceId":"d1","applianceTypes":["DOOR_LOCK"],"friendlyDescription":"","friendlyName":"Door","isReachable":true,"manufacturerName":"Larkmoor","modelName":"","nicknames":["Door"],"reachable":true,"version":"V1"}],)"
      R"("discoveredGroups":[{"additionalGroupDetails":{},"applianceIds":["l1","c1"],"groupName":"Bedroom","groupNotes":""},)"
      R"({"additionalGroupDetails":{},"applianceIds":["a1"],"groupName":"Living","groupNotes":""}]})");

  // Here the scene "sc1" leaves the device list and becomes a scene mode, whose words are its
  // name, the name after "打开", and its alias. The rest share one fixed group, and a device without
  // aliases gets an empty list rather than its name.
  EXPECT_EQ(
      jsonx::Marshal(aliCatalog(room)),
      R"({"enableInfraredDeviceImport":false,"enableMeshDeviceImport":false,"groups":[{"devices":[)"
      R"({"aliasList":["床头灯"],"deviceName":"Lamp","name":"DimmingLight","number":"l1"},)"
      R"({"aliasList":[],"deviceName":"Curtain","name":"Curtain","number":"c1"},)"
      R"({"aliasList":[],"deviceName":"Sheer","name":"LaceCurtain","number":"s1"},)"
      R"({"aliasList":[],"deviceName":"AC","name":"Aircondition","number":"a1"},)"
      R"({"aliasList":[],"deviceName":"Door","name":"Door","number":"d1"}],"groupId":"room","groupName":"房间"}],)"
      R"("sceneModes":[{"CorpusList":["Sleep","打开Sleep","睡眠模式"],"Description":"","Icon":"","Name":"Sleep","SceneId":"sc1","isDisplayScreen":1}]})");

  // With false as the second argument this is a listing, so "value" stays empty. The air
  // conditioner "a1" becomes four entries under one id, one for each aspect, and the door "d1"
  // does not appear.
  auto listing = tclCatalog({}, false, room);
  // The result must hold a list before it is dereferenced below, so a failure has to end the test
  // here.
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_EQ(jsonx::Marshal(*listing),
            R"([{"deviceID":"l1","deviceType":"light","deviceName":"Lamp","value":""},)"
            R"({"deviceID":"c1","deviceType":"curtain","deviceName":"Curtain","value":""},)"
            R"({"deviceID":"s1","deviceType":"curtain","deviceName":"Sheer","value":""},)"
            R"({"deviceID":"a1","deviceType":"air#switch","deviceName":"AC","value":""},)"
            R"({"deviceID":"a1","deviceType":"air#temp","deviceName":"AC","value":""},)"
            R"({"deviceID":"a1","deviceType":"air#mode","deviceName":"AC","value":""},)"
            R"({"deviceID":"a1","deviceType":"air#wind","deviceName":"AC","value":""},)"
            R"({"deviceID":"sc1","deviceType":"scene","deviceName":"Sleep","value":""}])");
}

// Runs actions on single devices to show that kind and capabilities decide together. The order of
// the wanted words is fixed by actions, not by the device: capabilities given as mode, fan,
// temperature come out as temperature, fan, mode.
TEST(Render, ActionsByKindAndCapability) {
  struct Case {
    const char* name;
    CatalogDevice device;
    // Views are enough here because the wanted words are string literals, which live as long as
    // the program.
    V want;
  };
  const std::vector<Case> cases = {
      {"switch with brightness only switches",
       Device("1", "S", "switch", {"power", "brightness"}),
       {"turnOn", "turnOff"}},
      {"air without power",
       Device("1", "A", "air", {"mode", "fan", "temperature"}),
       {"setTemperature", "incrementTemperature", "decrementTemperature", "setFanSpeed",
        "incrementFanSpeed", "decrementFanSpeed", "setMode"}},
      {"curtain with only stop", Device("1", "C", "curtain", {"stop"}), {"pause"}},
      {"sheer with stop",
       Device("1", "C", "sheer", {"power", "stop"}),
       {"turnOn", "turnOff", "pause"}},
      {"stop on a light means nothing", Device("1", "L", "light", {"stop"}), {}},
      {"scene only turns on", Device("1", "S", "scene", {"power"}), {"turnOn"}},
      {"scene without power", Device("1", "S", "scene", {"brightness"}), {}},
      {"unknown kind with power", Device("1", "T", "tv", {"power"}), {"turnOn", "turnOff"}},
      {"capability case matters", Device("1", "L", "light", {"Power"}), {}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the cases share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(actions(c.device), c.want);
  }
}

// Mixes devices that are rendered with ones that are dropped, to check that a dropped device
// leaves no trace in the groups or scene modes either.
TEST(Render, DevicesLeftOutAndAliGenieTypes) {
  CatalogSnapshot room{.HotelID = "h", .DeviceID = "u", .Protocol = "mqtt", .Allowed = true};
  room.Devices = {
      Device("000000001", "First", "light", {"power"}),
      Device("000000002", "Second", "light", {"power"}),
      Device("sw", "Switch", "switch", {"power", "brightness"}),
      Device("tv", "TV", "tv", {"power"}),   // no kind in any table
      Device("mute", "Quiet", "scene", {}),  // a scene without power
      Device("fan", "Fan", "service", {"power"}),
  };
  // The indexes follow the list above: 3 is the TV, 4 the scene without power, 5 the fan. "Hall"
  // therefore holds dropped devices alone, while "Bath" holds one that is kept.
  room.Devices[3].Group = "Hall";
  room.Devices[4].Group = "Hall";
  room.Devices[5].Group = "Bath";

  const DuerDiscovery duer = duerCatalog(room);
  // The ids are collected as views, so duer and room must outlive this vector.
  std::vector<std::string_view> ids;
  for (const DuerAppliance& a : duer.Appliances) ids.push_back(a.ApplianceID);
  EXPECT_EQ(ids, (V{"000000001", "000000002", "sw", "fan"}));
  ASSERT_EQ(duer.Groups.size(), 1u) << "left-out devices never make a group";
  EXPECT_EQ(duer.Groups[0].GroupName, "Bath");
  // Index 2 is still "sw" because the dropped devices come after it. Its brightness capability
  // does not turn it into a light.
  EXPECT_EQ(duer.Appliances[2].ApplianceTypes.vector(), V{"SWITCH"});

  const AliDiscovery ali = aliCatalog(room);
  ASSERT_EQ(ali.Groups.size(), 1u);
  std::vector<std::string_view> types;
  for (const AliDevice& d : ali.Groups[0].Devices) types.push_back(d.Name);
  // The first two lights have the same kind and capability and differ in id and name, yet they get
  // different types, so the type cannot be worked out from kind and capabilities alone. The switch
  // is shown as a light and the service device as an exhaust fan.
  EXPECT_EQ(types, (V{"DimmingLight", "Light", "Light", "ExhaustFan"}));
  // The one scene in the room lacks power, so there is nothing to offer as a scene mode.
  EXPECT_TRUE(ali.SceneModes.empty());
}

// Scene words are written from the snapshot's texts rather than built as strings first; they
// must come out as the plain list of those strings would, escapes included.
TEST(Render, SceneWordsAsThePlainList) {
  struct Case {
    const char* name;
    std::string scene;
    std::vector<std::string> aliases;
  };
  // The inputs aim at the seams between pieces. An empty name must still give "", "打开" and the
  // empty alias, three entries in all, and broken bytes at the start or end of a name must be
  // handled as they would be in the joined string.
  const std::vector<Case> cases = {
      {"plain", "Sleep", {"睡眠模式", "night"}},
      {"empty name", "", {""}},
      {"escaped characters", "<a & \"b\">\\\n\x01", {"\u2028", "x<y"}},
      {"bytes that are not UTF-8", "\x89\xff\xe6\x89", {"\xe6\x89"}},
      {"name ending in a cut character", "灯\xe6", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogSnapshot room{.HotelID = "h", .DeviceID = "u", .Protocol = "mqtt", .Allowed = true};
    // The same words are given to a scene and to a light, so that one case covers both CorpusList
    // and AliasList.
    room.Devices = {Device("sc", c.scene, "scene", {"power"}),
                    Device("l", c.scene, "light", {"power"})};
    room.Devices[0].Aliases = c.aliases;
    room.Devices[1].Aliases = c.aliases;
    const AliDiscovery ali = aliCatalog(room);
    ASSERT_EQ(ali.SceneModes.size(), 1u);
    ASSERT_EQ(ali.Groups[0].Devices.size(), 1u);

    // The reference list is built the simple way, from joined strings, and marshalled by the same
    // encoder. That leaves the way the words are written as the only difference.
    std::vector<std::string> corpus = {c.scene, "打开" + c.scene};
    corpus.insert(corpus.end(), c.aliases.begin(), c.aliases.end());
    EXPECT_EQ(jsonx::Marshal(ali.SceneModes[0].CorpusList), jsonx::Marshal(corpus));
    EXPECT_EQ(jsonx::Marshal(ali.Groups[0].Devices[0].AliasList), jsonx::Marshal(c.aliases));
  }
  // A device that was never filled in must still write its alias list as [] and not as null.
  EXPECT_EQ(jsonx::Marshal(AliDevice{}),
            R"({"aliasList":[],"deviceName":"","name":"","number":""})");
}

// A room without devices is a valid answer, not an error. The second form keeps its fixed group
// with no devices in it, while the first writes no group at all.
TEST(Render, EmptyCatalogWritesEmptyLists) {
  const CatalogSnapshot empty{.HotelID = "h", .DeviceID = "u", .Protocol = "udp", .Allowed = true};
  EXPECT_EQ(jsonx::Marshal(duerCatalog(empty)),
            R"({"discoveredAppliances":[],"discoveredGroups":[]})");
  EXPECT_EQ(jsonx::Marshal(aliCatalog(empty)),
            R"({"enableInfraredDeviceImport":false,"enableMeshDeviceImport":false,)"
            R"("groups":[{"devices":[],"groupId":"room","groupName":"房间"}],"sceneModes":[]})");
  // State is asked for here, but with no device there is no state to miss, so the call succeeds.
  auto tcl = tclCatalog({}, true, empty);
  ASSERT_TRUE(tcl);
  EXPECT_EQ(jsonx::Marshal(*tcl), "[]");
}

// Builds one entry of a status query. Type and Value hold words that would show up in the output
// if they were copied from the request, so the tests prove that both come from the snapshot.
protocol::TCLDevice Asked(std::string id) {
  protocol::TCLDevice d;
  d.ID = std::move(id);
  d.Type = "ignored";
  d.Value = "ignored";
  return d;
}

// Covers the status role of tclCatalog: which devices answer, in what order, and when the whole
// answer fails.
TEST(Render, TCLStatusQuery) {
  CatalogSnapshot room = Room();
  room.Devices.push_back(Device("sw", "Switch", "switch", {"power"}));  // never listed by TCL
  room.Devices.push_back(Device("fan", "Fan", "service", {"power"}));
  // The fan must have a known state, because a service device without one would make the query for
  // the whole room fail.
  room.Devices.back().Power = Known(false);

  struct Case {
    const char* name;
    std::vector<protocol::TCLDevice> asked;
    std::optional<std::string> want;  // the list, or nullopt with `err`
    core::Error err;
  };
  // An id that is in the room but has nothing to report, such as "sw", is skipped without an
  // error. An id that is not in the room fails the whole query, even when "l1" before it could be
  // answered.
  const std::vector<Case> cases = {
      {"in request order, repeats reported again",
       {Asked("c1"), Asked("l1"), Asked("c1")},
       R"([{"deviceID":"c1","deviceType":"curtain","deviceName":"Curtain","value":"off"},)"
       R"({"deviceID":"l1","deviceType":"light","deviceName":"Lamp","value":"on"},)"
       R"({"deviceID":"c1","deviceType":"curtain","deviceName":"Curtain","value":"off"}])",
       {}},
      {"air conditioner and scene report nothing, so need no state",
       {Asked("a1"), Asked("sc1"), Asked("sw")},
       "[]",
       {}},
      {"unknown id", {Asked("l1"), Asked("nope")}, std::nullopt, ErrUnsupportedControl},
      {"ids compare exactly", {Asked("L1")}, std::nullopt, ErrUnsupportedControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tclCatalog(c.asked, true, room);
    // An empty want means the case expects the error in err instead of a list.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(jsonx::Marshal(*got), *c.want);
    } else {
      EXPECT_THAT(got.error(), testsupport::IsError(c.err)) << got.error().Message();
    }
  }

  // Asking for nothing asks for every light, curtain, sheer and service device.
  auto all = tclCatalog({}, true, room);
  ASSERT_TRUE(all) << all.error().Message();
  // Entries follow the order of the room. The air conditioner, scene, door and switch are left
  // out, so their state does not matter here.
  EXPECT_EQ(jsonx::Marshal(*all),
            R"([{"deviceID":"l1","deviceType":"light","deviceName":"Lamp","value":"on"},)"
            R"({"deviceID":"c1","deviceType":"curtain","deviceName":"Curtain","value":"off"},)"
            R"({"deviceID":"s1","deviceType":"curtain","deviceName":"Sheer","value":"on"},)"
            R"({"deviceID":"fan","deviceType":"service","deviceName":"Fan","value":"off"}])");

  // One such device without a known state fails the whole answer.
  for (const auto& power :
       {std::optional<PowerResult>(), std::optional<PowerResult>({"unknown", {}}),
        std::optional<PowerResult>({"unavailable", {}})}) {
    // Each round changes a fresh copy, so the room itself keeps its known states.
    CatalogSnapshot stale = room;
    stale.Devices[2].Power = power;  // the sheer
    // The missing state matters only when the sheer is part of the question: asking for the whole
    // room or for "s1" fails, while asking for "l1" alone still succeeds.
    EXPECT_THAT(tclCatalog({}, true, stale).error(), testsupport::IsError(ErrFreshStateRequired));
    EXPECT_THAT(tclCatalog({Asked("s1")}, true, stale).error(),
                testsupport::IsError(ErrFreshStateRequired));
    EXPECT_TRUE(tclCatalog({Asked("l1")}, true, stale));
    EXPECT_TRUE(tclCatalog({}, false, stale)) << "a listing needs no state";
  }
}

}  // namespace
}  // namespace kavel::modules::voice::mqtt
