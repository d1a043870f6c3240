#include "internal/testsupport/kavelfake/kavelfake.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/fake_form.h"
#include "internal/testsupport/fake_json.h"

namespace kavel::testsupport::kavelfake {

namespace jsonx = platform::jsonx;
using jsonx::Value;

namespace {

constexpr std::string_view kMePath = "/api/external/v1/me";
constexpr std::string_view kResolvePath = "/api/external/v1/voice/bindings/resolve";
constexpr std::string_view kHotelsPrefix = "/api/external/v1/voice/hotels/";

struct Route {
  Endpoint endpoint;
  std::string hotel_id;
  std::string device_id;
};

// Splits ".../hotels/{hotel}/devices/{device}/{leaf}".
std::optional<Route> ParseRoute(std::string_view path) {
  if (path == kMePath) return Route{Endpoint::kMe, {}, {}};
  if (path == kResolvePath) return Route{Endpoint::kResolveBinding, {}, {}};
  if (!path.starts_with(kHotelsPrefix)) return std::nullopt;
  path.remove_prefix(kHotelsPrefix.size());
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.size() != 4 || parts[1] != "devices" || parts[0].empty() || parts[2].empty()) {
    return std::nullopt;
  }
  Route route{Endpoint::kCatalog, std::string(parts[0]), std::string(parts[2])};
  if (parts[3] == "outbound-target") {
    route.endpoint = Endpoint::kOutboundTarget;
  } else if (parts[3] == "catalog") {
    route.endpoint = Endpoint::kCatalog;
  } else if (parts[3] == "controls") {
    route.endpoint = Endpoint::kControls;
  } else {
    return std::nullopt;
  }
  return route;
}

// Names to their values in order; nullopt when the query cannot be decoded.
std::optional<std::map<std::string, std::vector<std::string>>> ParseQuery(std::string_view raw) {
  auto pairs = ParseFormPairs(raw);
  if (!pairs) return std::nullopt;
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [name, value] : *pairs) values[name].push_back(std::move(value));
  return values;
}

Value Strings(const std::vector<std::string>& items) {
  Value out = Value::MakeArray();
  for (const std::string& item : items) out.Push(item);
  return out;
}

std::string Fingerprint(const std::vector<const VoiceBinding*>& bindings) {
  // FNV-1a over the binding set, so any change to it changes the fingerprint.
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
    h ^= 0xFF;
    h *= 1099511628211ULL;
  };
  for (const VoiceBinding* b : bindings) {
    for (const std::string* s : {&b->provider, &b->cuid, &b->hotel_id, &b->room_id, &b->device_id,
                                 &b->deployment_id, &b->comm_type, &b->skill_id}) {
      mix(*s);
    }
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string("fp-") + buf;
}

std::string UnitKey(std::string_view hotel_id, std::string_view device_id) {
  return std::string(hotel_id) + "/" + std::string(device_id);
}

std::string BindingKey(std::string_view provider, std::string_view cuid) {
  return std::string(provider) + "\n" + std::string(cuid);
}

Answer ErrorAnswer(int status, std::string_view code) {
  Value body = Value::MakeObject();
  body.Add("error", std::string(code));
  return JSONAnswer(status, body);
}

}  // namespace

// The model's answer to one call: a "data" object to wrap, or a refusal.
struct Backend::Reply {
  int status = 200;
  std::string error_code;  // for a refusal
  Value data;
};

core::Result<std::unique_ptr<Backend>> Backend::Start(Options options) {
  auto server = FakeServer::Start({.tls = options.tls});
  if (!server) return server.error();
  std::unique_ptr<Backend> backend(new Backend(std::move(options), std::move(*server)));
  Backend* self = backend.get();
  backend->server_.OnDefault(
      [self](const RecordedRequest& request) { return self->Serve(request); });
  return backend;
}

Backend::Backend(Options options, FakeServer server)
    : options_(std::move(options)), server_(std::move(server)) {}

Backend::~Backend() = default;

void Backend::AddUnit(ControlUnit unit) {
  std::lock_guard lock(mu_);
  std::string key = UnitKey(unit.hotel_id, unit.device_id);
  units_.insert_or_assign(std::move(key), std::move(unit));
}

void Backend::AddBinding(VoiceBinding binding) {
  std::lock_guard lock(mu_);
  std::string key = BindingKey(binding.provider, binding.cuid);
  bindings_.insert_or_assign(std::move(key), std::move(binding));
}

void Backend::RemoveBinding(std::string_view provider, std::string_view cuid) {
  std::lock_guard lock(mu_);
  bindings_.erase(BindingKey(provider, cuid));
}

void Backend::SetControlResponder(ControlResponder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

std::vector<ControlCall> Backend::Controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}

void Backend::SetFault(Endpoint endpoint, Fault fault) {
  std::lock_guard lock(mu_);
  faults_.insert_or_assign(endpoint, std::move(fault));
}

void Backend::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<RecordedRequest> Backend::Requests(Endpoint endpoint) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : server_.Requests()) {
    if (EndpointOf(r) == endpoint) out.push_back(std::move(r));
  }
  return out;
}

std::optional<Endpoint> Backend::EndpointOf(const RecordedRequest& request) {
  auto route = ParseRoute(request.path);
  if (!route) return std::nullopt;
  return route->endpoint;
}

Answer Backend::Serve(const RecordedRequest& request) {
  const auto route = ParseRoute(request.path);
  if (!route) return ErrorAnswer(404, "NOT_FOUND");

  Fault fault;
  {
    std::lock_guard lock(mu_);
    if (auto it = faults_.find(route->endpoint); it != faults_.end()) fault = it->second;
  }

  Answer answer;
  if (fault.cut) {
    answer.cut = Answer::Cut::kBeforeHead;
  } else if (fault.body) {
    answer = Answer::JSON(fault.status.value_or(200), *fault.body);
  } else if (fault.status) {
    answer = ErrorAnswer(*fault.status, "FAULT");
  } else if (fault.body_size) {
    answer = Answer::JSON(200, "");
    answer.generated_body = *fault.body_size;
  } else if (request.HeaderValue("Authorization") != "Bearer " + options_.token) {
    answer = ErrorAnswer(401, "UNAUTHORIZED");
  } else if (request.HeaderValue("X-TESK-Source") != options_.source) {
    answer = ErrorAnswer(403, "FORBIDDEN");
  } else {
    Reply reply = ServeModel(route->endpoint, request);
    if (reply.status != 200) {
      answer = ErrorAnswer(reply.status, reply.error_code);
    } else {
      if (fault.edit) fault.edit(reply.data);
      Value envelope = Value::MakeObject();
      envelope.Add("data", std::move(reply.data));
      answer = JSONAnswer(200, envelope);
    }
  }
  answer.delay = fault.delay;
  return answer;
}

Backend::Reply Backend::ServeModel(Endpoint endpoint, const RecordedRequest& request) {
  const auto route = ParseRoute(request.path);
  const bool post = endpoint == Endpoint::kControls;
  if (request.method != (post ? "POST" : "GET")) return {405, "METHOD_NOT_ALLOWED", {}};
  if (post) return Control(request, route->hotel_id, route->device_id);

  const auto query = ParseQuery(request.query);
  if (!query) return {400, "INVALID_QUERY", {}};
  auto single = [&](const std::string& name) -> std::optional<std::string> {
    auto it = query->find(name);
    if (it == query->end() || it->second.size() != 1) return std::nullopt;
    return it->second.front();
  };

  Reply reply;
  reply.data = Value::MakeObject();
  Value& data = reply.data;
  std::lock_guard lock(mu_);
  switch (endpoint) {
    case Endpoint::kMe: {
      Value& authorization = data.Add("authorization", Value::MakeObject());
      authorization.Add("principal_type", "api_client");
      authorization.Add("app_code", options_.source);
      Value& user = data.Add("user", Value::MakeObject());
      user.Add("id", "svc-" + options_.source);
      return reply;
    }
    case Endpoint::kResolveBinding: {
      const auto provider = single("provider");
      const auto cuid = single("cuid");
      if (!provider || !cuid) return {400, "INVALID_QUERY", {}};
      auto it = bindings_.find(BindingKey(*provider, *cuid));
      if (it == bindings_.end()) return {404, "BINDING_NOT_FOUND", {}};
      const VoiceBinding& b = it->second;
      data.Add("provider", b.provider);
      data.Add("hotel_id", b.hotel_id);
      data.Add("room_id", b.room_id);
      data.Add("device_id", b.device_id);
      data.Add("deployment_id", b.deployment_id);
      data.Add("comm_type", b.comm_type);
      data.Add("cuid_value", b.cuid);
      data.Add("skill_id", b.skill_id);
      return reply;
    }
    case Endpoint::kOutboundTarget: {
      const auto provider = single("provider");
      if (!provider) return {400, "INVALID_QUERY", {}};
      auto unit = units_.find(UnitKey(route->hotel_id, route->device_id));
      if (unit == units_.end()) return {404, "DEVICE_NOT_FOUND", {}};
      std::vector<const VoiceBinding*> bound;
      for (const auto& [key, b] : bindings_) {
        if (b.provider == *provider && b.hotel_id == route->hotel_id &&
            b.device_id == route->device_id) {
          bound.push_back(&b);
        }
      }
      if (bound.empty()) return {404, "BINDING_NOT_FOUND", {}};
      const VoiceBinding& first = *bound.front();
      for (const VoiceBinding* b : bound) {
        // One room and one deployment per target; anything else is ambiguous.
        if (b->room_id != first.room_id || b->deployment_id != first.deployment_id ||
            b->skill_id != first.skill_id) {
          return {409, "AMBIGUOUS_BINDING", {}};
        }
      }
      std::vector<std::string> cuids;
      for (const VoiceBinding* b : bound) cuids.push_back(b->cuid);
      data.Add("binding_fingerprint", Fingerprint(bound));
      data.Add("room_id", first.room_id);
      data.Add("deployment_id", first.deployment_id);
      data.Add("provider", *provider);
      data.Add("hotel_id", route->hotel_id);
      data.Add("device_id", route->device_id);
      data.Add("protocol", unit->second.protocol);
      data.Add("cuids", Strings(cuids));
      data.Add("skill_id", first.skill_id);
      return reply;
    }
    case Endpoint::kCatalog: {
      if (!single("provider")) return {400, "INVALID_QUERY", {}};
      auto it = units_.find(UnitKey(route->hotel_id, route->device_id));
      if (it == units_.end()) return {404, "DEVICE_NOT_FOUND", {}};
      const ControlUnit& unit = it->second;
      data.Add("hotel_id", unit.hotel_id);
      data.Add("device_id", unit.device_id);
      data.Add("protocol", unit.protocol);
      data.Add("allowed", unit.allowed);
      Value& devices = data.Add("devices", Value::MakeArray());
      for (const Device& d : unit.devices) {
        Value device = Value::MakeObject();
        device.Add("id", d.id);
        device.Add("name", d.name);
        device.Add("description", d.description);
        device.Add("model", d.model);
        device.Add("kind", d.kind);
        device.Add("group", d.group);
        device.Add("aliases", Strings(d.aliases));
        device.Add("capabilities", Strings(d.capabilities));
        device.Add("reachable", d.reachable);
        if (d.power) {
          Value& power = device.Add("power", Value::MakeObject());
          power.Add("status", d.power->status);
          if (d.power->value) power.Add("value", *d.power->value);
        }
        devices.Push(std::move(device));
      }
      return reply;
    }
    case Endpoint::kControls:
      break;
  }
  return {500, "INTERNAL", {}};
}

Backend::Reply Backend::Control(const RecordedRequest& request, const std::string& hotel_id,
                                const std::string& device_id) {
  if (request.HeaderValue("Content-Type") != "application/json") {
    return {415, "UNSUPPORTED_MEDIA_TYPE", {}};
  }
  Value body;
  if (jsonx::Unmarshal(request.body, body) || !body.is_object()) return {400, "INVALID_BODY", {}};
  const Value* provider = body.Find("provider");
  const Value* changes = body.Find("changes");
  const Value* key = body.Find("idempotency_key");
  const Value* cuid = body.Find("cuid");
  if (provider == nullptr || !provider->is_string() || changes == nullptr || !changes->is_array() ||
      changes->items().empty() || key == nullptr || !key->is_string() ||
      (cuid != nullptr && !cuid->is_string())) {
    return {400, "INVALID_BODY", {}};
  }
  ControlCall call{hotel_id,
                   device_id,
                   provider->AsString(),
                   cuid != nullptr ? cuid->AsString() : std::string(),
                   key->AsString(),
                   *changes};
  const std::string replay_key = UnitKey(hotel_id, device_id) + "\n" + call.idempotency_key;

  ControlResponder responder;
  {
    std::lock_guard lock(mu_);
    if (units_.find(UnitKey(hotel_id, device_id)) == units_.end()) {
      return {404, "DEVICE_NOT_FOUND", {}};
    }
    controls_.push_back(call);
    if (auto it = replays_.find(replay_key); it != replays_.end()) return {200, {}, it->second};
    responder = responder_;
  }
  // The responder is the test's code: it runs without the lock so it may use the fake.
  const ControlReply answer = responder ? responder(call) : ControlReply{};

  std::lock_guard lock(mu_);
  if (auto it = replays_.find(replay_key); it != replays_.end()) return {200, {}, it->second};
  Reply reply;
  Value& data = reply.data;
  data = Value::MakeObject();
  data.Add("request_id", "ctl-" + std::to_string(next_control_++));
  data.Add("hotel_id", hotel_id);
  data.Add("device_id", device_id);
  data.Add("outcome", answer.outcome);
  data.Add("error_code", answer.error_code);
  if (answer.value || answer.previous) {
    Value& value = data.Add("value", Value::MakeObject());
    if (answer.value) value.Add("value", *answer.value);
    if (answer.previous) value.Add("previous", *answer.previous);
  }
  replays_.emplace(replay_key, data);
  return reply;
}

}  // namespace kavel::testsupport::kavelfake
