/*
 * All open calls but the shop list share one path and are told apart by "method" inside the form's
 * paramJson, so the body has to be parsed before the endpoint is known. Serve sends token requests
 * to ServeToken and both open paths to ServeOpen, which returns the reply and, through a
 * reference, the fault it took; Finish combines the two. ServeOpen records an accepted call and
 * answers it from the maps the setters fill under mu_.
 */
#include "internal/testsupport/providerfakes/xiaodu.h"

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::testsupport::providerfakes {

namespace jsonx = platform::jsonx;
using internal::Reply;
using internal::StringMember;

namespace {

// Refusals by the model keep HTTP status 200 and show only in errno, as in Errno(3, ...). Refusals
// of the request itself pass the number twice, as in Errno(401, ..., 401).
Reply Errno(long long n, std::string_view msg, int status = 200) {
  return internal::Coded("errno", n, msg, status);
}

// The three send methods share one endpoint, so a fault or errno set for sends covers them all.
// deviceRoom is missing here because the shop list is known by its path; sent to the restful path,
// it ends in 400.
std::optional<Xiaodu::Endpoint> EndpointOfMethod(std::string_view method) {
  if (method == "checkIotToken") return Xiaodu::Endpoint::kCheckIotToken;
  if (method == "welcome" || method == "deviceSync" || method == "reset") {
    return Xiaodu::Endpoint::kSend;
  }
  if (method == "getDeviceStatus") return Xiaodu::Endpoint::kDeviceStatus;
  return std::nullopt;
}

}  // namespace

Xiaodu::Xiaodu(Options options, FakeServer server)
    : PlatformFake(std::move(options), std::move(server), "xd-access") {}

Xiaodu::~Xiaodu() { StopServing(); }

void Xiaodu::SetSendErrno(const std::string& cuid, long long errno_value) {
  std::lock_guard lock(mu_);
  send_errno_[cuid] = errno_value;
}

// A shop set with no devices is answered with errno 0 and an empty list, an unknown shop with
// errno 5.
void Xiaodu::SetShop(std::string shop_id, std::vector<ShopDevice> devices) {
  std::lock_guard lock(mu_);
  shops_[std::move(shop_id)] = std::move(devices);
}

void Xiaodu::SetStatus(std::string cuid, Status status, bool as_text) {
  std::lock_guard lock(mu_);
  statuses_[std::move(cuid)] = {std::move(status), as_text};
}

// ServeOpen looks this key up with the form's "cuid", not with the one a welcome also carries in
// paramJson.
void Xiaodu::SetSendFault(const std::string& cuid, Fault fault) {
  faults_.Set("send/" + cuid, std::move(fault));
}

// Must agree with how ServeOpen picks the endpoint, or Requests(endpoint) would not match the
// faults applied. A restful request whose form or paramJson does not parse has no endpoint and
// appears only in the unfiltered Requests().
std::optional<Xiaodu::Endpoint> Xiaodu::EndpointOf(const RecordedRequest& request) {
  if (request.path == kTokenPath) return Endpoint::kToken;
  if (request.path == kShopPath) return Endpoint::kShopInfo;
  if (request.path != kRestfulPath) return std::nullopt;
  auto form = internal::ParseForm(request.body);
  if (!form) return std::nullopt;
  auto param = internal::ParseObject(internal::FormValue(*form, "paramJson"));
  if (!param) return std::nullopt;
  return EndpointOfMethod(StringMember(*param, "method"));
}

Answer Xiaodu::Serve(const RecordedRequest& request) {
  if (request.path == kTokenPath) {
    auto fault = faults_.Take(internal::FaultKey(Endpoint::kToken));
    const std::map<std::string, std::string> want = {{"app_id", options_.app_id},
                                                     {"app_secret", options_.secret},
                                                     {"grant_type", "client_credentials"}};
    return internal::Finish(
        internal::ServeToken(request, want, /*refused_errno=*/110, tokens_, options_.expires_in),
        fault);
  }
  if (request.path == kRestfulPath || request.path == kShopPath) {
    std::optional<Endpoint> endpoint;
    std::optional<Fault> fault;
    // `fault` is set before ServeOpen's first check, so it applies to refused requests as well.
    Reply reply = ServeOpen(request, endpoint, fault);
    return internal::Finish(std::move(reply), fault);
  }
  return internal::Finish(Errno(404, "not found", 404), std::nullopt);
}

// Parses everything first, takes the fault, and only then judges the request: 405 for the method,
// 401 for the token, 400 for the shape. Parse failures are kept as empty optionals until then, so
// a broken form with a revoked token gets 401.
Reply Xiaodu::ServeOpen(const RecordedRequest& request, std::optional<Endpoint>& endpoint,
                        std::optional<Fault>& fault) {
  const bool shop = request.path == kShopPath;
  auto form = internal::ParseForm(request.body);
  std::optional<jsonx::Value> param;
  if (form) param = internal::ParseObject(internal::FormValue(*form, "paramJson"));
  const std::string method = param ? StringMember(*param, "method") : "";
  endpoint = shop ? std::optional(Endpoint::kShopInfo) : EndpointOfMethod(method);
  const std::string cuid = form ? internal::FormValue(*form, "cuid") : "";
  // As long as a fault for this CUID applies, the endpoint's fault is not taken and keeps its
  // remaining `times`.
  if (endpoint == Endpoint::kSend) fault = faults_.Take("send/" + cuid);
  if (!fault && endpoint) fault = faults_.Take(internal::FaultKey(*endpoint));

  if (request.method != "POST") return Errno(405, "method", 405);
  const std::string token = internal::BearerToken(request);
  if (!tokens_.Valid(token)) return Errno(401, "unauthorized", 401);
  // Past this check form, param and endpoint all hold values; the code below dereferences them
  // without asking again.
  if (request.HeaderValue("Content-Type") != "application/x-www-form-urlencoded" || !form ||
      !param || !endpoint) {
    return Errno(400, "bad request", 400);
  }
  if (!internal::IsStampedForm(*form, shop ? "shopId" : "cuid", "baidu", "2.0") ||
      (!shop && cuid.empty())) {
    return Errno(400, "bad request", 400);
  }
  // Compared byte for byte: the same object written with a space after the colon is refused.
  if (shop && internal::FormValue(*form, "paramJson") != R"({"method":"deviceRoom"})") {
    return Errno(400, "bad request", 400);
  }

  // Held until the return, since the cases read the maps through iterators and references. The
  // call is recorded before the model is asked, so calls answered with errno 2 to 5 are in Calls()
  // as well.
  std::lock_guard lock(mu_);
  calls_.push_back({.path = request.path,
                    .cuid = cuid,
                    .shop_id = shop ? internal::FormValue(*form, "shopId") : "",
                    .method = method,
                    .param = *param,
                    .token = token,
                    .timestamp = internal::FormValue(*form, "timestamp")});
  switch (*endpoint) {
    case Endpoint::kCheckIotToken: {
      const bool known = KnowsIotToken(cuid, StringMember(*param, "botId"),
                                       StringMember(*param, "iotAccessToken"));
      return known ? Errno(0, "ok") : Errno(3, "invalid iot token");
    }
    case Endpoint::kSend: {
      // A welcome names the CUID in the form and in paramJson, and both must agree. This comes
      // before the lookup, so a mismatch gives errno 2 even where SetSendErrno chose another.
      if (method == "welcome" && StringMember(*param, "cuid") != cuid) {
        return Errno(2, "invalid param");
      }
      auto it = send_errno_.find(cuid);
      const long long n = it == send_errno_.end() ? 0 : it->second;
      return Errno(n, n == 0 ? "ok" : "refused");
    }
    case Endpoint::kShopInfo: {
      auto it = shops_.find(internal::FormValue(*form, "shopId"));
      if (it == shops_.end()) return Errno(5, "shop not found");
      Reply reply = Errno(0, "ok");
      jsonx::Value list = jsonx::Value::MakeArray();
      for (const ShopDevice& d : it->second) {
        jsonx::Value entry = jsonx::Value::MakeObject();
        entry.Add("cuid", d.cuid);
        entry.Add("roomName", d.room_name);
        entry.Add("mac", d.mac);
        list.Push(std::move(entry));
      }
      reply.json.Add("data", std::move(list));
      return reply;
    }
    case Endpoint::kDeviceStatus: {
      auto it = statuses_.find(cuid);
      if (it == statuses_.end()) return Errno(4, "device not found");
      const auto& [status, as_text] = it->second;
      jsonx::Value object = jsonx::Value::MakeObject();
      object.Add("onlineStatus", status.online);
      object.Add("muteStatus", status.muted);
      object.Add("displayStatus", status.display);
      object.Add("wakeUpStatus", status.wake_up);
      object.Add("languageAssistantType", status.language);
      Reply reply = Errno(0, "ok");
      // As text, "data" is a JSON string holding the marshalled object, so a client has to parse
      // twice to reach onlineStatus.
      reply.json.Add("data", as_text ? jsonx::Value(jsonx::Marshal(object)) : std::move(object));
      return reply;
    }
    // Neither the shop path nor EndpointOfMethod yields kToken, so this case is not reached.
    case Endpoint::kToken:
      break;
  }
  return Errno(400, "bad request", 400);
}

}  // namespace kavel::testsupport::providerfakes
