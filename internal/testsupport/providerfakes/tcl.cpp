/*
 * Serve handles each request: it reads the endpoint off the path, takes at most one fault, lets
 * ServeToken or ServeCall build the undisturbed reply, and passes both to Finish. ServeCall checks
 * method, bearer token, content type and shape, in that order, before it records a call and
 * answers from the model. The setters and ServeCall share the model under mu_, so a test may
 * change it while the server is running.
 */
#include "internal/testsupport/providerfakes/tcl.h"

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::testsupport::providerfakes {

namespace jsonx = platform::jsonx;
using internal::Coded;
using internal::Reply;
using internal::StringMember;

namespace {

// Compared with a literal set, this refuses a body with a missing member as well as one with an
// extra member, whatever their order.
std::set<std::string> Names(const jsonx::Value& object) {
  std::set<std::string> names;
  for (const auto& m : object.members()) names.insert(m.name);
  return names;
}

// is_online goes out as the number 1 or 0, not as a JSON boolean.
jsonx::Value DeviceJSON(const TCL::Device& d) {
  jsonx::Value v = jsonx::Value::MakeObject();
  v.Add("cuid", d.cuid);
  v.Add("room_no", d.room_no);
  v.Add("is_online", d.online ? 1 : 0);
  v.Add("last_online_time", d.last_online_time);
  return v;
}

}  // namespace

TCL::TCL(Options options, FakeServer server)
    : PlatformFake(std::move(options), std::move(server), "tcl-access") {}

// The maps declared in TCL are destroyed right after this body and before the base's server_, so
// leaving the stop to the base would be too late.
TCL::~TCL() { StopServing(); }

void TCL::SetSceneStatus(const std::string& cuid, long long status) {
  std::lock_guard lock(mu_);
  scene_status_[cuid] = status;
}

// Replaces the project's whole list, whose order is also the paging order. An empty list still
// makes the project known: it is answered with code 0 and total 0, while a code that was not set
// gets 7.
void TCL::SetProject(std::string project_code, std::vector<Device> devices) {
  std::lock_guard lock(mu_);
  projects_[std::move(project_code)] = std::move(devices);
}

void TCL::SetInfoAsList(bool as_list) {
  std::lock_guard lock(mu_);
  info_as_list_ = as_list;
}

// The key must match the one Serve builds from the body's "cuid"; otherwise the fault would not be
// found.
void TCL::SetSceneFault(const std::string& cuid, Fault fault) {
  faults_.Set("scene/" + cuid, std::move(fault));
}

// Looks at the path alone, which must match exactly. A request with the wrong method or a broken
// body therefore still counts for Requests(endpoint) and still takes a fault.
std::optional<TCL::Endpoint> TCL::EndpointOf(const RecordedRequest& request) {
  if (request.path == kTokenPath) return Endpoint::kToken;
  if (request.path == kRestfulPath) return Endpoint::kCheckIotToken;
  if (request.path == kScenePath) return Endpoint::kSceneTrigger;
  if (request.path == kListPath) return Endpoint::kDeviceList;
  if (request.path == kInfoPath) return Endpoint::kDeviceInfo;
  return std::nullopt;
}

Answer TCL::Serve(const RecordedRequest& request) {
  const auto endpoint = EndpointOf(request);
  if (!endpoint) return internal::Finish(Coded("code", 404, "not found", 404), std::nullopt);
  std::optional<Fault> fault;
  // The fault for one CUID is tried first, and if there is one the endpoint's fault is left alone,
  // so its `times` is not used up. A body that does not parse has no CUID and goes straight to the
  // endpoint's fault.
  if (*endpoint == Endpoint::kSceneTrigger) {
    if (auto body = internal::ParseObject(request.body)) {
      fault = faults_.Take("scene/" + StringMember(*body, "cuid"));
    }
  }
  if (!fault) fault = faults_.Take(internal::FaultKey(*endpoint));

  if (*endpoint == Endpoint::kToken) {
    const std::map<std::string, std::string> want = {{"app_id", options_.app_id},
                                                     {"app_secret", options_.secret}};
    return internal::Finish(
        internal::ServeToken(request, want, /*refused_errno=*/40001, tokens_, options_.expires_in),
        fault);
  }
  // ServeCall runs in full before Finish sees the fault, so a call whose connection is then cut is
  // still in Calls().
  return internal::Finish(ServeCall(*endpoint, request), fault);
}

// The order of checks decides the verdict: a GET with a revoked token gets 405, and a POST with a
// revoked token and a broken body gets 401, not 400. Requests refused by these checks are not
// recorded.
Reply TCL::ServeCall(Endpoint endpoint, const RecordedRequest& request) {
  // The member that carries the verdict differs by call.
  const std::string_view verdict = endpoint == Endpoint::kCheckIotToken  ? "errno"
                                   : endpoint == Endpoint::kSceneTrigger ? "status"
                                                                         : "code";
  auto bad = [&] { return Coded(verdict, 400, "bad request", 400); };
  if (request.method != "POST") return Coded(verdict, 405, "method", 405);
  const std::string token = internal::BearerToken(request);
  if (!tokens_.Valid(token)) return Coded(verdict, 401, "unauthorized", 401);

  if (endpoint == Endpoint::kCheckIotToken) {
    if (request.HeaderValue("Content-Type") != "application/x-www-form-urlencoded") return bad();
    auto form = internal::ParseForm(request.body);
    if (!form) return bad();
    auto param = internal::ParseObject(internal::FormValue(*form, "paramJson"));
    if (!param || !internal::IsStampedForm(*form, "cuid", "tcl", "1.0") ||
        StringMember(*param, "method") != "checkIotToken") {
      return bad();
    }
    // mu_ guards calls_ and also the token set, which KnowsIotToken reads without locking.
    // Recording comes before the lookup, so a call with an unknown IoT token is in Calls() too.
    std::lock_guard lock(mu_);
    calls_.push_back({endpoint, internal::FormValue(*form, "cuid"), *param, token});
    const bool known =
        KnowsIotToken(internal::FormValue(*form, "cuid"), StringMember(*param, "botId"),
                      StringMember(*param, "iotAccessToken"));
    return known ? Coded("errno", 0, "ok") : Coded("errno", 3, "invalid iot token");
  }

  if (request.HeaderValue("Content-Type") != "application/json") return bad();
  auto body = internal::ParseObject(request.body);
  if (!body) return bad();
  // Held to the end of the switch, because the cases keep iterators and references into maps that
  // the setters replace.
  std::lock_guard lock(mu_);
  switch (endpoint) {
    case Endpoint::kSceneTrigger: {
      // params and sceneCode need only be present; their values are not checked.
      if (Names(*body) != std::set<std::string>{"botId", "cuid", "params", "sceneCode"} ||
          StringMember(*body, "cuid").empty() || StringMember(*body, "botId").empty()) {
        return bad();
      }
      const std::string cuid = StringMember(*body, "cuid");
      calls_.push_back({endpoint, cuid, *body, token});
      auto it = scene_status_.find(cuid);
      const long long status = it == scene_status_.end() ? 0 : it->second;
      return Coded("status", status, status == 0 ? "ok" : "refused");
    }
    case Endpoint::kDeviceList: {
      const jsonx::Value* page = body->Find("page");
      const jsonx::Value* size = body->Find("pagesize");
      // pagesize must be 100 because the slice below is cut with that same fixed number.
      if (Names(*body) != std::set<std::string>{"page", "pagesize", "project_code"} ||
          page == nullptr || !page->AsInt64() || size == nullptr || size->AsInt64() != 100) {
        return bad();
      }
      const std::string project = StringMember(*body, "project_code");
      calls_.push_back({endpoint, "", *body, token});
      auto it = projects_.find(project);
      if (it == projects_.end()) return Coded("code", 7, "project not found");
      const auto& devices = it->second;
      // Pages count from 1. With 250 devices, page 3 starts at 200 and lists 50, and page 4 lists
      // none. Page 0 gives start -100; the loop then begins at 0, which already equals start +
      // 100, so the list stays empty.
      const std::int64_t start = (*page->AsInt64() - 1) * 100;
      jsonx::Value list = jsonx::Value::MakeArray();
      for (std::int64_t i = std::max<std::int64_t>(start, 0);
           i < start + 100 && i < static_cast<std::int64_t>(devices.size()); ++i) {
        list.Push(DeviceJSON(devices[static_cast<std::size_t>(i)]));
      }
      Reply reply = Coded("code", 0, "ok");
      jsonx::Value data = jsonx::Value::MakeObject();
      data.Add("project_code", project);
      // Counts the whole project, not this page, so a client can tell when it has everything.
      data.Add("total", static_cast<long long>(devices.size()));
      data.Add("devices", std::move(list));
      reply.json.Add("data", std::move(data));
      return reply;
    }
    case Endpoint::kDeviceInfo: {
      if (Names(*body) != std::set<std::string>{"cuid"}) return bad();
      const std::string cuid = StringMember(*body, "cuid");
      calls_.push_back({endpoint, cuid, *body, token});
      // Projects are searched in order of their code, so a CUID held by two projects is reported
      // under the first.
      for (const auto& [project, devices] : projects_) {
        for (const Device& d : devices) {
          if (d.cuid != cuid) continue;
          Reply reply = Coded("code", 0, "ok");
          jsonx::Value data = jsonx::Value::MakeObject();
          data.Add("project_code", project);
          if (info_as_list_) {
            data.Add("device", jsonx::Value::Array{DeviceJSON(d)});
          } else {
            data.Add("device", DeviceJSON(d));
          }
          reply.json.Add("data", std::move(data));
          return reply;
        }
      }
      return Coded("code", 8, "device not found");
    }
    // kToken was answered in Serve and the IoT check returned above, so neither reaches this
    // switch.
    default:
      return bad();
  }
}

}  // namespace kavel::testsupport::providerfakes
