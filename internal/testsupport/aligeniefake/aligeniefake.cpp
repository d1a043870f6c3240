/*
 * Takes each request the embedded FakeServer receives along one path: find the operation, verify
 * the signature, check the form type, pick a fault, ask the model, then shape the answer. The
 * hotels, faults, recorded calls and used nonces share one mutex, which Serve takes on the
 * server's connection threads and the setup and query methods take on the caller's. Verify and
 * Model expect that mutex to be held already, while a fault's edit runs after its release. Each
 * way out of Serve records the call before returning its answer.
 */
#include "internal/testsupport/aligeniefake/aligeniefake.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/core/ascii.h"
#include "internal/modules/voice/providers/tmall/aligenie/sign.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/fake_form.h"
#include "internal/testsupport/fake_json.h"

namespace kavel::testsupport::aligeniefake {

namespace jsonx = platform::jsonx;
namespace aligenie = modules::voice::providers::tmall::aligenie;
using jsonx::Value;

namespace {

struct OpInfo {
  Op op;
  std::string_view action;
  std::string_view path;
};

// Written down here on their own rather than taken from the client, so a wrong path or
// action name in the client shows up as a refusal.
constexpr std::array<OpInfo, 7> kOps = {{
    {Op::kPushWelcome, "PushWelcome", "/v1.0/ip/pushWelcome"},
    {Op::kPushWelcomeTextAndMusic, "PushWelcomeTextAndMusic", "/v1.0/ip/pushWelcomeTextAndMusic"},
    {Op::kCheckoutWithAK, "CheckoutWithAK", "/v1.0/ip/checkoutWithAK"},
    {Op::kImportHotelConfig, "ImportHotelConfig", "/v1.0/ip/importHotelConfig"},
    {Op::kAddOrUpdateWelcomeText, "AddOrUpdateWelcomeText", "/v1.0/ip/addOrUpdateWelcomeText"},
    {Op::kGetHotelRoomDevice, "GetHotelRoomDevice", "/v1.0/ip/getHotelRoomDevice"},
    {Op::kBatchAddHotelRoom, "BatchAddHotelRoom", "/v1.0/ip/batchAddHotelRoom"},
}};

// Matched against the lower-case names of SignedHeaders, so the entries must be lower-case too.
// The content type is left out because Verify demands it only when the request has a body.
const std::array<std::string_view, 6> kRequiredSigned = {
    "host",       "x-acs-action",          "x-acs-content-sha256",
    "x-acs-date", "x-acs-signature-nonce", "x-acs-version"};

// Compares the raw path exactly as it arrived, so a trailing slash or a percent-escaped letter
// makes the operation unknown.
std::optional<Op> OpOfPath(std::string_view path) {
  for (const OpInfo& info : kOps) {
    if (info.path == path) return info.op;
  }
  return std::nullopt;
}

// Yields at least one part and keeps empty ones: "a,,b" gives "a", "" and "b", and "" gives a
// single "". The parts are views into the caller's text, which has to outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

// The empty check matters because splitting an empty SignedHeaders list yields one empty name,
// which must not count as a header.
bool IsLowerName(std::string_view s) {
  return !s.empty() &&
         std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "YYYY-MM-DDTHH:MM:SSZ".
bool IsDate(std::string_view s) {
  // Each 'd' stands for one digit and the other characters must match exactly. Only the shape is
  // tested, so "2024-99-99T99:99:99Z" passes, and nothing is compared with the clock.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

// Model passes an empty request id here, and Serve overwrites it through SetMember once Model
// returns.
Value ErrorBody(std::string_view code, std::string_view message, std::string request_id) {
  Value body = Value::MakeObject();
  body.Add("Code", std::string(code));
  body.Add("Message", std::string(message));
  body.Add("RequestId", std::move(request_id));
  return body;
}

std::string_view StatusCode(int status) {
  switch (status) {
    case 400:
      return "InvalidParameter";
    case 401:
      return "InvalidAccessKeyId.NotFound";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 429:
      return "Throttling";
    default:
      // Any other status still gets a code: 503 gives "InternalError" and 418 gives "Error".
      return status >= 500 ? "InternalError" : "Error";
  }
}

}  // namespace

// Verify compares the x-acs-action header with this name, so an entry in kOps ties path and action
// together. An Op without an entry yields an empty view.
std::string_view ActionName(Op op) {
  for (const OpInfo& info : kOps) {
    if (info.op == op) return info.action;
  }
  return {};
}

std::string_view PathOf(Op op) {
  for (const OpInfo& info : kOps) {
    if (info.op == op) return info.path;
  }
  return {};
}

core::Result<std::unique_ptr<Platform>> Platform::Start(Options options) {
  // The tls flag is read here, before options is moved into the Platform below.
  auto server = FakeServer::Start({.tls = options.tls, .ca = nullptr});
  if (!server) return server.error();
  std::unique_ptr<Platform> platform(new Platform(std::move(options), std::move(*server)));
  Platform* self = platform.get();
  // The handler keeps a raw pointer, which stays good because the Platform lives on the heap and
  // cannot be copied. It is installed as the fallback, so a route added through server() takes
  // precedence over Serve for its method and path.
  self->server_.OnDefault([self](const RecordedRequest& r) { return self->Serve(r); });
  return platform;
}

Platform::Platform(Options options, FakeServer server)
    : options_(std::move(options)), server_(std::move(server)) {}

Platform::~Platform() = default;

void Platform::AddRoom(const std::string& hotel_id, const std::string& room_no,
                       std::vector<Speaker> speakers) {
  std::lock_guard lock(mu_);
  // Indexing creates the hotel when it is new. Adding a room number again replaces its speakers
  // and keeps its place in the order.
  auto& rooms = hotels_[hotel_id];
  for (Room& room : rooms) {
    if (room.room_no == room_no) {
      room.speakers = std::move(speakers);
      return;
    }
  }
  rooms.push_back({room_no, std::move(speakers)});
}

std::vector<std::string> Platform::Rooms(const std::string& hotel_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Looks the hotel up without creating it, since an entry in hotels_ is what makes a hotel known
  // to Model.
  if (auto it = hotels_.find(hotel_id); it != hotels_.end()) {
    for (const Room& room : it->second) out.push_back(room.room_no);
  }
  return out;
}

void Platform::SetFault(Op op, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[op] = {std::move(fault)};
}

void Platform::AddFault(Op op, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[op].push_back(std::move(fault));
}

void Platform::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<Call> Platform::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> Platform::Calls(Op op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& call : calls_) {
    if (call.op == op) out.push_back(call);
  }
  return out;
}

void Platform::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  // Clears the server's own record as well, so RequestCount and Calls restart together. The
  // server's lock is taken inside mu_ here; that cannot deadlock with Serve, because the server
  // releases its lock before it calls a handler.
  server_.ClearRequests();
}

// The platform's check of the access-key signature, from the request as it arrived. Returns
// the platform's refusal code, or "" when the signature holds. Called with mu_ held.
std::string Platform::Verify(const RecordedRequest& r, Op op) {
  const std::string auth = r.HeaderValue("Authorization");
  const std::string prefix = std::string(aligenie::kSignatureAlgorithm) + " ";
  if (!auth.starts_with(prefix)) return "MissingAuthorization";
  // The three parts must come in this order with no space after the commas, since a part starting
  // with a space fails the prefix tests below.
  const auto parts = Split(std::string_view(auth).substr(prefix.size()), ',');
  if (parts.size() != 3 || !parts[0].starts_with("Credential=") ||
      !parts[1].starts_with("SignedHeaders=") || !parts[2].starts_with("Signature=")) {
    return "IncompleteSignature";
  }
  // The numbers cut off the prefixes tested above: "Credential=" has 11 characters,
  // "SignedHeaders=" 14 and "Signature=" 10.
  if (parts[0].substr(11) != options_.access_key_id) return "InvalidAccessKeyId.NotFound";

  // The signed header list: lower-case, ascending, each header present exactly once, the
  // required ones among them, and the content type whenever there is a body.
  const auto names = Split(parts[1].substr(14), ';');
  aligenie::Pairs signed_headers;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The strict comparison refuses a repeated name as well as a wrong order: "host;host" fails
    // because "host" is not less than itself.
    if (!IsLowerName(names[i]) || (i > 0 && !(names[i - 1] < names[i]))) {
      return "IncompleteSignature";
    }
    std::size_t count = 0;
    std::string value;
    for (const Header& h : r.headers) {
      if (core::ascii::EqualFold(h.name, names[i])) {
        ++count;
        value = h.value;
      }
    }
    // A header that was signed but not sent counts 0 and one sent twice counts 2. Both are
    // refused, as there would be no single value to sign.
    if (count != 1) return "IncompleteSignature";
    signed_headers.emplace_back(std::string(names[i]), std::move(value));
  }
  auto is_signed = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (std::string_view name : kRequiredSigned) {
    if (!is_signed(name)) return "IncompleteSignature";
  }
  if (!r.body.empty() && !is_signed("content-type")) return "IncompleteSignature";

  if (r.HeaderValue("x-acs-version") != "ip_1.0") return "InvalidVersion";
  if (r.HeaderValue("x-acs-action") != ActionName(op)) return "InvalidAction.NotFound";
  if (!IsDate(r.HeaderValue("x-acs-date"))) return "InvalidTimeStamp.Format";
  // The hash is computed from the received body, and the same value goes into Sign below. This
  // ties the signature to the body even though the form members are not passed to Sign separately.
  const std::string body_sha256 = platform::crypto::SHA256Hex(r.body);
  if (r.HeaderValue("x-acs-content-sha256") != body_sha256) return "ContentSHA256NotMatch";

  // Sign is given the decoded path and query. A "+" in the path stays a plus, while in the query
  // it becomes a space.
  auto path = PercentDecode(r.path, /*plus=*/false);
  auto query = ParseFormPairs(r.query);
  if (!path || !query) return "SignatureDoesNotMatch";
  const aligenie::Signature expected =
      aligenie::Sign({.method = r.method,
                      .path = *path,
                      .query = *query,
                      .headers = signed_headers,
                      .body_sha256 = body_sha256},
                     options_.access_key_id, options_.access_key_secret);
  if (parts[2].substr(10) != expected.signature) return "SignatureDoesNotMatch";

  const std::string nonce = r.HeaderValue("x-acs-signature-nonce");
  if (nonce.empty()) return "IncompleteSignature";
  // The nonce is stored only after the signature has matched, so a refused request does not use it
  // up. A request that a fault then drops has used it, and a retry has to be signed with a fresh
  // one.
  if (options_.refuse_reused_nonce && !nonces_.insert(nonce).second) return "SignatureNonceUsed";
  return {};
}

Answer Platform::Serve(const RecordedRequest& request) {
  Call call;
  call.request = request;
  call.op = OpOfPath(request.path);
  const bool has_body = !request.body.empty();
  // Of a repeated name the last value wins. When an escape is broken, params stays empty and the
  // request goes on, so with a good signature Model reports HotelId as missing.
  if (auto pairs = ParseFormPairs(has_body ? request.body : request.query)) {
    for (auto& [name, value] : *pairs) call.params.insert_or_assign(name, value);
  }

  std::unique_lock lock(mu_);
  // Numbered under the lock, so concurrent requests get different ids; the first is
  // "fake-request-1".
  const std::string request_id = "fake-request-" + std::to_string(next_request_++);
  // The signature is not looked at on this way out, so the recorded refusal stays empty. A known
  // path with another method is also answered 404, yet its recorded call keeps the op.
  if (!call.op || request.method != "POST") {
    calls_.push_back(std::move(call));
    return JSONAnswer(404, ErrorBody("InvalidAction.NotFound", "no such operation", request_id));
  }
  const Op op = *call.op;
  call.refusal = Verify(request, op);
  if (!call.refusal.empty()) {
    const std::string code = call.refusal;
    calls_.push_back(std::move(call));
    return JSONAnswer(403, ErrorBody(code, "the request signature was refused", request_id));
  }
  // The whole header value must match, so a charset parameter after the type is refused. This and
  // the checks above come before the fault lookup, which keeps faults away from such requests.
  if (has_body && request.HeaderValue("Content-Type") != "application/x-www-form-urlencoded") {
    calls_.push_back(std::move(call));
    return JSONAnswer(400, ErrorBody("InvalidParameter", "form body expected", request_id));
  }

  // The fault is copied, because it is used after the lock is released and another thread may
  // replace faults_ by then. Without a match the default Fault changes nothing.
  Fault fault;
  if (auto it = faults_.find(op); it != faults_.end()) {
    for (const Fault& f : it->second) {
      if (!f.only || f.only(call.params)) {
        fault = f;
        break;
      }
    }
  }
  int status = 200;
  // The model runs even when the fault will replace its answer. A BatchAddHotelRoom whose
  // connection is dropped has still added its rooms, as when a platform does the work but its
  // reply is lost.
  Value body = Model(op, call.params, fault.refuse, status);
  SetMember(body, "RequestId", request_id);
  calls_.push_back(std::move(call));
  // Released before fault.edit runs, so an edit may call the fake's own methods without deadlock.
  lock.unlock();

  Answer answer;
  if (fault.drop) {
    answer.cut = Answer::Cut::kBeforeHead;
  } else if (fault.status) {
    answer =
        JSONAnswer(*fault.status, ErrorBody(StatusCode(*fault.status), "fault answer", request_id));
  } else if (fault.body) {
    answer = Answer::JSON(200, *fault.body);
  } else if (fault.body_size) {
    answer = Answer::JSON(200, "");
    answer.generated_body = *fault.body_size;
  } else {
    if (fault.edit) fault.edit(body);
    answer = JSONAnswer(status, body);
  }
  // The delay applies to a drop too: the server waits first and closes the connection afterwards.
  answer.delay = fault.delay;
  return answer;
}

// The model's answer to a correctly signed request; `status` becomes 400 for a missing or
// malformed member. Called with mu_ held.
Value Platform::Model(Op op, const std::map<std::string, std::string>& params, bool refuse,
                      int& status) {
  auto param = [&](std::string_view name) -> const std::string* {
    auto it = params.find(std::string(name));
    return it == params.end() ? nullptr : &it->second;
  };
  // Sets the HTTP status as well as building the body, so callers only have to return the result.
  auto missing = [&](std::string_view name) {
    status = 400;
    return ErrorBody("MissingParameter", "missing " + std::string(name), "");
  };
  auto json_of_kind = [&](std::string_view name, jsonx::Kind kind) {
    const std::string* text = param(name);
    if (text == nullptr) return false;
    Value v;
    // Unmarshal's result tests true on failure, hence the negation; text that parses to another
    // kind is also turned down.
    return !jsonx::Unmarshal(*text, v) && v.kind() == kind;
  };
  // A refusal by the model is told by "Code" in the body alone. The HTTP status stays 200, even
  // for code 403 or 404.
  auto answer = [](std::int64_t code, Value result) {
    Value body = Value::MakeObject();
    body.Add("Code", code);
    body.Add("Message", code == 200 ? "success" : "refused");
    body.Add("Result", std::move(result));
    return body;
  };

  const std::string* hotel_id = param("HotelId");
  if (hotel_id == nullptr) return missing("HotelId");
  // May be end(). An unknown hotel is not an error yet, because missing or malformed members are
  // reported first.
  auto hotel = hotels_.find(*hotel_id);
  auto find_room = [&](const std::string& room_no) -> Room* {
    if (hotel == hotels_.end()) return nullptr;
    for (Room& room : hotel->second) {
      if (room.room_no == room_no) return &room;
    }
    return nullptr;
  };

  std::vector<std::string_view> required;
  switch (op) {
    case Op::kPushWelcome:
      required = {"RoomNo", "WelcomeText"};
      break;
    case Op::kPushWelcomeTextAndMusic:
    case Op::kCheckoutWithAK:
    case Op::kGetHotelRoomDevice:
      required = {"RoomNo"};
      break;
    case Op::kImportHotelConfig:
      required = {"ImportHotelConfig"};
      break;
    case Op::kAddOrUpdateWelcomeText:
      required = {"WelcomeText", "MusicUrl"};
      break;
    case Op::kBatchAddHotelRoom:
      required = {"RoomNoList"};
      break;
  }
  // Only presence is checked, so an empty value passes. The list order decides which name is
  // reported when several are missing.
  for (std::string_view name : required) {
    if (param(name) == nullptr) return missing(name);
  }
  // TemplateVariable is optional and is checked only when sent, while ImportHotelConfig is known
  // to be present by now.
  if ((op == Op::kImportHotelConfig && !json_of_kind("ImportHotelConfig", jsonx::Kind::kObject)) ||
      (op == Op::kPushWelcomeTextAndMusic && param("TemplateVariable") != nullptr &&
       !json_of_kind("TemplateVariable", jsonx::Kind::kObject))) {
    status = 400;
    return ErrorBody("InvalidParameter", "malformed JSON member", "");
  }

  switch (op) {
    case Op::kGetHotelRoomDevice: {
      if (refuse) return answer(403, Value());
      if (hotel == hotels_.end()) return answer(404, Value());
      Value list = Value::MakeArray();
      // An unknown room in a known hotel is answered with code 200 and an empty list; only an
      // unknown hotel gives 404.
      if (Room* room = find_room(*param("RoomNo"))) {
        for (const Speaker& s : room->speakers) {
          Value entry = Value::MakeObject();
          entry.Add("HotelId", *hotel_id);
          entry.Add("RoomNo", room->room_no);
          entry.Add("Sn", s.sn);
          entry.Add("Mac", s.mac);
          list.Push(std::move(entry));
        }
      }
      return answer(200, std::move(list));
    }
    case Op::kBatchAddHotelRoom: {
      std::vector<std::string> rooms;
      if (jsonx::Unmarshal(*param("RoomNoList"), rooms) || rooms.empty()) {
        status = 400;
        return ErrorBody("InvalidParameter", "malformed RoomNoList", "");
      }
      if (refuse || hotel == hotels_.end()) return answer(refuse ? 403 : 404, false);
      // The lookup is repeated for each entry, so a number listed twice, as in ["8001","8001"], is
      // added once. Rooms that already exist keep their speakers.
      for (const std::string& room_no : rooms) {
        if (find_room(room_no) == nullptr) hotel->second.push_back({room_no, {}});
      }
      return answer(200, true);
    }
    // Nothing from these two is stored. The answer depends only on whether the hotel is known, and
    // the sent values can be read from Calls.
    case Op::kImportHotelConfig:
    case Op::kAddOrUpdateWelcomeText:
      if (refuse) return answer(403, false);
      return answer(hotel == hotels_.end() ? 404 : 200, hotel != hotels_.end());
    case Op::kPushWelcome:
    case Op::kPushWelcomeTextAndMusic:
    case Op::kCheckoutWithAK: {
      if (refuse) return answer(403, false);
      const bool known = find_room(*param("RoomNo")) != nullptr;
      return answer(known ? 200 : 404, known);
    }
  }
  // Reached only by an Op value outside the enumerators, as each case above returns.
  return answer(500, Value());
}

}  // namespace kavel::testsupport::aligeniefake
