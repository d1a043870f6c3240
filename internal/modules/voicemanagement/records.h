#pragma once

// The records and interfaces through which voice management asks the provider clients
// about a platform's devices and has rooms created.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/modules/voice/voice.h"
#include "internal/platform/jsonx/fields.h"

namespace kavel::modules::voicemanagement {

// A provider query; which members a provider reads is its own business.
struct Query {
  std::string Project;   // the platform's project id of the hotel
  std::string Room;      // the platform's room number, or empty
  std::string Identity;  // the platform's device identity, or empty
  int Page = 0;          // from 1; 0 where no page applies

  friend bool operator==(const Query&, const Query&) = default;
};

struct Device {
  std::string Identity;        // CUID, serial number or MAC
  std::string Room;            // the platform's room number
  std::string MAC;             // as the platform reports it; omitted when empty
  std::optional<bool> Online;  // null when the platform did not say

  friend bool operator==(const Device&, const Device&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("identity", &Device::Identity),
                           jsonx::Field("room", &Device::Room),
                           jsonx::Field("mac", &Device::MAC, jsonx::kOmitEmpty),
                           jsonx::Field("online", &Device::Online));
  }
};

// One page of a device listing; "devices" is always a list.
struct Page {
  std::vector<Device> Devices;
  bool HasMore = false;

  friend bool operator==(const Page&, const Page&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("devices", &Page::Devices),
                           jsonx::Field("has_more", &Page::HasMore));
  }
};

// One device's status: the members of Device, then what the platform knows beyond them.
// Unknown states are left out rather than written as null.
struct Detail {
  std::string Identity;
  std::string Room;
  std::string MAC;
  std::optional<bool> Online;
  std::string LastOnlineTime;  // as the platform writes it
  std::optional<bool> Muted;
  std::optional<bool> DisplayOn;
  std::optional<bool> WakeUpEnabled;
  std::string Language;  // the assistant language

  friend bool operator==(const Detail&, const Detail&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("identity", &Detail::Identity), jsonx::Field("room", &Detail::Room),
        jsonx::Field("mac", &Detail::MAC, jsonx::kOmitEmpty),
        jsonx::Field("online", &Detail::Online),
        jsonx::Field("last_online_time", &Detail::LastOnlineTime, jsonx::kOmitEmpty),
        jsonx::Field("muted", &Detail::Muted, jsonx::kOmitEmpty),
        jsonx::Field("display_on", &Detail::DisplayOn, jsonx::kOmitEmpty),
        jsonx::Field("wake_up_enabled", &Detail::WakeUpEnabled, jsonx::kOmitEmpty),
        jsonx::Field("language", &Detail::Language, jsonx::kOmitEmpty));
  }
};

// Every provider client lists devices. Management asks at request time, by dynamic_cast,
// whether a provider's Reader is also a DetailReader or a RoomCreator.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual core::Result<voicemanagement::Page> Devices(const core::Context& ctx,
                                                      const Query& query) const = 0;
};

class DetailReader {
 public:
  virtual ~DetailReader() = default;
  virtual core::Result<Detail> DeviceDetail(const core::Context& ctx, const Query& query) const = 0;
};

class RoomCreator {
 public:
  virtual ~RoomCreator() = default;
  // `hotel_id` is the platform's id of the hotel; `rooms` are room numbers.
  virtual core::Result<voice::Result> CreateRooms(const core::Context& ctx,
                                                  std::string_view hotel_id,
                                                  const std::vector<std::string>& rooms) const = 0;
};

}  // namespace kavel::modules::voicemanagement
