/*
 * Serves four internal HTTP endpoints for voice devices: listing them, showing one in detail,
 * creating Tmall rooms and sending a management action. New builds one shared State, and Module
 * registers handlers that all enter through Admit, which checks the internal token, the body, the
 * user credential and a free slot, in that order. A handler then asks the hotel management backend
 * with the user's own credential and compares the answer with the request before it turns to a
 * provider's reader or sender. Reads answer directly; the two changes go through Once, where
 * ChangeFlow runs the provider call and prepares both the answer sent now and the one kept for
 * repeats.
 */
#include "internal/modules/voicemanagement/voicemanagement.h"

#include <ctime>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/idempotency/idempotency.h"
#include "internal/platform/idempotency/run/run.h"
#include "internal/platform/jsonx/decode.h"
#include "internal/platform/jsonx/encode.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::modules::voicemanagement {

namespace {

namespace web = platform::web;
namespace httpjson = platform::httpjson;
namespace httpx = platform::httpx;
namespace idempotency = platform::idempotency;
namespace jsonx = platform::jsonx;
namespace crypto = platform::crypto;
namespace logx = platform::logx;

// ReplayOf and ChangeFlow::Execute build their bodies as text and add the newline by hand, so a
// change to trailing_newline has to be made there too.
constexpr httpjson::Framing kFraming{.content_type = "application/json", .trailing_newline = true};

constexpr std::size_t kMaxReadBodyBytes = 4096;
constexpr std::size_t kMaxRoomsBodyBytes = 32768;
constexpr std::size_t kMaxActionBodyBytes = 16384;
constexpr std::size_t kDecodeLimit = 65536;
// "Bearer " is 7 bytes long, so 8 asks for at least one byte of credential after it.
constexpr std::size_t kMinUserBytes = 8;
constexpr std::size_t kMaxUserBytes = 16384;
constexpr std::size_t kMaxIDBytes = 64;
// Counts bytes, not characters: a room filter in Chinese, at 3 bytes a character in UTF-8, may
// hold 66 of them.
constexpr std::size_t kMaxRoomFilterBytes = 200;
// Low enough that List can narrow the page number to int without overflow.
constexpr long long kMaxPage = 10000;
constexpr std::size_t kMaxRooms = 100;

// ^[a-zA-Z0-9_-]{1,64}$: safe to put into a lookup path as it is.
bool ValidID(std::string_view s) {
  // The loop alone would accept an empty string, which would leave an empty segment in the lookup
  // path. The upper bound is inclusive: 64 bytes pass, 65 do not.
  if (s.empty() || s.size() > kMaxIDBytes) return false;
  for (char c : s) {
    if (!core::ascii::IsAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The provider also becomes a part of the lookup path. It needs no character check because only
// these three exact spellings get through.
bool ValidProvider(std::string_view p) {
  return p == voice::kXiaodu || p == voice::kTmall || p == voice::kTCL;
}

// Matches provider and operation as a pair, with exact case: "welcome" passes for Xiaodu and is
// refused for TCL, though both names are known. An unknown provider matches no row, so action
// requests need no separate ValidProvider call. A new operation has to be added here before Act
// can see it.
bool AllowedOperation(std::string_view provider, std::string_view operation) {
  static constexpr std::tuple<std::string_view, std::string_view> kAllowed[] = {
      {voice::kXiaodu, "welcome"},
      {voice::kXiaodu, "reset"},
      {voice::kXiaodu, "deviceSync"},
      {voice::kTCL, "SIP"},
      {voice::kTCL, "SLEEP"},
      {voice::kTCL, "DOORBELL"},
      {voice::kTmall, "PushWelcome"},
      {voice::kTmall, "CheckoutWithAK"},
      {voice::kTmall, "PushWelcomeTextAndMusic"},
  };
  for (const auto& [p, op] : kAllowed) {
    if (p == provider && op == operation) return true;
  }
  return false;
}

// Request bodies.

struct ListingRequest {
  std::string hotel_id;
  std::string provider;
  std::string room;
  // Starts outside the accepted range of 1 to 10000, so a body without a page is refused instead
  // of listing some default page.
  long long page = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("hotel_id", &ListingRequest::hotel_id),
                           jsonx::Field("provider", &ListingRequest::provider),
                           jsonx::Field("room", &ListingRequest::room),
                           jsonx::Field("page", &ListingRequest::page));
  }
  // The room filter may be empty and may hold any characters, since it goes to the provider's
  // reader and not into a lookup path.
  bool Valid() const {
    return ValidID(hotel_id) && ValidProvider(provider) && page >= 1 && page <= kMaxPage &&
           room.size() <= kMaxRoomFilterBytes;
  }
};

struct DetailRequest {
  std::string hotel_id;
  std::string provider;
  std::string association_id;
  // The association revision the caller is working from. ShowDetail compares it with the backend's
  // current one and answers 409 when they differ.
  long long revision = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("hotel_id", &DetailRequest::hotel_id),
                           jsonx::Field("provider", &DetailRequest::provider),
                           jsonx::Field("association_id", &DetailRequest::association_id),
                           jsonx::Field("revision", &DetailRequest::revision));
  }
  bool Valid() const {
    return ValidID(hotel_id) && ValidID(association_id) && revision >= 1 && ValidProvider(provider);
  }
};

// Carries no provider because CreateRooms works for Tmall alone. Its revision is that of the
// project, whereas a detail or action request gives the revision of the device.
struct RoomsRequest {
  std::string hotel_id;
  long long revision = 0;
  std::string request_id;
  std::vector<std::string> rooms;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("hotel_id", &RoomsRequest::hotel_id),
                           jsonx::Field("revision", &RoomsRequest::revision),
                           jsonx::Field("request_id", &RoomsRequest::request_id),
                           jsonx::Field("rooms", &RoomsRequest::rooms));
  }
  // Between 1 and 100 rooms are accepted. The bound is on the count; the names go to the creator
  // as they came.
  bool Valid() const {
    return ValidID(hotel_id) && ValidID(request_id) && revision >= 1 && !rooms.empty() &&
           rooms.size() <= kMaxRooms;
  }
};

struct managementAction {
  std::string hotel_id;
  std::string provider;
  std::string association_id;
  long long revision = 0;
  std::string operation;
  std::string request_id;
  // Left as raw JSON because its shape depends on the operation: nothing here looks inside, and
  // Act passes it on to the sender.
  jsonx::RawMessage parameters;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("hotel_id", &managementAction::hotel_id),
                           jsonx::Field("provider", &managementAction::provider),
                           jsonx::Field("association_id", &managementAction::association_id),
                           jsonx::Field("revision", &managementAction::revision),
                           jsonx::Field("operation", &managementAction::operation),
                           jsonx::Field("request_id", &managementAction::request_id),
                           jsonx::Field("parameters", &managementAction::parameters));
  }
  // AllowedOperation settles the provider as well, which is why ValidProvider is not called here.
  bool Valid() const {
    return revision >= 1 && ValidID(hotel_id) && ValidID(association_id) && ValidID(request_id) &&
           AllowedOperation(provider, operation);
  }
};

// Listing and detail bodies: one object, only the listed members, nothing after it.
template <class T>
bool DecodeRead(std::string_view body, T& out) {
  // Unmarshal returns an error, so the negation means "decoded". Valid runs only on a decoded
  // body, and when the result is false the caller must not use `out`.
  return !jsonx::Unmarshal(body, out, {.refuse_unknown_members = true}) && out.Valid();
}

// Room creation and action bodies go through the strict reader.
template <class T>
bool DecodeChange(std::string_view body, T& out) {
  return !jsonx::DecodeBounded(body, out, kDecodeLimit) && out.Valid();
}

// The hotel management backend's answers. Missing members read as empty.

struct AuthorityProject {
  std::string hotel_id;
  std::string provider;
  // The request holds nothing to compare this with, so the handlers check that it is not empty. It
  // is the id handed to the provider as the project.
  std::string project_id;
  // A missing revision stays 0 and cannot match a request, since requests must give at least 1.
  long long revision = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("hotel_id", &AuthorityProject::hotel_id),
                           jsonx::Field("provider", &AuthorityProject::provider),
                           jsonx::Field("project_id", &AuthorityProject::project_id),
                           jsonx::Field("revision", &AuthorityProject::revision));
  }
};

// What the backend knows of one device. Identity, room, host and skill reach the provider from
// here and are not taken from the caller, who only names the association id.
struct AuthorityDevice {
  std::string id;
  std::string hotel_id;
  std::string provider;
  std::string identity;
  std::string vendor_room;
  long long revision = 0;
  std::string host_id;
  std::string skill_id;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("id", &AuthorityDevice::id),
                           jsonx::Field("hotel_id", &AuthorityDevice::hotel_id),
                           jsonx::Field("provider", &AuthorityDevice::provider),
                           jsonx::Field("identity", &AuthorityDevice::identity),
                           jsonx::Field("vendor_room", &AuthorityDevice::vendor_room),
                           jsonx::Field("revision", &AuthorityDevice::revision),
                           jsonx::Field("host_id", &AuthorityDevice::host_id),
                           jsonx::Field("skill_id", &AuthorityDevice::skill_id));
  }
};

struct Association {
  // False unless the backend says otherwise, so an answer that leaves it out permits no change.
  // The two reading handlers do not look at it.
  bool can_manage = false;
  std::optional<AuthorityProject> project;  // absent or null: no project on the platform
  AuthorityDevice device;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("can_manage", &Association::can_manage),
                           jsonx::Field("project", &Association::project),
                           jsonx::Field("device", &Association::device));
  }
};

struct AuthorityData {
  Association association;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("association", &AuthorityData::association));
  }
};

// The envelope around both lookups: {"data":{"association":{...}}}. An answer of {} still decodes,
// into an association without a project, and it is the handlers' checks that turn it away: List
// with 409, the others with 403.
struct AuthorityAnswer {
  AuthorityData data;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("data", &AuthorityAnswer::data));
  }
};

// Answers, members in ascending order of their names.

struct ListingAnswer {
  voicemanagement::Page data;
  std::string queried_at;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("data", &ListingAnswer::data),
                           jsonx::Field("queried_at", &ListingAnswer::queried_at));
  }
};

struct DetailAnswer {
  Detail data;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("data", &DetailAnswer::data));
  }
};

// The answer to the request that really ran the call. A repeat gets Replayed instead, which has no
// scope but says replayed, so the caller can tell the two apart.
struct CarriedOut {
  voice::Result data;
  std::string outcome;
  std::string scope;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("data", &CarriedOut::data),
                           jsonx::Field("outcome", &CarriedOut::outcome),
                           jsonx::Field("scope", &CarriedOut::scope));
  }
};

// Also the form in which an outcome is remembered: ReplayOf writes it and ChangeFlow::OutcomeOf
// reads it back from the store. Renaming a member would leave records kept under the old name
// partly unread.
struct Replayed {
  voice::Result data;
  std::string outcome;
  bool replayed = true;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("data", &Replayed::data),
                           jsonx::Field("outcome", &Replayed::outcome),
                           jsonx::Field("replayed", &Replayed::replayed));
  }
};

// RFC 3339 in UTC with whole seconds.
std::string UTCSeconds(std::chrono::system_clock::time_point t) {
  // gmtime_r fills a local tm, where gmtime would share one static buffer between concurrent
  // requests. strftime returns the length it wrote, 20 for "2024-05-01T10:00:00Z", and the string
  // is built from that length.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  return {buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm)};
}

// Used by the two reading handlers. Admit and the changes use Refuse, which also takes the context
// and a reason.
void Fail(web::ResponseWriter& w, int status, std::string_view code) {
  httpjson::WriteErrorBody(w, status, code, kFraming);
}

// A refusal of a change, with why for the access line (a short fixed text).
void Refuse(const core::Context& ctx, web::ResponseWriter& w, int status, std::string_view code,
            std::string_view reason) {
  httpjson::WriteRefusal(ctx, w, status, code, reason, kFraming);
}

// What the handlers share; the router's handlers hold it past the module's own life.
struct State {
  // Members are initialised in the order they are declared, and that order matters: the default
  // store is given `clock`, and `endpoint` takes a plain pointer from `actions`. Moving either
  // member further down would read it before it exists. A null clock or store is replaced by a
  // default; a store passed in keeps its own limits, as the limits in `options` are used only for
  // the default one.
  State(std::string origin_in, std::string token_in, Readers readers_in, voice::Senders senders_in,
        std::shared_ptr<const core::TimeSource> clock_in,
        std::shared_ptr<idempotency::RecordStore> actions_in, const Options& options)
      : origin(std::move(origin_in)),
        token(std::move(token_in)),
        readers(std::move(readers_in)),
        senders(std::move(senders_in)),
        clock(clock_in ? std::move(clock_in) : core::RealTime()),
        actions(actions_in ? std::move(actions_in)
                           : std::make_shared<idempotency::Store>(idempotency::Options{
                                 .max_records = options.max_records,
                                 .max_per_tenant = options.max_per_user,
                                 .ttl = options.retention,
                                 .expiry_from = idempotency::ExpiryFrom::kCreation,
                                 .clock = clock})),
        endpoint{.records = actions.get(),
                 .framing = kFraming,
                 .refusals = {.conflict = "ACTION_CONFLICT",
                              .in_progress = "ACTION_CONFLICT",
                              .full = "BUSY"},
                 .store = platform::metrics::Store::kVoiceManagement,
                 .gate = platform::metrics::Gate::kVoiceManagement,
                 .audit_message = "voice management action"} {
    auto client = httpx::Client::New(
        {.timeout = kAuthorityTimeout, .target = platform::metrics::Target::kManagement});
    if (client) http.emplace(std::move(*client));
  }

  const std::string origin;
  const std::string token;  // SHA-256 of "Bearer " + the internal token
  const Readers readers;
  const voice::Senders senders;
  const std::shared_ptr<const core::TimeSource> clock;
  // Absent only when no client could be built; every lookup then fails closed.
  std::optional<httpx::Client> http;
  // One pool for all four endpoints: slow listings use up the same slots that actions need.
  std::counting_semaphore<kSlots> slots{kSlots};
  // Owns the store that `endpoint` points into. It is const, so the pointer cannot be left behind
  // by a later reassignment.
  const std::shared_ptr<idempotency::RecordStore> actions;
  const idempotency::run::Endpoint endpoint;
};

// One admitted request: its deadline and the user's credential, which only ever goes to
// the hotel management backend.
struct Call {
  core::Context ctx;
  // The whole header value, "Bearer " included, because Ask sends it on as the Authorization
  // header unchanged.
  std::string user;
};

// Gives back a slot that was already taken; it does not take one itself. Build it only after
// try_acquire has succeeded, or the semaphore would count more slots than there are. Copying is
// deleted because each copy would release once more.
class SlotHeld {
 public:
  explicit SlotHeld(std::counting_semaphore<kSlots>& slots) : slots_(slots) {}
  ~SlotHeld() { slots_.release(); }
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;

 private:
  std::counting_semaphore<kSlots>& slots_;
};

// Looks at form and length only. Whether the credential is good for the hotel is for the backend
// to say, when Ask presents it.
bool ValidUser(std::string_view user) {
  return user.starts_with("Bearer ") && user.size() >= kMinUserBytes &&
         user.size() <= kMaxUserBytes;
}

// The checks every request passes, in order, then `run` under the request's deadline.
template <class Body>
using Run = void (*)(State&, web::ResponseWriter&, const Call&, const Body&, std::string_view raw);

// The order keeps refusals cheap: the token is checked before the body is read, and the slot is
// taken last, so a request refused earlier never occupies one. `run` is called directly and not
// handed to another thread, so the body, the raw text and the Call stay alive for as long as a
// handler uses them.
template <class Body>
void Admit(State& s, web::ResponseWriter& w, web::Request& r, std::size_t body_limit,
           bool (*decode)(std::string_view, Body&), Run<Body> run) {
  // Set before the first check, so that refusals carry these headers too.
  w.Header().Set("Content-Type", kFraming.content_type);
  w.Header().Set("Cache-Control", "no-store");
  // Both sides are SHA-256 digests and so equally long whatever the caller sent, and the
  // comparison takes the same time wherever they differ.
  if (!crypto::ConstantTimeEqual(crypto::SHA256(r.header.Get("Authorization")), s.token)) {
    return Refuse(r.Context(), w, 401, "UNAUTHORIZED", "internal token refused");
  }
  // Has to come before ReadBody, which reads under this limit.
  r.SetBodyLimit(body_limit);
  const core::Result<std::string> raw = r.ReadBody();
  Body body;
  if (!raw || !decode(*raw, body)) {
    return Refuse(r.Context(), w, 400, "INVALID_REQUEST", "invalid body");
  }
  std::string user = r.header.Get("X-User-Authorization");
  if (!ValidUser(user)) return Refuse(r.Context(), w, 401, "USER_REQUIRED", "no user credential");
  // Does not wait: when the slots are taken the caller gets 429 at once instead of queueing.
  if (!s.slots.try_acquire()) {
    platform::metrics::CountGateRefusal(platform::metrics::Gate::kVoiceManagement);
    return Refuse(r.Context(), w, 429, "BUSY", "no slot free");
  }
  // Released by the destructor when Admit ends, also if the handler throws, so the slot covers
  // both the backend lookup and the provider call.
  const SlotHeld slot(s.slots);
  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kRequestDeadline);
  // The raw text goes along because the changes are fingerprinted by their exact bytes. The
  // reading handlers ignore it.
  run(s, w, Call{ctx, std::move(user)}, body, *raw);
  cancel();
}

// Authority lookups. The path parts have passed the identifier rule.

std::string ProjectPath(std::string_view hotel_id, std::string_view provider) {
  // Asks for the smallest page: callers use only the project and can_manage from the answer, not a
  // list.
  return "/api/v1/hotels/" + std::string(hotel_id) + "/voice-management/" + std::string(provider) +
         "?page=1&per_page=1";
}

std::string AssociationPath(std::string_view hotel_id, std::string_view provider,
                            std::string_view association_id) {
  return "/api/v1/hotels/" + std::string(hotel_id) + "/voice-management/" + std::string(provider) +
         "/associations/" + std::string(association_id);
}

// The two lookups as the log names them, without ids.
constexpr std::string_view kProjectRoute = "/api/v1/hotels/{hotel}/voice-management/{provider}";
constexpr std::string_view kAssociationRoute =
    "/api/v1/hotels/{hotel}/voice-management/{provider}/associations/{association}";

// Sends the user's credential and not the internal token, so the backend decides by that user's
// rights. The status means something only when `error` is unset, so callers have to test the error
// first.
httpx::DoResult Ask(const State& s, const Call& call, const std::string& path,
                    std::string_view route) {
  if (!s.http) return {.body = {}, .status = 0, .error = httpx::ErrTransportUnknown};
  return httpx::Do(call.ctx, *s.http,
                   {.method = "GET",
                    .url = s.origin + path,
                    .headers = {{"Authorization", call.user}},
                    .route = std::string(route)});
}

// Gives nothing only when the body cannot be decoded. Members that are merely missing pass here as
// empty values, so each caller must still compare the result with its request, and must have
// checked for status 200 before.
std::optional<Association> Read(const httpx::DoResult& answer) {
  AuthorityAnswer decoded;
  if (jsonx::Unmarshal(answer.body, decoded)) return std::nullopt;
  return std::move(decoded.data.association);
}

// Returns a borrowed pointer that State owns, or null when the provider has no reader. Callers
// that need more than listing apply dynamic_cast to it; a cast of null is null again, so one check
// covers both a missing reader and one without that ability.
const Reader* ReaderFor(const State& s, std::string_view provider) {
  auto it = s.readers.find(provider);
  return it == s.readers.end() ? nullptr : it->second.get();
}

// Device listing.
void List(State& s, web::ResponseWriter& w, const Call& call, const ListingRequest& req,
          std::string_view) {
  const httpx::DoResult got = Ask(s, call, ProjectPath(req.hotel_id, req.provider), kProjectRoute);
  if (got.error) return Fail(w, 502, "AUTHORITY_UNAVAILABLE");
  // A backend refusal keeps its own status, 401 or 403. Other statuses, 404 and 500 alike, become
  // 502 on the next line.
  if (got.status == 401 || got.status == 403) return Fail(w, got.status, "FORBIDDEN");
  if (got.status != 200) return Fail(w, 502, "AUTHORITY_UNAVAILABLE");
  const std::optional<Association> authority = Read(got);
  if (!authority) return Fail(w, 502, "AUTHORITY_INVALID");
  if (!authority->project) return Fail(w, 409, "PROJECT_NOT_LINKED");
  // Anyone the backend lets see the project may list it; can_manage is for changes.
  const AuthorityProject& project = *authority->project;
  // The answer must be about the target that was asked for: a request for hotel "h1" answered with
  // a project of "h2" ends here with 403, before any provider is asked.
  if (project.hotel_id != req.hotel_id || project.provider != req.provider ||
      project.project_id.empty()) {
    return Fail(w, 403, "TARGET_MISMATCH");
  }
  // Reached only once the answer has matched the request; the returns above leave the lease
  // unaccepted. The other handlers keep the same order.
  got.lease.Accept();
  const Reader* reader = ReaderFor(s, req.provider);
  if (reader == nullptr) return Fail(w, 503, "PROVIDER_NOT_CONFIGURED");
  // The project id comes from the backend's answer and the room filter from the caller. The
  // identity stays empty because a listing is not about one device.
  core::Result<voicemanagement::Page> page =
      reader->Devices(call.ctx, {.Project = project.project_id,
                                 .Room = req.room,
                                 .Identity = {},
                                 .Page = static_cast<int>(req.page)});
  if (!page) return Fail(w, 502, "PROVIDER_QUERY_FAILED");
  // The time is taken after the provider has answered, not when the request came in.
  httpjson::writeJSON(w, 200, ListingAnswer{std::move(*page), UTCSeconds(s.clock->SystemNow())},
                      kFraming);
}

// Device detail.
void ShowDetail(State& s, web::ResponseWriter& w, const Call& call, const DetailRequest& req,
                std::string_view) {
  const httpx::DoResult got = Ask(
      s, call, AssociationPath(req.hotel_id, req.provider, req.association_id), kAssociationRoute);
  if (got.error) return Fail(w, 502, "AUTHORITY_UNAVAILABLE");
  // Unlike in the listing, 404 and 409 are also passed on, under the same code, so the caller sees
  // the backend's status but one common reason.
  if (got.status == 401 || got.status == 403 || got.status == 404 || got.status == 409) {
    return Fail(w, got.status, "TARGET_NOT_AUTHORIZED");
  }
  if (got.status != 200) return Fail(w, 502, "AUTHORITY_UNAVAILABLE");
  const std::optional<Association> authority = Read(got);
  if (!authority) return Fail(w, 502, "AUTHORITY_INVALID");
  // A missing project becomes an empty one, whose hotel id cannot equal the requested one, as
  // ValidID refuses empty ids. The comparison below therefore covers this case as well.
  const AuthorityProject project = authority->project.value_or(AuthorityProject{});
  const AuthorityDevice& device = authority->device;
  if (project.hotel_id != req.hotel_id || project.provider != req.provider ||
      project.project_id.empty() || device.id != req.association_id ||
      device.hotel_id != req.hotel_id || device.provider != req.provider ||
      device.identity.empty()) {
    return Fail(w, 403, "TARGET_NOT_AUTHORIZED");
  }
  got.lease.Accept();
  // Tested after the target checks, so only a caller who may see the device learns that it
  // changed. With revision 3 in the request and 4 at the backend the answer is 409.
  if (device.revision != req.revision) return Fail(w, 409, "ASSOCIATION_CHANGED");
  const auto* reader = dynamic_cast<const DetailReader*>(ReaderFor(s, req.provider));
  if (reader == nullptr) return Fail(w, 503, "DETAIL_NOT_AVAILABLE");
  core::Result<Detail> detail = reader->DeviceDetail(call.ctx, {.Project = project.project_id,
                                                                .Room = device.vendor_room,
                                                                .Identity = device.identity,
                                                                .Page = 0});
  if (!detail) return Fail(w, 502, "PROVIDER_QUERY_FAILED");
  // The provider has to answer for the very device and room it was asked about; otherwise the
  // caller would be shown the state of another one.
  if (detail->Identity != device.identity || detail->Room != device.vendor_room) {
    return Fail(w, 502, "PROVIDER_SCOPE_MISMATCH");
  }
  httpjson::writeJSON(w, 200, DetailAnswer{std::move(*detail)}, kFraming);
}

// What a carried-out request came to. An outcome that may have taken effect is never
// called a refusal, so "unknown" is decided first.
std::string DecideOutcome(const voice::Report& report, bool action) {
  // Success without Accepted counts as "unknown", not as a refusal. An unsupported operation is
  // "rejected" for an action but falls through to "unknown" for room creation, where `action` is
  // false. An error that matches none of the listed kinds also ends as "unknown", so the caller
  // does not take it for proof that nothing happened.
  const core::Error& err = report.error;
  if (!err) return report.result.Accepted ? "accepted" : "unknown";
  if (core::Is(err, voice::ErrResultUnknown)) return "unknown";
  if (core::Is(err, voice::ErrInvalidRequest) || core::Is(err, voice::ErrNotConfigured) ||
      core::Is(err, voice::ErrProviderRejected) ||
      (action && core::Is(err, voice::ErrUnsupportedOperation))) {
    return "rejected";
  }
  return "unknown";
}

// The status is 200 even for "rejected": the request was carried through, and its outcome is told
// in the body.
idempotency::Answer ReplayOf(const voice::Result& result, std::string outcome) {
  std::string body = jsonx::Marshal(Replayed{result, std::move(outcome), true});
  body.push_back('\n');
  return {200, std::move(body)};
}

// Who asked for what, for the audit record of a carried-out or replayed change.
struct AuditFields {
  // These views own nothing. They point into the request and the Call, which Admit keeps alive
  // until the handler returns.
  std::string_view operation;
  std::string_view provider;
  std::string_view hotel_id;
  std::string_view association_id;  // empty for room creation
  std::string_view caller_request_id;
  std::string_view user;  // the credential itself; only a short digest of it is written
};

// Enough of the credential's digest to tell users apart in the log, too little to stand in
// for it anywhere.
constexpr std::size_t kUserDigestHex = 16;

// Serves outcomes that did not come from this flow's own Execute, a remembered one and an unknown
// one. The names match those in ChangeFlow::Outcome, so the audit records read alike.
std::vector<logx::Attr> OutcomeAttrs(const voice::Result& result, std::string_view outcome) {
  return {logx::Attr("outcome", outcome), logx::Attr("deliveries", voice::DeliveriesText(result))};
}

// A room creation's or an action's half of its idempotent run.
class ChangeFlow final : public idempotency::run::Flow {
 public:
  // Keeps references to `audit` and `call`, so both must outlive the flow. Once builds the flow on
  // its own stack and uses it only within that call.
  ChangeFlow(const AuditFields& audit, std::string_view scope, bool action,
             const std::function<voice::Report()>& call)
      : audit_(audit), scope_(scope), action_(action), call_(call) {}

  // The user appears as the first 16 hex digits, 64 bits, of the credential's SHA-256. Once uses
  // the full digest as the tenant.
  std::vector<logx::Attr> Who() const override {
    return {logx::Attr("operation", audit_.operation),
            logx::Attr("provider", audit_.provider),
            logx::Attr("hotel_id", audit_.hotel_id),
            logx::Attr("association_id", audit_.association_id),
            logx::Attr("caller_request_id", audit_.caller_request_id),
            logx::Attr("user_digest", crypto::SHA256Hex(audit_.user).substr(0, kUserDigestHex))};
  }

  // The context passed in is not used: `call_` already captured the request's context, with its
  // deadline.
  idempotency::run::Executed Execute(const core::Context&) override {
    voice::Report report = call_();
    std::string outcome = DecideOutcome(report, action_);
    // Outcome and deliveries are copied into members now because the result and the outcome string
    // are moved into the sent body further down, and Outcome() is asked for them later.
    outcome_ = outcome;
    // Room creation reports rooms, not speakers.
    if (action_) voice::CountDeliveries(audit_.provider, report.result);
    deliveries_ = voice::DeliveriesText(report.result);
    // `kept` is what a repeat will receive and has to be built before the moves below. The reasons
    // are string literals, so these views stay valid after the report is gone; an accepted call
    // has an empty reason.
    idempotency::run::Executed executed{.attempted = !voice::NothingSent(report),
                                        .sent = {},
                                        .kept = ReplayOf(report.result, outcome),
                                        .reason = outcome == "accepted" ? std::string_view()
                                                  : outcome == "rejected"
                                                      ? std::string_view("platform rejected")
                                                      : std::string_view("result unknown")};
    std::string body = jsonx::Marshal(
        CarriedOut{std::move(report.result), std::move(outcome), std::string(scope_)});
    body.push_back('\n');
    executed.sent = {200, std::move(body)};
    return executed;
  }

  // Has something to tell only after Execute; before that both strings are empty.
  std::vector<logx::Attr> Outcome() const override {
    return {logx::Attr("outcome", outcome_), logx::Attr("deliveries", deliveries_)};
  }

  // In a replay this flow has not executed anything, so its own members are empty and the
  // attributes must come from the stored answer.
  std::vector<logx::Attr> OutcomeOf(const idempotency::Answer& kept) const override {
    Replayed remembered;
    // The remembered body is this module's own JSON; an unreadable one still gets a record.
    (void)jsonx::Unmarshal(kept.body, remembered);
    return OutcomeAttrs(remembered.data, remembered.outcome);
  }

  // Both the answer and the audit attributes carry an empty result. As the body comes from
  // ReplayOf, it says replayed too.
  idempotency::run::Settled Unknown() const override {
    return {ReplayOf({}, "unknown"), OutcomeAttrs({}, "unknown")};
  }

 private:
  const AuditFields& audit_;
  std::string_view scope_;
  bool action_;
  const std::function<voice::Report()>& call_;
  std::string outcome_;
  std::string deliveries_;
};

// Runs `call` once per key; a repeat with the same raw body replays the remembered
// outcome, anything else under the key while it is taken is a conflict. The request's slot
// is already held: the store's admission only counts the user's share.
void Once(State& s, web::ResponseWriter& w, const Call& call, std::string_view key_text,
          std::string_view raw, std::string_view scope, bool action, const AuditFields& audit,
          const std::function<voice::Report()>& run) {
  ChangeFlow flow(audit, scope, action, run);
  // The tenant is the digest of the credential, so the per-user limit counts per credential: a
  // user with a renewed one starts a new share. With `take` and `give` null, no further slot is
  // taken beside the one Admit holds.
  const idempotency::Admission admission{
      .take = nullptr, .give = nullptr, .tenant = crypto::SHA256Hex(call.user)};
  // Bodies are compared by the digest of their bytes, so a repeat must be sent unchanged: the same
  // JSON with other spacing or member order counts as a different body.
  idempotency::run::Once(s.endpoint, flow, w, call.ctx, crypto::SHA256(key_text),
                         crypto::SHA256(raw), admission);
}

// Key texts: the user's credential, the hotel and the request id, NUL between them; room
// creation adds its marker so it never meets an action's id.
std::string KeyText(std::string_view user, std::string_view hotel_id, std::string_view marker,
                    std::string_view request_id) {
  // An action gives user, hotel, "r1" and a room creation user, hotel, "rooms", "r1", each joined
  // by NUL. The association id is not part of the key, so reusing "r1" for another device of the
  // same hotel meets the same key with a different body and conflicts. The credential is part of
  // it, so a repeat under a renewed credential is a new request.
  std::string key(user);
  key.push_back('\0');
  key.append(hotel_id);
  key.push_back('\0');
  if (!marker.empty()) {
    key.append(marker);
    key.push_back('\0');
  }
  key.append(request_id);
  return key;
}

// Tmall room creation.
void CreateRooms(State& s, web::ResponseWriter& w, const Call& call, const RoomsRequest& req,
                 std::string_view raw) {
  // Noted before the lookup, so that the refusals below have provider and hotel in the context as
  // well.
  core::Note(call.ctx, "provider", voice::kTmall);
  core::Note(call.ctx, "hotel", req.hotel_id);
  const httpx::DoResult got = Ask(s, call, ProjectPath(req.hotel_id, voice::kTmall), kProjectRoute);
  // Changes do not pass the backend's status on: no answer, a refusal and a server error all
  // become 403.
  if (got.error || got.status != 200) {
    return Refuse(call.ctx, w, 403, "TARGET_NOT_AUTHORIZED", "authority refused or failed");
  }
  const std::optional<Association> authority = Read(got);
  if (!authority) return Refuse(call.ctx, w, 502, "AUTHORITY_INVALID", "authority unreadable");
  // Seeing the project is enough for a listing, but a change also needs can_manage. `project` is
  // tested before it is dereferenced.
  if (!authority->can_manage || !authority->project ||
      authority->project->hotel_id != req.hotel_id ||
      authority->project->provider != voice::kTmall || authority->project->project_id.empty()) {
    return Refuse(call.ctx, w, 403, "TARGET_NOT_AUTHORIZED", "target not authorized");
  }
  got.lease.Accept();
  const AuthorityProject& project = *authority->project;
  // Lookup and revision check run for repeats too, before the store is asked. A repeat sent after
  // the project's revision moved gets 409, not the remembered answer.
  if (project.revision != req.revision) {
    return Refuse(call.ctx, w, 409, "ASSOCIATION_CHANGED", "revision changed");
  }
  const auto* creator = dynamic_cast<const RoomCreator*>(ReaderFor(s, voice::kTmall));
  if (creator == nullptr) {
    return Refuse(call.ctx, w, 503, "PROVIDER_NOT_CONFIGURED", "provider not configured");
  }
  const AuditFields audit{.operation = "CreateRooms",
                          .provider = voice::kTmall,
                          .hotel_id = req.hotel_id,
                          .association_id = {},
                          .caller_request_id = req.request_id,
                          .user = call.user};
  // The closure captures by reference the project, the request and the creator, so it may run only
  // while this function is still active. The creator's error travels inside the Report, where
  // DecideOutcome judges it; it is not answered here directly.
  Once(s, w, call, KeyText(call.user, req.hotel_id, "rooms", req.request_id), raw, "hotel", false,
       audit, [&]() -> voice::Report {
         core::Result<voice::Result> created =
             creator->CreateRooms(call.ctx, project.project_id, req.rooms);
         if (!created) return {{}, created.error()};
         return {std::move(*created), {}};
       });
}

// Management action.
void Act(State& s, web::ResponseWriter& w, const Call& call, const managementAction& req,
         std::string_view raw) {
  core::Note(call.ctx, "provider", req.provider);
  core::Note(call.ctx, "hotel", req.hotel_id);
  const httpx::DoResult got = Ask(
      s, call, AssociationPath(req.hotel_id, req.provider, req.association_id), kAssociationRoute);
  if (got.error || got.status != 200) {
    return Refuse(call.ctx, w, 403, "TARGET_NOT_AUTHORIZED", "authority refused or failed");
  }
  const std::optional<Association> authority = Read(got);
  if (!authority) return Refuse(call.ctx, w, 502, "AUTHORITY_INVALID", "authority unreadable");
  const AuthorityProject project = authority->project.value_or(AuthorityProject{});
  const AuthorityDevice& device = authority->device;
  // Stricter than the detail check by can_manage. A missing project was replaced by an empty one
  // and fails on its hotel id.
  if (!authority->can_manage || project.hotel_id != req.hotel_id ||
      project.provider != req.provider || device.id != req.association_id ||
      device.hotel_id != req.hotel_id || device.provider != req.provider ||
      device.identity.empty() || project.project_id.empty()) {
    return Refuse(call.ctx, w, 403, "TARGET_NOT_AUTHORIZED", "target not authorized");
  }
  got.lease.Accept();
  if (device.revision != req.revision) {
    return Refuse(call.ctx, w, 409, "ASSOCIATION_CHANGED", "revision changed");
  }
  // Known only from the backend's answer, hence noted this late; an empty room is left out.
  if (!device.vendor_room.empty()) core::Note(call.ctx, "room", device.vendor_room);
  auto sender = s.senders.find(req.provider);
  // A provider may be missing or registered with an empty sender. Both are refused before Once, so
  // the refusal is not remembered and the same request id can be used again later.
  if (sender == s.senders.end() || !sender->second) {
    return Refuse(call.ctx, w, 503, "PROVIDER_NOT_CONFIGURED", "provider not configured");
  }
  const bool tmall = req.provider == voice::kTmall;
  // HotelID is our own hotel id, ExternalHotelID the project id on the provider's platform. For
  // project "p7" and room "101" the Tmall address is "p7&101"; for the other providers it is the
  // device's identity.
  const voice::Target target{
      .BindingFingerprint = {},
      .RoomID = {},
      .DeploymentID = {},
      .HotelID = req.hotel_id,
      .DeviceID = device.host_id,
      .Protocol = "mqtt",
      .ExternalHotelID = project.project_id,
      .RoomNo = device.vendor_room,
      // The Tmall client addresses a room as "<hotel>&<room>"; the others a device.
      .CUIDs = {tmall ? project.project_id + "&" + device.vendor_room : device.identity},
      .SkillID = device.skill_id,
  };
  const AuditFields audit{.operation = req.operation,
                          .provider = req.provider,
                          .hotel_id = req.hotel_id,
                          .association_id = req.association_id,
                          .caller_request_id = req.request_id,
                          .user = call.user};
  // The scope tells the caller how far the action reached, the room for Tmall and the device
  // otherwise, in line with the address chosen above. The closure holds references to locals and
  // must run before this function returns.
  Once(s, w, call, KeyText(call.user, req.hotel_id, {}, req.request_id), raw,
       tmall ? "room" : "device", true, audit,
       [&] { return sender->second->Send(call.ctx, target, req.operation, req.parameters); });
}

// Callers name Body explicitly; from it the compiler picks the matching DecodeRead or
// DecodeChange, so decoder and handler cannot disagree about the request type. The handler holds
// its own share of the State.
template <class Body>
web::Handler Endpoint(const std::shared_ptr<State>& state, std::size_t body_limit,
                      bool (*decode)(std::string_view, Body&), Run<Body> run) {
  return [state, body_limit, decode, run](web::ResponseWriter& w, web::Request& r) {
    Admit(*state, w, r, body_limit, decode, run);
  };
}

class Module final : public platform::Module {
 public:
  explicit Module(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::string Name() const override { return "voice-management"; }

  // Everything else it needs is asked for per request.
  core::Error Ready(const core::Context& ctx) const override { return state_->actions->Ready(ctx); }

  // Stops at the first route the router refuses and returns that error; routes registered before
  // it stay in the router.
  core::Error Register(web::Router& router) const override {
    const std::pair<std::string_view, web::Handler> routes[] = {
        {"POST /internal/api/v1/voice-management/devices",
         Endpoint<ListingRequest>(state_, kMaxReadBodyBytes, DecodeRead, List)},
        {"POST /internal/api/v1/voice-management/device-detail",
         Endpoint<DetailRequest>(state_, kMaxReadBodyBytes, DecodeRead, ShowDetail)},
        {"POST /internal/api/v1/voice-management/tmall/rooms",
         Endpoint<RoomsRequest>(state_, kMaxRoomsBodyBytes, DecodeChange, CreateRooms)},
        {"POST /internal/api/v1/voice-management/actions",
         Endpoint<managementAction>(state_, kMaxActionBodyBytes, DecodeChange, Act)},
    };
    for (const auto& [pattern, handler] : routes) {
      // The Error converts to true when there is one, so the body runs on failure.
      if (core::Error err = router.Handle(pattern, handler)) {
        return err;
      }
    }
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// Trailing slashes are cut from the origin because the lookup paths begin with one: "host//"
// becomes "host".
platform::ModulePtr New(std::string_view origin, std::string_view internal_token, Readers readers,
                        voice::Senders senders, Options options) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  // The token is hashed together with its "Bearer " prefix, so Admit can hash the Authorization
  // header as a whole, and State keeps the digest rather than the token.
  return std::make_shared<const Module>(std::make_shared<State>(
      std::string(origin), crypto::SHA256("Bearer " + std::string(internal_token)),
      std::move(readers), std::move(senders), options.clock, options.records, options));
}

}  // namespace kavel::modules::voicemanagement
