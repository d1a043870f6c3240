/*
 * Builds the controller table at compile time and hands it out as a read-only span over static
 * storage, so the view stays valid for the whole run.
 */
#include "internal/compatibility/compatibility.h"

#include <array>

namespace kavel::compatibility {

namespace {

// Keeps only a view of the name, so pass a literal; Api("Cache") gives {"Cache", "api",
// kStatusInventory}.
constexpr Surface Api(std::string_view controller) {
  return Surface{controller, "api", kStatusInventory};
}

// Row order is the order callers get. "Base" is spelled out because its owner differs from the one
// Api fills in.
constexpr std::array kInventory = {
    Api("AirAPI"),
    Api("AirConditionControl"),
    Api("AirConditionStatus"),
    Api("AlarmSetting"),
    Api("Api"),
    Api("App"),
    Surface{"Base", "api-shared", kStatusInventory},
    Api("Cache"),
    Api("CoulometricStatistics"),
    Api("FaultRecords"),
    Api("FaultType"),
    Api("Group"),
    Api("Home"),
    Api("HostAir"),
    Api("Host"),
    Api("HostModal"),
    Api("HostModalRecord"),
    Api("HostRoomCard"),
    Api("HostUpdate"),
    Api("HostWordsReport"),
    Api("IoT"),
    Api("LightControl"),
    Api("MachineRegisterLog"),
    Api("ManualVisit"),
    Api("MobileApp"),
    Api("Model"),
    Api("Oauth2"),
    Api("Overview"),
    Api("RoomCard"),
    Api("RoomControl"),
    Api("RoomModal"),
    Api("RoomService"),
    Api("RoomStatus"),
    Api("RoomTypeAir"),
    Api("RoomTypeChannels"),
    Api("RoomType"),
    Api("RoomTypeScene"),
    Api("SearchHost"),
    Api("Swaiot"),
    Api("SysAuthority"),
    Api("SysHotel"),
    Api("SysRole"),
    Api("SysRoleGroup"),
    Api("SysSetting"),
    Api("SysSystemLogs"),
    Api("SysUser"),
    Api("SysUserGroup"),
    Api("TFTP"),
    Api("WeiXin"),
    Api("WX"),
};

// Adding or dropping a row stops the build until this count, and the 50 in the test, are changed.
static_assert(kInventory.size() == 50);

}  // namespace

std::span<const Surface> Inventory() { return kInventory; }

}  // namespace kavel::compatibility
