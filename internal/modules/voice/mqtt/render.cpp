#include "internal/modules/voice/mqtt/render.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kavel::modules::voice::mqtt {

namespace {

bool Has(const CatalogDevice& device, std::string_view capability) {
  return std::find(device.Capabilities.begin(), device.Capabilities.end(), capability) !=
         device.Capabilities.end();
}

std::vector<std::string_view> Views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The DuerOS appliance type of a kind; empty for kinds DuerOS is not offered.
std::string_view DuerType(std::string_view kind) {
  if (kind == "light") return "LIGHT";
  if (kind == "curtain") return "CURTAIN";
  if (kind == "sheer") return "CURT_SIMP";
  if (kind == "switch" || kind == "service") return "SWITCH";
  if (kind == "door") return "DOOR_LOCK";
  if (kind == "air") return "AIR_CONDITION";
  if (kind == "scene") return "SCENE_TRIGGER";
  return {};
}

// The AliGenie device type of a device; empty for kinds AliGenie is not offered (scenes
// are listed apart).
std::string_view AliType(const CatalogDevice& device) {
  const std::string_view kind = device.Kind;
  if (kind == "light") {
    // The first light of the oldest room installations dims without saying so.
    return Has(device, "brightness") || device.ID == "000000001" ? "DimmingLight" : "Light";
  }
  if (kind == "curtain") return "Curtain";
  if (kind == "sheer") return "LaceCurtain";
  if (kind == "air") return "Aircondition";
  if (kind == "door") return "Door";
  if (kind == "service") return "ExhaustFan";
  if (kind == "switch") return "Light";
  return {};
}

}  // namespace

std::vector<std::string_view> actions(const CatalogDevice& device) {
  std::vector<std::string_view> out;
  const std::string_view kind = device.Kind;
  if (Has(device, "power")) {
    out.push_back("turnOn");
    if (kind != "scene") out.push_back("turnOff");
  }
  if (kind == "light" && Has(device, "brightness")) {
    out.insert(out.end(), {"setBrightnessPercentage", "incrementBrightnessPercentage",
                           "decrementBrightnessPercentage"});
  }
  if (kind == "air") {
    if (Has(device, "temperature")) {
      out.insert(out.end(), {"setTemperature", "incrementTemperature", "decrementTemperature"});
    }
    if (Has(device, "fan")) {
      out.insert(out.end(), {"setFanSpeed", "incrementFanSpeed", "decrementFanSpeed"});
    }
    if (Has(device, "mode")) out.push_back("setMode");
  }
  if ((kind == "curtain" || kind == "sheer") && Has(device, "stop")) out.push_back("pause");
  return out;
}

DuerDiscovery duerCatalog(const CatalogSnapshot& snapshot) {
  DuerDiscovery out;
  out.Appliances.reserve(snapshot.Devices.size());
  // Groups in order of first appearance; the index finds a group again.
  std::unordered_map<std::string_view, std::size_t> group_index;
  for (const CatalogDevice& device : snapshot.Devices) {
    const std::string_view type = DuerType(device.Kind);
    if (type.empty()) continue;
    std::vector<std::string_view> device_actions = actions(device);
    if (device_actions.empty()) continue;
    DuerAppliance& a = out.Appliances.emplace_back();
    a.Actions = std::move(device_actions);
    a.Details.Type = type;
    a.ApplianceID = device.ID;
    a.ApplianceTypes = {type};
    a.FriendlyDescription = device.Description;
    a.FriendlyName = device.Name;
    a.IsReachable = device.Reachable;
    a.ManufacturerName = "Larkmoor";
    a.ModelName = device.Model;
    a.Nicknames =
        device.Aliases.empty() ? std::vector<std::string_view>{device.Name} : Views(device.Aliases);
    a.Reachable = device.Reachable;
    a.Version = "V1";

    if (device.Group.empty()) continue;
    auto [it, added] = group_index.try_emplace(device.Group, out.Groups.size());
    if (added) {
      DuerGroup& g = out.Groups.emplace_back();
      g.GroupName = device.Group;
      g.GroupNotes = "";
    }
    out.Groups[it->second].ApplianceIDs.push_back(device.ID);
  }
  return out;
}

AliDiscovery aliCatalog(const CatalogSnapshot& snapshot) {
  AliDiscovery out;
  AliGroup& room = out.Groups.emplace_back();
  room.GroupID = "room";
  room.GroupName = "房间";
  for (const CatalogDevice& device : snapshot.Devices) {
    if (actions(device).empty()) continue;
    if (device.Kind == "scene") {
      AliScene& s = out.SceneModes.emplace_back();
      s.CorpusList.reserve(2 + device.Aliases.size());
      s.CorpusList.push_back(device.Name);
      s.CorpusList.push_back("打开" + device.Name);
      s.CorpusList.insert(s.CorpusList.end(), device.Aliases.begin(), device.Aliases.end());
      s.Name = device.Name;
      s.SceneID = device.ID;
      continue;
    }
    const std::string_view type = AliType(device);
    if (type.empty()) continue;
    room.Devices.push_back({.AliasList = Views(device.Aliases),
                            .DeviceName = device.Name,
                            .Name = type,
                            .Number = device.ID});
  }
  return out;
}

core::Result<std::vector<protocol::TCLDevice>> tclCatalog(
    const std::vector<protocol::TCLDevice>& requested, bool status,
    const CatalogSnapshot& snapshot) {
  std::vector<const CatalogDevice*> chosen;
  if (status && !requested.empty()) {
    std::unordered_map<std::string_view, const CatalogDevice*> by_id;
    by_id.reserve(snapshot.Devices.size());
    for (const CatalogDevice& device : snapshot.Devices) by_id.try_emplace(device.ID, &device);
    chosen.reserve(requested.size());
    for (const protocol::TCLDevice& entry : requested) {
      auto it = by_id.find(entry.ID);
      if (it == by_id.end()) return ErrUnsupportedControl;
      chosen.push_back(it->second);
    }
  } else {
    chosen.reserve(snapshot.Devices.size());
    for (const CatalogDevice& device : snapshot.Devices) chosen.push_back(&device);
  }

  std::vector<protocol::TCLDevice> out;
  std::vector<std::string_view> types;
  for (const CatalogDevice* device : chosen) {
    types.clear();
    const std::string_view kind = device->Kind;
    if (kind == "air") {
      // A status query reports power only, which the air conditioner entries do not carry.
      if (!status) {
        if (Has(*device, "power")) types.push_back("air#switch");
        if (Has(*device, "temperature")) types.push_back("air#temp");
        if (Has(*device, "mode")) types.push_back("air#mode");
        if (Has(*device, "fan")) types.push_back("air#wind");
      }
    } else if (kind == "light" || kind == "curtain" || kind == "service") {
      if (Has(*device, "power")) types.push_back(kind);
    } else if (kind == "sheer") {
      if (Has(*device, "power")) types.push_back("curtain");
    } else if (kind == "scene") {
      if (!status && Has(*device, "power")) types.push_back("scene");
    }
    if (types.empty()) continue;

    std::string_view value;
    if (status) {
      const auto& power = device->Power;
      if (!power || power->Status != "known" || !power->Value) return ErrFreshStateRequired;
      value = *power->Value ? "on" : "off";
    }
    for (std::string_view type : types) {
      out.push_back({.ID = device->ID,
                     .Type = std::string(type),
                     .Name = device->Name,
                     .Value = std::string(value)});
    }
  }
  return out;
}

}  // namespace kavel::modules::voice::mqtt
