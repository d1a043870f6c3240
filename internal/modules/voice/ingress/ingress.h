#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/modules/voice/protocol/inbound.h"
#include "internal/platform/module.h"
#include "internal/platform/web/header.h"
#include "internal/platform/web/request.h"
#include "internal/platform/web/response.h"

namespace kavel::modules::voice::ingress {

// What a resolver and its authenticators tell the ingress went wrong. Compared with core::Is,
// so they may arrive wrapped.
inline const core::Error ErrRouteSourceNotReady = core::Error::New("route source not ready");
inline const core::Error ErrRouteAccessDenied = core::Error::New("route access denied");
inline const core::Error ErrRouteNotFound = core::Error::New("route not found");
inline const core::Error ErrOnlyMQTT = core::Error::New("only MQTT devices are supported");

// The largest body the ingress captures; one byte more is refused.
inline constexpr std::size_t kMaxBodyBytes = 65536;
// The budget of resolution and device dialogue together.
inline constexpr std::chrono::seconds kRequestTimeout{8};

// An inbound legacy request as the resolver sees it. Every field is the resolver's own copy,
// so it may keep them past the call.
struct Request {
  // The matched route's action as the table spells it ("XiaoDu"), whatever the path's case.
  std::string Action;
  std::string Method;
  // The decoded path as received: before trailing-slash removal, lower-casing or aliasing.
  std::string Path;
  // Absent when the request had no header fields.
  std::optional<platform::web::Header> Header;
  // Without "?", not decoded.
  std::string RawQuery;
  // The captured body, at most kMaxBodyBytes.
  std::string Body;
  // The body parsed once for the route: what the authenticators, the resolver and the device
  // handler read, so none of them parses it again.
  protocol::Inbound Inbound;
};

// The one bound device a request was resolved to.
struct Decision {
  std::string CUID;
  std::string Protocol;  // "mqtt" or "udp" from a sound resolver
  std::string HotelID;
  std::string DeviceID;
};

// Turns a captured request into a Decision. Shared read-only by concurrent requests.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual core::Error Ready(const core::Context& ctx) const = 0;
  // Errors are the sentinels above (possibly wrapped), the context's own, or anything else,
  // which the ingress treats as "not ready".
  virtual core::Result<Decision> Resolve(const core::Context& ctx, const Request& req) const = 0;
};

// Answers a resolved request for a device reached over MQTT or UDP. It writes the whole
// response itself. The request's path is "/iot/<action>", its context the ingress deadline;
// `inbound` is the body as the ingress parsed it.
class MQTTHandler {
 public:
  virtual ~MQTTHandler() = default;
  virtual void ServeMQTT(platform::web::ResponseWriter& w, platform::web::Request& r,
                         const protocol::Inbound& inbound, const Decision& decision) const = 0;
};

// The "voice-ingress" module: it claims the catch-all route "/" for every method. Either
// argument may be null; without a resolver every recognised route is refused as not ready
// (voice switched off).
std::shared_ptr<platform::Module> New(std::shared_ptr<const Resolver> resolver,
                                      std::shared_ptr<const MQTTHandler> mqtt);

}  // namespace kavel::modules::voice::ingress
