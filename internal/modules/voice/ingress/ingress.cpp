#include "internal/modules/voice/ingress/ingress.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/modules/voice/ingress/routes.h"
#include "internal/platform/httpjson/httpjson.h"

namespace kavel::modules::voice::ingress {

namespace web = platform::web;
namespace httpjson = platform::httpjson;

namespace {

// Refusals keep the bare JSON content type voice platforms have always been sent.
constexpr httpjson::Framing kFraming{.content_type = "application/json", .trailing_newline = true};

void fail(web::ResponseWriter& w, int status, std::string_view code) {
  httpjson::WriteErrorBody(w, status, code, kFraming);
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
void FailResolve(web::ResponseWriter& w, const core::Error& err) {
  static const httpjson::ErrorTable kAnswers(
      {
          {ErrOnlyMQTT, {422, "MQTT_ONLY"}},
          {ErrRouteAccessDenied, {403, "ROUTE_ACCESS_DENIED"}},
          {ErrRouteNotFound, {404, "ROUTE_NOT_FOUND"}},
      },
      {503, "ROUTE_SOURCE_NOT_READY"});
  kAnswers.Write(w, err, kFraming);
}

std::optional<web::Header> CopyHeader(const web::Header& header) {
  if (header.empty()) return std::nullopt;
  return header;
}

// Capture, resolution and hand-off for one recognised route.
void handle(const Resolver& resolver, const MQTTHandler* mqtt, web::ResponseWriter& w,
            web::Request& r, const legacyRoute& route) {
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
  req.Body = *body;

  core::Result<Decision> decision = resolver.Resolve(ctx, req);
  if (!decision) return FailResolve(w, decision.error());
  // A success that arrives after the budget ran out may rest on a cut-short exchange.
  if (ctx.Done()) return fail(w, 504, "ROUTE_TIMEOUT");
  if (decision->Protocol != "mqtt" && decision->Protocol != "udp") {
    return fail(w, 409, "PROTOCOL_UNRESOLVED");
  }
  if (!route.mqtt) return fail(w, 501, "MQTT_ROUTE_NOT_IMPLEMENTED");
  if (decision->HotelID.empty() || decision->DeviceID.empty()) {
    return fail(w, 409, "ROUTE_AMBIGUOUS");
  }
  if (mqtt == nullptr) return fail(w, 503, "MQTT_HANDLER_NOT_READY");

  // The device handler picks its dialect from the last path segment, so it gets the
  // canonical path whatever spelling or alias the caller used.
  web::Request forward = r.WithContext(ctx);
  forward.path = "/iot/" + std::string(route.action);
  forward.target =
      forward.raw_query.empty() ? forward.path : forward.path + "?" + forward.raw_query;
  forward.SetBody(std::move(*body));
  mqtt->ServeMQTT(w, forward, *decision);
}

void Dispatch(const Resolver* resolver, const MQTTHandler* mqtt, web::ResponseWriter& w,
              web::Request& r) {
  const std::optional<legacyRoute> route = lookupRoute(r.path);
  if (!route) return web::NotFound(w, r);
  if (!route->method.empty() && r.method != route->method) {
    w.Header().Set("Allow", route->method);
    return fail(w, 405, "METHOD_NOT_ALLOWED");
  }
  // Voice is switched off: refuse before a single body byte is read.
  if (resolver == nullptr) return fail(w, 503, "ROUTE_SOURCE_NOT_READY");
  handle(*resolver, mqtt, w, r, *route);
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
