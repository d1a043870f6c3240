/*
 * Answers GET lookups of a project (by hotel and provider) and of an association (by those plus an
 * id) from maps whose keys begin with the exact Authorization value. Start installs Serve as the
 * server's default handler. Serve parses the path, copies that endpoint's fault and walks one
 * chain: replacing faults first, then checks of the request, then the grants. Users, grants and
 * faults share mu_, which Serve releases before it runs a fault's edit and wraps the result.
 */
#include "internal/testsupport/mgmtfake/mgmtfake.h"

#include <utility>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::testsupport::mgmtfake {

namespace jsonx = platform::jsonx;
using jsonx::Value;

namespace {

constexpr std::string_view kHotelsPrefix = "/api/v1/hotels/";
// Compared as raw text, so the same parameters in another order get a 400.
constexpr std::string_view kProjectQuery = "page=1&per_page=1";

// association_id stays empty for a project lookup.
struct Route {
  Endpoint endpoint = Endpoint::kProject;
  std::string hotel_id;
  std::string provider;
  std::string association_id;
};

// ".../hotels/{hotel}/voice-management/{provider}[/associations/{id}]".
std::optional<Route> ParseRoute(std::string_view path) {
  if (!path.starts_with(kHotelsPrefix)) return std::nullopt;
  path.remove_prefix(kHotelsPrefix.size());
  std::vector<std::string_view> parts;
  // Splits what follows the prefix at each slash: "h1/voice-management/tmall/associations/a1"
  // gives five parts, with the hotel at 0, the provider at 2 and the id at 4. Without a slash
  // left, find returns npos and substr takes the whole rest as the last part.
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // A doubled or trailing slash leaves an empty part, so "h1/voice-management/tmall/" is no route,
  // although its first three parts would fit.
  for (std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
  }
  if (parts.size() == 3 && parts[1] == "voice-management") {
    return Route{Endpoint::kProject, std::string(parts[0]), std::string(parts[2]), {}};
  }
  if (parts.size() == 5 && parts[1] == "voice-management" && parts[3] == "associations") {
    return Route{Endpoint::kAssociation, std::string(parts[0]), std::string(parts[2]),
                 std::string(parts[4])};
  }
  return std::nullopt;
}

Answer ErrorAnswer(int status, std::string_view code) {
  Value body = Value::MakeObject();
  body.Add("error", std::string(code));
  return JSONAnswer(status, body);
}

Value ProjectValue(const Project& p) {
  Value v = Value::MakeObject();
  v.Add("hotel_id", p.hotel_id);
  v.Add("provider", p.provider);
  v.Add("project_id", p.project_id);
  v.Add("revision", p.revision);
  // The real backend says more about a project than the service reads.
  v.Add("name", "Project " + p.project_id);
  return v;
}

Value DeviceValue(const Device& d) {
  Value v = Value::MakeObject();
  v.Add("id", d.id);
  v.Add("hotel_id", d.hotel_id);
  v.Add("provider", d.provider);
  v.Add("identity", d.identity);
  v.Add("vendor_room", d.vendor_room);
  v.Add("revision", d.revision);
  v.Add("host_id", d.host_id);
  v.Add("skill_id", d.skill_id);
  return v;
}

}  // namespace

core::Result<std::unique_ptr<Backend>> Backend::Start(Options options) {
  auto server = FakeServer::Start({.tls = options.tls});
  if (!server) return server.error();
  std::unique_ptr<Backend> backend(new Backend(std::move(*server)));
  // The handler can keep this raw pointer because the Backend stays at the same heap address when
  // the unique_ptr is handed to the caller.
  Backend* self = backend.get();
  backend->server_.OnDefault(
      [self](const RecordedRequest& request) { return self->Serve(request); });
  return backend;
}

Backend::Backend(FakeServer server) : server_(std::move(server)) {}

Backend::~Backend() = default;

void Backend::GrantProject(std::string authorization, std::string hotel_id, std::string provider,
                           ProjectGrant grant) {
  std::lock_guard lock(mu_);
  // Copied here before the next statement moves the string into the key. Being in users_ is what
  // turns a lookup for an ungranted hotel into 403 instead of 401.
  users_.insert(authorization);
  projects_.insert_or_assign({std::move(authorization), std::move(hotel_id), std::move(provider)},
                             std::move(grant));
}

void Backend::GrantAssociation(std::string authorization, AssociationGrant grant) {
  std::lock_guard lock(mu_);
  users_.insert(authorization);
  // Built in a statement of its own because the key copies fields out of grant, which is moved
  // into the map afterwards. The hotel and provider come from the device; those in grant.project
  // are not compared with them.
  auto key = std::make_tuple(std::move(authorization), grant.device.hotel_id, grant.device.provider,
                             grant.device.id);
  associations_.insert_or_assign(std::move(key), std::move(grant));
}

void Backend::AddUser(std::string authorization) {
  std::lock_guard lock(mu_);
  users_.insert(std::move(authorization));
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
  std::vector<RecordedRequest> all = server_.Requests();
  // A request that fits no route yields nullopt, which differs from either endpoint and is
  // therefore dropped too.
  std::erase_if(all, [endpoint](const RecordedRequest& r) { return EndpointOf(r) != endpoint; });
  return all;
}

std::optional<Endpoint> Backend::EndpointOf(const RecordedRequest& request) {
  auto route = ParseRoute(request.path);
  if (!route) return std::nullopt;
  return route->endpoint;
}

Answer Backend::Serve(const RecordedRequest& request) {
  const auto route = ParseRoute(request.path);
  if (!route) return ErrorAnswer(404, "NOT_FOUND");

  std::unique_lock lock(mu_);
  // A copy, so the fault can still be used after the unlock, whatever SetFault or ClearFaults do
  // meanwhile. A default Fault changes nothing.
  Fault fault;
  if (auto it = faults_.find(route->endpoint); it != faults_.end()) fault = it->second;

  const std::string credential = request.HeaderValue("Authorization");
  Answer answer;
  // Also marks success: only the two branches that find a grant add members, so if it is still
  // empty after the chain, answer already holds the reply.
  Value association = Value::MakeObject();
  // Replacing faults come before the checks, so {.status = 503} is answered even to an unknown
  // credential or a wrong method.
  if (fault.cut) {
    answer.cut = Answer::Cut::kBeforeHead;
  } else if (fault.redirect) {
    answer = ErrorAnswer(302, "MOVED");
    answer.headers.push_back({"Location", *fault.redirect});
  } else if (fault.body) {
    answer = Answer::JSON(fault.status.value_or(200), *fault.body);
  } else if (fault.status) {
    answer = ErrorAnswer(*fault.status, "FAULT");
  } else if (fault.body_size) {
    answer = Answer::JSON(200, "");
    answer.generated_body = *fault.body_size;
  } else if (request.method != "GET" || !request.body.empty()) {
    answer = ErrorAnswer(405, "METHOD_NOT_ALLOWED");
  } else if (route->endpoint == Endpoint::kProject && request.query != kProjectQuery) {
    // Only the project lookup has its query checked; an association lookup accepts any.
    answer = ErrorAnswer(400, "INVALID_QUERY");
  } else if (!users_.contains(credential)) {
    answer = ErrorAnswer(401, "UNAUTHENTICATED");
  } else if (route->endpoint == Endpoint::kProject) {
    auto it = projects_.find({credential, route->hotel_id, route->provider});
    if (it == projects_.end()) {
      answer = ErrorAnswer(403, "FORBIDDEN");
    } else {
      association.Add("can_manage", it->second.can_manage);
      association.Add("project", it->second.project ? ProjectValue(*it->second.project) : Value());
    }
  } else {
    auto it =
        associations_.find({credential, route->hotel_id, route->provider, route->association_id});
    if (it == associations_.end()) {
      answer = ErrorAnswer(404, "ASSOCIATION_NOT_FOUND");
    } else {
      association.Add("can_manage", it->second.can_manage);
      association.Add("project", ProjectValue(it->second.project));
      association.Add("device", DeviceValue(it->second.device));
    }
  }
  // The edit below is the test's own function. If it called SetFault or a Grant method with mu_
  // still held, it would deadlock, as std::mutex is not recursive.
  lock.unlock();

  // Refusals and replacing faults skip this block, so edit sees only a granted association. The
  // result is wrapped as {"data": {"association": {...}}}.
  if (!association.members().empty()) {
    if (fault.edit) fault.edit(association);
    Value data = Value::MakeObject();
    data.Add("association", std::move(association));
    Value envelope = Value::MakeObject();
    envelope.Add("data", std::move(data));
    answer = JSONAnswer(200, envelope);
  }
  // Set last because the branches above assign answer as a whole, which would wipe an earlier
  // delay. It holds for refusals and cuts as well.
  answer.delay = fault.delay;
  return answer;
}

}  // namespace kavel::testsupport::mgmtfake
