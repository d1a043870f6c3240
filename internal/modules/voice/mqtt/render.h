#pragma once

// Turns a room catalog into each platform's own device vocabulary. Pure functions of the
// snapshot: no clock, no backend, no configuration.
//
// The platforms read these objects as maps, so every record below lists its members in
// ascending byte order of their names, which is how the JSON writer orders map members.
// Text members are views into the snapshot, which must outlive the rendered value; render,
// write, then let both go.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/result.h"
#include "internal/modules/voice/mqtt/dialogue.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/platform/jsonx/encode.h"
#include "internal/platform/jsonx/fields.h"
#include "internal/platform/jsonx/value.h"

namespace kavel::modules::voice::mqtt {

// The DuerOS action names of one device, in the platform's order; empty means the device is
// offered to neither DuerOS, X2BOS nor AliGenie.
std::vector<std::string_view> actions(const CatalogDevice& device);

// Words of ours written as a JSON list, held in place rather than in a vector of their own:
// the DuerOS actions of one device (an air conditioner with every capability has the most,
// nine) or its one type.
class WordList {
 public:
  WordList() = default;
  WordList(std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) Add(word);
  }

  void Add(std::string_view word) {
    if (size_ < words_.size()) words_[size_++] = word;
  }
  bool empty() const { return size_ == 0; }
  std::vector<std::string_view> vector() const { return {words_.data(), words_.data() + size_}; }

  friend void JsonEncode(platform::jsonx::Encoder& e, const WordList& list);

 private:
  std::array<std::string_view, 9> words_{};
  std::size_t size_ = 0;
};

// A device's nicknames as DuerOS reads them: its aliases, or its name when it has none.
struct NicknameList {
  std::string_view Name;
  const std::vector<std::string>* Aliases = nullptr;
};
void JsonEncode(platform::jsonx::Encoder& e, const NicknameList& nicknames);

struct DuerApplianceDetails {
  std::string_view Type;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::jsonx::Field("TYPE", &DuerApplianceDetails::Type));
  }
};

struct DuerAppliance {
  WordList Actions;
  DuerApplianceDetails Details;
  std::string_view ApplianceID;
  WordList ApplianceTypes;
  std::string_view FriendlyDescription;
  std::string_view FriendlyName;
  // The published discovery reference requires "isReachable"; older readers look for
  // "reachable". Both carry the same value.
  bool IsReachable = false;
  std::string_view ManufacturerName;
  std::string_view ModelName;
  NicknameList Nicknames;
  bool Reachable = false;
  std::string_view Version;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = DuerAppliance;
    return std::make_tuple(
        jsonx::Field("actions", &T::Actions),
        jsonx::Field("additionalApplianceDetails", &T::Details),
        jsonx::Field("applianceId", &T::ApplianceID),
        jsonx::Field("applianceTypes", &T::ApplianceTypes),
        jsonx::Field("friendlyDescription", &T::FriendlyDescription),
        jsonx::Field("friendlyName", &T::FriendlyName),
        jsonx::Field("isReachable", &T::IsReachable),
        jsonx::Field("manufacturerName", &T::ManufacturerName),
        jsonx::Field("modelName", &T::ModelName), jsonx::Field("nicknames", &T::Nicknames),
        jsonx::Field("reachable", &T::Reachable), jsonx::Field("version", &T::Version));
  }
};

struct DuerGroup {
  platform::jsonx::Object Details;  // always empty
  std::vector<std::string_view> ApplianceIDs;
  std::string_view GroupName;
  std::string_view GroupNotes;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = DuerGroup;
    return std::make_tuple(jsonx::Field("additionalGroupDetails", &T::Details),
                           jsonx::Field("applianceIds", &T::ApplianceIDs),
                           jsonx::Field("groupName", &T::GroupName),
                           jsonx::Field("groupNotes", &T::GroupNotes));
  }
};

// The DuerOS (and X2BOS) discovery payload.
struct DuerDiscovery {
  std::vector<DuerAppliance> Appliances;
  std::vector<DuerGroup> Groups;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("discoveredAppliances", &DuerDiscovery::Appliances),
                           jsonx::Field("discoveredGroups", &DuerDiscovery::Groups));
  }
};

DuerDiscovery duerCatalog(const CatalogSnapshot& snapshot);

// Texts of the snapshot written as a JSON list where they stand, without copying the list.
struct TextList {
  const std::vector<std::string>* Texts = nullptr;  // null writes []
};
void JsonEncode(platform::jsonx::Encoder& e, const TextList& list);

// The words that start a scene: its name, "打开" followed by its name, then its aliases.
struct SceneCorpus {
  std::string_view Name;
  const std::vector<std::string>* Aliases = nullptr;
};
void JsonEncode(platform::jsonx::Encoder& e, const SceneCorpus& corpus);

struct AliDevice {
  TextList AliasList;
  std::string_view DeviceName;
  std::string_view Name;  // the AliGenie device type
  std::string_view Number;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = AliDevice;
    return std::make_tuple(jsonx::Field("aliasList", &T::AliasList),
                           jsonx::Field("deviceName", &T::DeviceName),
                           jsonx::Field("name", &T::Name), jsonx::Field("number", &T::Number));
  }
};

struct AliScene {
  SceneCorpus CorpusList;
  std::string_view Description;
  std::string_view Icon;
  std::string_view Name;
  std::string_view SceneID;
  int IsDisplayScreen = 1;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = AliScene;
    return std::make_tuple(
        jsonx::Field("CorpusList", &T::CorpusList), jsonx::Field("Description", &T::Description),
        jsonx::Field("Icon", &T::Icon), jsonx::Field("Name", &T::Name),
        jsonx::Field("SceneId", &T::SceneID), jsonx::Field("isDisplayScreen", &T::IsDisplayScreen));
  }
};

struct AliGroup {
  std::vector<AliDevice> Devices;
  std::string_view GroupID;
  std::string_view GroupName;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = AliGroup;
    return std::make_tuple(jsonx::Field("devices", &T::Devices),
                           jsonx::Field("groupId", &T::GroupID),
                           jsonx::Field("groupName", &T::GroupName));
  }
};

// The AliGenie discovery result.
struct AliDiscovery {
  bool EnableInfraredDeviceImport = false;
  bool EnableMeshDeviceImport = false;
  std::vector<AliGroup> Groups;  // the one room group
  std::vector<AliScene> SceneModes;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    using T = AliDiscovery;
    return std::make_tuple(
        jsonx::Field("enableInfraredDeviceImport", &T::EnableInfraredDeviceImport),
        jsonx::Field("enableMeshDeviceImport", &T::EnableMeshDeviceImport),
        jsonx::Field("groups", &T::Groups), jsonx::Field("sceneModes", &T::SceneModes));
  }
};

AliDiscovery aliCatalog(const CatalogSnapshot& snapshot);

// The TCL device list of a listing, or of a status query when `status` is set (then
// `requested` names the devices, all of them when empty). Fails as a whole: an unknown
// requested id is ErrUnsupportedControl, a device without a known power state in a status
// query ErrFreshStateRequired.
core::Result<std::vector<protocol::TCLDevice>> tclCatalog(
    const std::vector<protocol::TCLDevice>& requested, bool status,
    const CatalogSnapshot& snapshot);

}  // namespace kavel::modules::voice::mqtt
