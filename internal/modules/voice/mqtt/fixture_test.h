/*
 * Builds catalog data in memory, with no backend involved. Room() makes its devices with Device(),
 * then overrides what a given device needs, using Known() for a power state that is known.
 */
#pragma once

// One small room for the dialogue tests: a dimmable light, a curtain with stop, a sheer, an
// air conditioner with temperature, fan and mode, a scene and a door.

#include <optional>
#include <string>
#include <vector>

#include "internal/modules/voice/mqtt/dialogue.h"

namespace kavel::modules::voice::mqtt::testing {

// Reachable is set to true here, unlike the default of CatalogDevice. Power is left absent and the
// remaining texts empty, so a caller fills in what its device has.
inline CatalogDevice Device(std::string id, std::string name, std::string kind,
                            std::vector<std::string> capabilities) {
  CatalogDevice d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Kind = std::move(kind);
  d.Capabilities = std::move(capabilities);
  d.Reachable = true;
  return d;
}

// Keeps the rule that a value is present exactly when the status is "known".
inline PowerResult Known(bool on) { return {"known", on}; }

// Returned by value, so a test can alter its room without affecting another.
inline CatalogSnapshot Room() {
  CatalogSnapshot room{.HotelID = "h1", .DeviceID = "u1", .Protocol = "mqtt", .Allowed = true};
  CatalogDevice light = Device("l1", "Lamp", "light", {"power", "brightness"});
  light.Description = "bedside";
  light.Model = "L-100";
  light.Group = "Bedroom";
  light.Aliases = {"床头灯"};
  light.Power = Known(true);
  CatalogDevice curtain = Device("c1", "Curtain", "curtain", {"stop", "power"});
  curtain.Group = "Bedroom";
  // The curtain is the one device that cannot be reached, though its power state is known.
  curtain.Reachable = false;
  curtain.Power = Known(false);
  CatalogDevice sheer = Device("s1", "Sheer", "sheer", {"power"});
  sheer.Power = Known(true);
  CatalogDevice air = Device("a1", "AC", "air", {"power", "temperature", "fan", "mode"});
  air.Group = "Living";
  // An unknown state comes without a value; the scene and the door below have no Power at all.
  air.Power = PowerResult{"unknown", std::nullopt};
  CatalogDevice scene = Device("sc1", "Sleep", "scene", {"power"});
  scene.Aliases = {"睡眠模式"};
  CatalogDevice door = Device("d1", "Door", "door", {"power"});
  room.Devices = {light, curtain, sheer, air, scene, door};
  return room;
}

}  // namespace kavel::modules::voice::mqtt::testing
