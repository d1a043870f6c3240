#include "internal/modules/voice/ingress/ingress.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/modules/voice/ingress/routes.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::modules::voice::ingress {

namespace web = platform::web;
namespace httpjson = platform::httpjson;

namespace {

// Refusals keep the bare JSON content type voice platforms have always been sent.
constexpr httpjson::Framing kFraming{.content_type = "application/json", .trailing_newline = true};

// Answers with the code and hands it back for counting.
std::string_view fail(web::ResponseWriter& w, int status, std::string_view code) {
  httpjson::WriteErrorBody(w, status, code, kFraming);
  return code;
}

// Ends the deadline context on every way out of handle, so nothing it started outlives it.
class CancelOnExit {
 public:
  explicit CancelOnExit(core::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  core::CancelFunc cancel_;
};

// What a resolver's error means to the caller; internal texts never leave here.
std::string_view FailResolve(web::ResponseWriter& w, const core::Error& err) {
  static const httpjson::ErrorTable kAnswers(
      {
          {ErrOnlyMQTT, {422, "MQTT_ONLY"}},
          {ErrRouteAccessDenied, {403, "ROUTE_ACCESS_DENIED"}},
          {ErrRouteNotFound, {404, "ROUTE_NOT_FOUND"}},
      },
      {503, "ROUTE_SOURCE_NOT_READY"});
  const httpjson::ErrorAnswer& answer = kAnswers.Lookup(err);
  return fail(w, answer.status, answer.code);
}

std::optional<web::Header> CopyHeader(const web::Header& header) {
  if (header.empty()) return std::nullopt;
  return header;
}

// The platform a call belongs to, as the metrics tell them apart: X2BOS directives arrive on
// the DuerOS route but are TCL's.
platform::metrics::IngressPlatform PlatformOf(const legacyRoute& route,
                                              const protocol::Inbound& inbound) {
  using platform::metrics::IngressPlatform;
  if (const auto* duer = std::get_if<protocol::DuerInbound>(&inbound)) {
    return duer->Namespace && duer->Namespace->starts_with("X2BOS.") ? IngressPlatform::kTCL
                                                                     : IngressPlatform::kDuerOS;
  }
  if (route.action == "XiaoDu") return IngressPlatform::kDuerOS;
  if (route.action == "aligenie") return IngressPlatform::kAliGenie;
  if (route.action.ends_with("ForTCL") || route.action.ends_with("ForTV")) {
    return IngressPlatform::kTCL;
  }
  return IngressPlatform::kLegacy;
}

// The platform as the access line names it; empty for routes of no voice platform.
std::string_view PlatformNote(platform::metrics::IngressPlatform p) {
  using platform::metrics::IngressPlatform;
  switch (p) {
    case IngressPlatform::kDuerOS:
      return "dueros";
    case IngressPlatform::kAliGenie:
      return "aligenie";
    case IngressPlatform::kTCL:
      return "tcl";
    default:
      return {};
  }
}

// Capture, resolution and hand-off for one recognised route. Returns the refusal's code, or
// "HANDLED" once the device handler has answered.
std::string_view handle(const Resolver& resolver, const MQTTHandler* mqtt, web::ResponseWriter& w,
                        web::Request& r, const legacyRoute& route,
                        platform::metrics::IngressPlatform* counted_as) {
  r.SetBodyLimit(kMaxBodyBytes);
  core::Result<std::string> body = r.ReadBody();
  if (!body) return fail(w, 413, "REQUEST_TOO_LARGE");

  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kRequestTimeout);
  CancelOnExit release(std::move(cancel));

  Request req;
  req.Action = std::string(route.action);
  req.Method = r.method;
  req.Path = r.path;
  req.Header = CopyHeader(r.header);
  req.RawQuery = r.raw_query;
  req.Inbound = protocol::ParseInbound(route.action, *body);
  req.Body = std::move(*body);
  *counted_as = PlatformOf(route, req.Inbound);
  if (const std::string_view name = PlatformNote(*counted_as); !name.empty()) {
    core::Note(ctx, "platform", name);
  }

  core::Result<Decision> decision = resolver.Resolve(ctx, req);
  if (!decision) return FailResolve(w, decision.error());
  // A success that arrives after the budget ran out may rest on a cut-short exchange.
  auto refuse = [&](int status, std::string_view code, std::string_view reason) {
    core::Note(ctx, "reason", reason);
    return fail(w, status, code);
  };
  if (ctx.Done()) return refuse(504, "ROUTE_TIMEOUT", "resolution out of time");
  if (decision->Protocol != "mqtt" && decision->Protocol != "udp") {
    return refuse(409, "PROTOCOL_UNRESOLVED", "protocol unresolved");
  }
  if (!route.mqtt) return refuse(501, "MQTT_ROUTE_NOT_IMPLEMENTED", "route not served");
  if (decision->HotelID.empty() || decision->DeviceID.empty()) {
    return refuse(409, "ROUTE_AMBIGUOUS", "decision incomplete");
  }
  if (mqtt == nullptr) return refuse(503, "MQTT_HANDLER_NOT_READY", "device handler missing");

  // The device handler picks its dialect from the last path segment, so it gets the
  // canonical path whatever spelling or alias the caller used.
  web::Request forward = r.WithContext(ctx);
  forward.path = "/iot/" + std::string(route.action);
  forward.target =
      forward.raw_query.empty() ? forward.path : forward.path + "?" + forward.raw_query;
  forward.SetBody(std::move(req.Body));
  mqtt->ServeMQTT(w, forward, req.Inbound, *decision);
  return "HANDLED";
}

std::string_view DispatchRoute(const Resolver* resolver, const MQTTHandler* mqtt,
                               web::ResponseWriter& w, web::Request& r, const legacyRoute& route,
                               platform::metrics::IngressPlatform* counted_as) {
  if (!route.method.empty() && r.method != route.method) {
    if (core::RequestNotes* notes = r.Context().Notes()) notes->SetRoute("(method not allowed)");
    w.Header().Set("Allow", route.method);
    return fail(w, 405, "METHOD_NOT_ALLOWED");
  }
  // Voice is switched off: refuse before a single body byte is read.
  if (resolver == nullptr) return fail(w, 503, "ROUTE_SOURCE_NOT_READY");
  return handle(*resolver, mqtt, w, r, route, counted_as);
}

void Dispatch(const Resolver* resolver, const MQTTHandler* mqtt, web::ResponseWriter& w,
              web::Request& r) {
  const std::optional<legacyRoute> route = lookupRoute(r.path);
  if (!route) {
    // The catch-all served nothing: the access line says so rather than naming the catch-all.
    if (core::RequestNotes* notes = r.Context().Notes()) notes->SetRoute("(not found)");
    platform::metrics::CountIngress(platform::metrics::IngressPlatform::kUnknown, "NOT_FOUND");
    return web::NotFound(w, r);
  }
  platform::metrics::IngressPlatform counted_as = PlatformOf(*route, std::monostate());
  const std::string_view code = DispatchRoute(resolver, mqtt, w, r, *route, &counted_as);
  platform::metrics::CountIngress(counted_as, code);
}

class Module final : public platform::Module {
 public:
  Module(std::shared_ptr<const Resolver> resolver, std::shared_ptr<const MQTTHandler> mqtt)
      : resolver_(std::move(resolver)), mqtt_(std::move(mqtt)) {}

  std::string Name() const override { return "voice-ingress"; }

  core::Error Ready(const core::Context& ctx) const override {
    if (!resolver_) return ErrRouteSourceNotReady;
    return resolver_->Ready(ctx);
  }

  core::Error Register(web::Router& router) const override {
    // The handler holds its own references, so the router may outlive this object.
    return router.Handle(
        "/", [resolver = resolver_, mqtt = mqtt_](web::ResponseWriter& w, web::Request& r) {
          Dispatch(resolver.get(), mqtt.get(), w, r);
        });
  }

 private:
  std::shared_ptr<const Resolver> resolver_;
  std::shared_ptr<const MQTTHandler> mqtt_;
};

}  // namespace

std::shared_ptr<platform::Module> New(std::shared_ptr<const Resolver> resolver,
                                      std::shared_ptr<const MQTTHandler> mqtt) {
  return std::make_shared<Module>(std::move(resolver), std::move(mqtt));
}

}  // namespace kavel::modules::voice::ingress
