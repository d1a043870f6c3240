/*
 * Turns one catalog snapshot into three device listings: DuerOS appliances with their groups,
 * AliGenie devices with scenes, and TCL entries. Each builder first reduces a device's kind word
 * to an enum and its capability words to a bit mask, then picks the platform's words from those
 * two. A device for which a platform has nothing to list is skipped. The DuerOS and AliGenie
 * results keep views and pointers into the snapshot, and the JsonEncode overloads read through
 * them when the result is written.
 */
#include "internal/modules/voice/mqtt/render.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <unordered_map>

namespace kavel::modules::voice::mqtt {

namespace {

namespace jsonx = platform::jsonx;

// kOther stands for a word KindOf does not know. It can still have actions, so the catalogs depend
// on the empty type, not on an empty action list, to leave it out.
enum class Kind { kOther, kLight, kCurtain, kSheer, kSwitch, kService, kDoor, kAir, kScene };

// Switching on the length first leaves at most three comparisons per word.
Kind KindOf(std::string_view kind) {
  switch (kind.size()) {
    case 3:
      if (kind == "air") return Kind::kAir;
      break;
    case 4:
      if (kind == "door") return Kind::kDoor;
      break;
    case 5:
      if (kind == "light") return Kind::kLight;
      if (kind == "sheer") return Kind::kSheer;
      if (kind == "scene") return Kind::kScene;
      break;
    case 6:
      if (kind == "switch") return Kind::kSwitch;
      break;
    case 7:
      if (kind == "curtain") return Kind::kCurtain;
      if (kind == "service") return Kind::kService;
      break;
    default:
      break;
  }
  // The match is exact and case-sensitive, so "Light" or an empty word ends here as well.
  return Kind::kOther;
}

// Capabilities as bits, read once per device rather than searched for each question.
constexpr unsigned kPower = 1U << 0;
constexpr unsigned kBrightness = 1U << 1;
constexpr unsigned kTemperature = 1U << 2;
constexpr unsigned kFan = 1U << 3;
constexpr unsigned kMode = 1U << 4;
constexpr unsigned kStop = 1U << 5;

// An unknown word gives 0, which changes nothing when or-ed into the mask, so a capability this
// code does not know is ignored and the device stays.
unsigned CapabilityBit(std::string_view word) {
  switch (word.size()) {
    case 3:
      return word == "fan" ? kFan : 0U;
    case 4:
      return word == "mode" ? kMode : word == "stop" ? kStop : 0U;
    case 5:
      return word == "power" ? kPower : 0U;
    case 10:
      return word == "brightness" ? kBrightness : 0U;
    case 11:
      return word == "temperature" ? kTemperature : 0U;
    default:
      return 0;
  }
}

// Order and repeats do not matter: "power", "brightness", "power" gives 1 | 2 | 1 = 3.
unsigned CapabilitiesOf(const CatalogDevice& device) {
  unsigned bits = 0;
  for (const std::string& word : device.Capabilities) bits |= CapabilityBit(word);
  return bits;
}

// The DuerOS actions of one device; AliGenie only asks whether there are any.
WordList ActionsOf(Kind kind, unsigned caps) {
  // The order of the Add calls is the order in the JSON. WordList drops words past its ninth slot
  // silently, and a full air conditioner fills it: 2 power, 3 temperature, 3 fan and 1 mode. One
  // more action there needs a larger array.
  WordList names;
  if ((caps & kPower) != 0) {
    names.Add("turnOn");
    // A scene can be started but not switched off, so its list is at most "turnOn".
    if (kind != Kind::kScene) names.Add("turnOff");
  }
  if (kind == Kind::kLight && (caps & kBrightness) != 0) {
    for (std::string_view name : {"setBrightnessPercentage", "incrementBrightnessPercentage",
                                  "decrementBrightnessPercentage"}) {
      names.Add(name);
    }
  }
  // These capabilities count without power: an air conditioner with only "mode" gets "setMode" and
  // is still listed.
  if (kind == Kind::kAir) {
    if ((caps & kTemperature) != 0) {
      for (std::string_view name :
           {"setTemperature", "incrementTemperature", "decrementTemperature"}) {
        names.Add(name);
      }
    }
    if ((caps & kFan) != 0) {
      for (std::string_view name : {"setFanSpeed", "incrementFanSpeed", "decrementFanSpeed"}) {
        names.Add(name);
      }
    }
    if ((caps & kMode) != 0) names.Add("setMode");
  }
  if ((kind == Kind::kCurtain || kind == Kind::kSheer) && (caps & kStop) != 0) {
    names.Add("pause");
  }
  return names;
}

// The DuerOS appliance type of a kind; empty for kinds DuerOS is not offered.
std::string_view DuerType(Kind kind) {
  // With no default case, a compiler that warns about unhandled enumerators points here when a
  // kind is added.
  switch (kind) {
    case Kind::kLight:
      return "LIGHT";
    case Kind::kCurtain:
      return "CURTAIN";
    case Kind::kSheer:
      return "CURT_SIMP";
    case Kind::kSwitch:
    case Kind::kService:
      return "SWITCH";
    case Kind::kDoor:
      return "DOOR_LOCK";
    case Kind::kAir:
      return "AIR_CONDITION";
    case Kind::kScene:
      return "SCENE_TRIGGER";
    case Kind::kOther:
      break;
  }
  return {};
}

// The AliGenie device type of a device; empty for kinds AliGenie is not offered (scenes
// are listed apart).
std::string_view AliType(const CatalogDevice& device, Kind kind, unsigned caps) {
  switch (kind) {
    case Kind::kLight:
      // The first light of the oldest room installations dims without saying so.
      return (caps & kBrightness) != 0 || device.ID == "000000001" ? "DimmingLight" : "Light";
    case Kind::kCurtain:
      return "Curtain";
    case Kind::kSheer:
      return "LaceCurtain";
    case Kind::kAir:
      return "Aircondition";
    case Kind::kDoor:
      return "Door";
    case Kind::kService:
      return "ExhaustFan";
    case Kind::kSwitch:
      return "Light";
    // aliCatalog handles scenes before it asks for a type, so of these two only kOther arrives
    // from there.
    case Kind::kScene:
    case Kind::kOther:
      break;
  }
  return {};
}

// TCL entry types, as small codes so a whole request's worth is cheap to keep.
enum class TCLType : unsigned char {
  kAirSwitch,
  kAirTemp,
  kAirMode,
  kAirWind,
  kLight,
  kCurtain,
  kService,
  kScene
};
// Indexed by the numeric value of TCLType, so both lists must keep the same order: kLight is 4 and
// element 4 is "light".
constexpr std::array<std::string_view, 8> kTCLTypeNames = {
    "air#switch", "air#temp", "air#mode", "air#wind", "light", "curtain", "service", "scene"};

// The TCL entry types of one device, in the platform's order.
class TCLTypes {
 public:
  TCLTypes(const CatalogDevice& device, bool status) {
    const unsigned caps = CapabilitiesOf(device);
    const bool power = (caps & kPower) != 0;
    switch (KindOf(device.Kind)) {
      case Kind::kAir:
        // A status query reports power only, which the air conditioner entries do not carry.
        if (status) break;
        if (power) Add(TCLType::kAirSwitch);
        if ((caps & kTemperature) != 0) Add(TCLType::kAirTemp);
        if ((caps & kMode) != 0) Add(TCLType::kAirMode);
        if ((caps & kFan) != 0) Add(TCLType::kAirWind);
        break;
      case Kind::kLight:
        if (power) Add(TCLType::kLight);
        break;
      case Kind::kCurtain:
      case Kind::kSheer:
        if (power) Add(TCLType::kCurtain);
        break;
      case Kind::kService:
        if (power) Add(TCLType::kService);
        break;
      case Kind::kScene:
        // In a status query a scene gets no entry, so tclCatalog never demands a power state from
        // it.
        if (!status && power) Add(TCLType::kScene);
        break;
      // Doors, switches and unknown kinds keep size 0, and tclCatalog then passes over them.
      default:
        break;
    }
  }

  std::size_t size() const { return size_; }
  // The index must be below size(). Unused slots are zero, which reads as "air#switch" and not as
  // an error.
  std::string_view operator[](std::size_t i) const {
    return kTCLTypeNames[static_cast<std::size_t>(codes_[i])];
  }

 private:
  // There is no bounds check: the air conditioner branch adds at most four codes and the other
  // branches at most one, which codes_ just holds.
  void Add(TCLType type) { codes_[size_++] = type; }

  std::array<TCLType, 4> codes_{};
  unsigned char size_ = 0;
};

}  // namespace

void JsonEncode(jsonx::Encoder& e, const WordList& list) {
  std::string& out = e.out();
  out.push_back('[');
  for (std::size_t i = 0; i < list.size_; ++i) {
    if (i > 0) out.push_back(',');
    jsonx::AppendQuoted(out, list.words_[i]);
  }
  out.push_back(']');
}

void JsonEncode(jsonx::Encoder& e, const NicknameList& nicknames) {
  // The name only stands in for missing aliases and is not added to them: "Lamp" without aliases
  // gives ["Lamp"], with the alias "Desk" it gives ["Desk"].
  if (nicknames.Aliases != nullptr && !nicknames.Aliases->empty()) {
    e.Encode(*nicknames.Aliases);
    return;
  }
  std::string& out = e.out();
  out.push_back('[');
  jsonx::AppendQuoted(out, nicknames.Name);
  out.push_back(']');
}

void JsonEncode(jsonx::Encoder& e, const TextList& list) {
  // A named static list makes both arms of the conditional the same kind of lvalue, so the
  // snapshot's list is encoded by reference and not copied.
  static const std::vector<std::string> kNone;
  e.Encode(list.Texts != nullptr ? *list.Texts : kNone);
}

void JsonEncode(jsonx::Encoder& e, const SceneCorpus& corpus) {
  std::string& out = e.out();
  out.push_back('[');
  // Kept as an offset because appending can move the buffer.
  const std::size_t name_at = out.size();
  jsonx::AppendQuoted(out, corpus.Name);
  // "打开" needs no escape and ends a whole character, so the prefixed name is written as the
  // name's own escaped text behind it. Room is made first: the copy reads from `out` itself.
  constexpr std::string_view kOpen = ",\"打开";
  const std::size_t quoted = out.size() - name_at;
  out.reserve(out.size() + kOpen.size() + quoted);
  out.append(kOpen);
  // Skips the opening quote, which kOpen already supplied, and keeps the closing one. For the name
  // Cinema, quoted is 8, so the 7 bytes Cinema" are copied and the second word becomes "打开Cinema".
  out.append(out.data() + name_at + 1, quoted - 1);
  if (corpus.Aliases != nullptr) {
    for (const std::string& alias : *corpus.Aliases) {
      out.push_back(',');
      jsonx::AppendQuoted(out, alias);
    }
  }
  out.push_back(']');
}

// The views point at string literals, so the result outlives the device. A filled list does not
// prove that a platform lists the device: an unknown kind with "power" gets "turnOn" and "turnOff"
// here.
std::vector<std::string_view> actions(const CatalogDevice& device) {
  return ActionsOf(KindOf(device.Kind), CapabilitiesOf(device)).vector();
}

DuerDiscovery duerCatalog(const CatalogSnapshot& snapshot) {
  DuerDiscovery out;
  out.Appliances.reserve(snapshot.Devices.size());
  // Groups in order of first appearance; the index finds a group again.
  std::unordered_map<std::string_view, std::size_t> group_index;
  for (const CatalogDevice& device : snapshot.Devices) {
    const Kind kind = KindOf(device.Kind);
    const std::string_view type = DuerType(kind);
    if (type.empty()) continue;
    const WordList device_actions = ActionsOf(kind, CapabilitiesOf(device));
    if (device_actions.empty()) continue;
    DuerAppliance& a = out.Appliances.emplace_back();
    a.Actions = device_actions;
    a.Details.Type = type;
    a.ApplianceID = device.ID;
    a.ApplianceTypes = {type};
    a.FriendlyDescription = device.Description;
    a.FriendlyName = device.Name;
    a.IsReachable = device.Reachable;
    a.ManufacturerName = "Larkmoor";
    a.ModelName = device.Model;
    // Holds a pointer to the device's alias list, which is read only at encoding time.
    a.Nicknames = {.Name = device.Name, .Aliases = &device.Aliases};
    a.Reachable = device.Reachable;
    a.Version = "V1";

    // The appliance is already in the list at this point, so a device without a group is still
    // reported. Group handling therefore has to stay last in the loop.
    if (device.Group.empty()) continue;
    // The size before insertion is the index the new group is about to get: devices in "Hall",
    // "Bath", "Hall" resolve to 0, 1, 0. An index stays valid when Groups grows, where a reference
    // would not. Skipped devices never get this far, so no group is empty.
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
  // This reference holds only while nothing else is added to Groups. The group is present even
  // when no device qualifies.
  AliGroup& room = out.Groups.emplace_back();
  room.GroupID = "room";
  room.GroupName = "房间";
  room.Devices.reserve(snapshot.Devices.size());
  for (const CatalogDevice& device : snapshot.Devices) {
    const Kind kind = KindOf(device.Kind);
    const unsigned caps = CapabilitiesOf(device);
    if (ActionsOf(kind, caps).empty()) continue;
    // Has to come before the type check, since AliType is empty for scenes and would drop them.
    if (kind == Kind::kScene) {
      AliScene& s = out.SceneModes.emplace_back();
      s.CorpusList = {.Name = device.Name, .Aliases = &device.Aliases};
      s.Name = device.Name;
      s.SceneID = device.ID;
      continue;
    }
    const std::string_view type = AliType(device, kind, caps);
    if (type.empty()) continue;
    room.Devices.push_back({.AliasList = {.Texts = &device.Aliases},
                            .DeviceName = device.Name,
                            .Name = type,
                            .Number = device.ID});
  }
  return out;
}

core::Result<std::vector<protocol::TCLDevice>> tclCatalog(
    const std::vector<protocol::TCLDevice>& requested, bool status,
    const CatalogSnapshot& snapshot) {
  // The devices to report with their entry types, derived and checked before anything is
  // built, so the list is allocated once and a failing status query builds nothing.
  struct Reported {
    const CatalogDevice* device;
    TCLTypes types;
  };
  std::vector<Reported> reported;
  auto choose = [&](const CatalogDevice& device) {
    TCLTypes types(device, status);
    // A requested device that exists but has no entry types, such as an air conditioner in a
    // status query, is left out without an error.
    if (types.size() != 0) reported.push_back({&device, types});
  };
  if (status && !requested.empty()) {
    std::unordered_map<std::string_view, const CatalogDevice*> by_id;
    by_id.reserve(snapshot.Devices.size());
    // If two devices share an id, try_emplace keeps the first.
    for (const CatalogDevice& device : snapshot.Devices) by_id.try_emplace(device.ID, &device);
    reported.reserve(requested.size());
    // The answer follows the order of the request, and an id named twice is reported twice.
    for (const protocol::TCLDevice& entry : requested) {
      auto it = by_id.find(entry.ID);
      if (it == by_id.end()) return ErrUnsupportedControl;
      choose(*it->second);
    }
  } else {
    reported.reserve(snapshot.Devices.size());
    for (const CatalogDevice& device : snapshot.Devices) choose(device);
  }

  std::size_t count = 0;
  for (const Reported& r : reported) {
    if (status) {
      const auto& power = r.device->Power;
      // Tests whether a value is present, not what it is, so a device known to be off passes. The
      // presence of power is tested first because the other conditions dereference it.
      if (!power || power->Status != "known" || !power->Value) return ErrFreshStateRequired;
    }
    // Counts entries, not devices: an air conditioner with all four capabilities adds 4 to a
    // listing.
    count += r.types.size();
  }

  std::vector<protocol::TCLDevice> out;
  out.reserve(count);
  // The loop above has established that Power and its Value are present for a status query, so the
  // dereference below depends on that check running first.
  for (const auto& [device, types] : reported) {
    // A listing leaves every value empty.
    const std::string_view value = !status ? "" : *device->Power->Value ? "on" : "off";
    for (std::size_t k = 0; k < types.size(); ++k) {
      protocol::TCLDevice& entry = out.emplace_back();
      entry.ID = device->ID;
      entry.Type = types[k];
      entry.Name = device->Name;
      if (!value.empty()) entry.Value = value;
    }
  }
  return out;
}

}  // namespace kavel::modules::voice::mqtt
