/*
 * Serves two voice endpoints behind a bearer token: a POST that runs an action under an
 * idempotency key, and a GET that tells which providers have a usable target for a device. New
 * checks the parts, settles the record store and wraps both handlers, which share one State. An
 * action is decoded and validated, then handed as an ActionFlow to idempotency::run::Once, which
 * is given callbacks for execution, audit fields and slots. An eligibility query takes a slot and
 * lookup room, resolves its providers at once and compares each target with the query.
 */
#include "internal/modules/voice/action_module.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/core/fiber.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpjson/bearer.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpx/form.h"
#include "internal/platform/idempotency/idempotency.h"
#include "internal/platform/idempotency/run/run.h"
#include "internal/platform/jsonx/decode.h"
#include "internal/platform/jsonx/encode.h"
#include "internal/platform/logx/logx.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::modules::voice {

namespace {

namespace web = platform::web;
namespace httpjson = platform::httpjson;
namespace httpx = platform::httpx;
namespace idempotency = platform::idempotency;
namespace jsonx = platform::jsonx;
namespace crypto = platform::crypto;

// Action answers are remembered and replayed as bytes, so they carry no line feed.
constexpr httpjson::Framing kActionFraming{.content_type = "application/json; charset=utf-8",
                                           .trailing_newline = false};
constexpr httpjson::Framing kEligibilityFraming{.content_type = "application/json",
                                                .trailing_newline = true};

constexpr std::size_t kMaxQueryIDBytes = 64;

// Operations in progress over both endpoints. Taken without waiting: a full module refuses.
class Slots {
 public:
  // A failed exchange reloads `used`, so the limit is tested again before each try and the count
  // never passes kMaxOperations, not even briefly.
  bool TryTake() {
    int used = used_.load();
    while (used < kMaxOperations) {
      if (used_.compare_exchange_weak(used, used + 1)) return true;
    }
    return false;
  }
  // Must be paired with one successful TryTake; an extra call would let in one operation too many.
  void Give() { used_.fetch_sub(1); }

 private:
  std::atomic<int> used_{0};
};

// Gives an eligibility slot back however the request ends.
class SlotHeld {
 public:
  // Takes over a slot the caller already holds; it does not take one itself.
  explicit SlotHeld(Slots& slots) : slots_(slots) {}
  ~SlotHeld() { slots_.Give(); }
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;

 private:
  Slots& slots_;
};

// What the handlers share; the router holds it past the module's own life.
struct State {
  State(std::shared_ptr<const Service> service_in,
        std::shared_ptr<idempotency::RecordStore> records_in, std::size_t lookup_workers)
      : service(std::move(service_in)),
        records(std::move(records_in)),
        endpoint{.records = records.get(),
                 .framing = kActionFraming,
                 .refusals = {.conflict = "IDEMPOTENCY_CONFLICT",
                              .in_progress = "REQUEST_IN_PROGRESS",
                              .full = "CAPACITY_EXCEEDED"},
                 .store = platform::metrics::Store::kVoice,
                 .gate = platform::metrics::Gate::kVoice,
                 .audit_message = "voice action"},
        max_lookups(lookup_workers) {}

  std::shared_ptr<const Service> service;
  std::shared_ptr<idempotency::RecordStore> records;
  // Holds a raw pointer taken from `records`, so `records` must stay declared above it: members
  // are initialized in declaration order, and the shared_ptr keeps the store alive.
  idempotency::run::Endpoint endpoint;
  Slots slots;
  // The eligibility lookups running beside their requests, as child coroutines, and their
  // bound.
  const std::size_t max_lookups;
  std::atomic<std::size_t> lookups_running{0};

  // Takes room for `n` lookups at once, or none.
  bool TakeLookups(std::size_t n) {
    // Adds first and undoes on failure. With a bound of 4 and 3 running, asking for 2 gives 5, so
    // the 2 are taken off again and the call refuses. A call that overlaps the undo may be refused
    // although room is left, but granted lookups never exceed the bound.
    if (lookups_running.fetch_add(n, std::memory_order_acq_rel) + n <= max_lookups) return true;
    lookups_running.fetch_sub(n, std::memory_order_acq_rel);
    return false;
  }
};

// {"data": result} on success, {"data": result, "error": code} otherwise.
struct ActionAnswer {
  Result data;
  std::string error;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("data", &ActionAnswer::data),
                           jsonx::Field("error", &ActionAnswer::error, jsonx::kOmitEmpty));
  }
};

// The two tables built from this differ only in the code that goes with a 403.
httpjson::ErrorTable ExecuteErrors(std::string access_denied_code) {
  return httpjson::ErrorTable(
      {
          {ErrInvalidRequest, {400, "INVALID_REQUEST"}},
          {ErrUnsupportedOperation, {400, "UNSUPPORTED_OPERATION"}},
          {ErrNotConfigured, {503, "SOURCE_NOT_READY"}},
          {ErrAccessDenied, {403, std::move(access_denied_code)}},
          {ErrProviderRejected, {502, "PROVIDER_REJECTED"}},
      },
      // Deadlines and unknown provider outcomes alike: the action may have happened.
      {502, "RESULT_UNKNOWN"});
}

// Static tables are built on first use and kept until the program ends. Answer keeps a view of the
// code it finds here, which a table built per call would leave dangling.
const httpjson::ErrorTable& ExecuteErrorsFor(const Action& action) {
  static const httpjson::ErrorTable kHotel = ExecuteErrors("HOTEL_CONFIGURATION_ACCESS_DENIED");
  static const httpjson::ErrorTable kDevice = ExecuteErrors("VOICE_ACCESS_DENIED");
  return action.IsHotelConfiguration() ? kHotel : kDevice;
}

// An executed action's status and body, kept apart until written so that its audit record
// reads them instead of the bytes.
struct Executed {
  int status = 200;
  ActionAnswer body;
  std::string_view code;  // the error code, a fixed text; empty on success
};

// Why an action failed, for its access line; the request's notes add the upstream failure
// behind it, if there was one.
std::string_view FailureReason(const Executed& executed, bool sent) {
  if (executed.code.empty()) return {};
  // Before sending, an error without its own table entry still maps to 502 RESULT_UNKNOWN, and
  // here it reads "target lookup failed" because nothing went out. The same answer after sending
  // means that the outcome is unknown.
  if (!sent) {
    if (executed.status == 503) return "target lookup unavailable";
    if (executed.status >= 500) return "target lookup failed";
    return "refused before sending";
  }
  // A rejection and an unknown outcome both have status 502, so the code has to tell them apart
  // before the status is looked at.
  if (executed.code == "PROVIDER_REJECTED") return "provider rejected the action";
  if (executed.code == "RESULT_UNKNOWN") return "delivery outcome unknown";
  if (executed.status == 503) return "provider not ready";
  return "refused by the provider client";
}

// The result stays in the body on failure too, so the caller still sees what was delivered before
// the error.
Executed Answer(const Action& action, const Report& report) {
  if (!report.error) return {200, ActionAnswer{report.result, {}}, {}};
  const httpjson::ErrorAnswer& mapped = ExecuteErrorsFor(action).Lookup(report.error);
  return {mapped.status, ActionAnswer{report.result, mapped.code}, mapped.code};
}

// The audit outcome of an action: the answer's status and code and each speaker's outcome,
// never the parameters, the token or anything a platform said.
std::vector<platform::logx::Attr> OutcomeAttrs(int status, const ActionAnswer& sent) {
  namespace logx = platform::logx;
  return {logx::Attr("status", status),
          logx::Attr("code", sent.error.empty() ? std::string("OK") : sent.error),
          logx::Attr("accepted", sent.data.Accepted),
          logx::Attr("deliveries", DeliveriesText(sent.data))};
}

// Uses the action framing, so a refusal has the same content type and lack of a final newline as
// an executed answer.
void FailAction(const core::Context& ctx, web::ResponseWriter& w, int status, std::string_view code,
                std::string_view reason) {
  httpjson::WriteRefusal(ctx, w, status, code, reason, kActionFraming);
}

// The caller's key of an action: ["provider","hotel_id","device_id","request_id"].
std::string IdempotencyKey(const Action& action) {
  // JSON quoting keeps the parts apart: "a","bc" and "ab","c" give different keys, where plain
  // joining would give the same one. Operation and parameters are left out, so two requests that
  // differ only there share a key.
  return jsonx::Marshal(
      std::vector<std::string>{action.Provider, action.HotelID, action.DeviceID, action.RequestID});
}

// The action's half of its idempotent run.
class ActionFlow final : public idempotency::run::Flow {
 public:
  // Keeps references only, so the service and the action must outlive the flow; ServeAction
  // declares the action before it.
  ActionFlow(const Service& service, const Action& action) : service_(service), action_(action) {}

  std::vector<platform::logx::Attr> Who() const override {
    namespace logx = platform::logx;
    return {logx::Attr("operation", action_.Operation), logx::Attr("provider", action_.Provider),
            logx::Attr("hotel_id", action_.HotelID), logx::Attr("device_id", action_.DeviceID),
            logx::Attr("caller_request_id", action_.RequestID)};
  }

  idempotency::run::Executed Execute(const core::Context& ctx) override {
    auto [deadline, cancel] = core::Context::WithTimeout(ctx, kActionTimeout);
    // Kept in a member so that the deadline's context outlives this call.
    cancel_ = std::move(cancel);
    // Passed to the service by reference and read afterwards to separate failures before sending
    // from those after it.
    bool sent = false;
    const Report report = service_.Execute(deadline, action_, sent);
    CountDeliveries(action_.Provider, report.result);
    // Outcome reads this member, so its attributes describe the action only once Execute has run.
    executed_ = Answer(action_, report);
    idempotency::Answer answer{executed_.status, jsonx::Marshal(executed_.body)};
    // Copied before `answer` is moved below, so the remembered answer and the one sent are the
    // same bytes.
    idempotency::Answer kept = answer;
    // `sent` alone does not make an attempt: a report for which NothingSent holds counts as not
    // attempted.
    return {.attempted = sent && !NothingSent(report),
            .sent = std::move(answer),
            .kept = std::move(kept),
            .reason = FailureReason(executed_, sent)};
  }

  std::vector<platform::logx::Attr> Outcome() const override {
    return OutcomeAttrs(executed_.status, executed_.body);
  }

  // Works from the remembered answer instead of executed_, which is still at its defaults in a
  // flow that did not execute.
  std::vector<platform::logx::Attr> OutcomeOf(const idempotency::Answer& kept) const override {
    ActionAnswer sent;
    // Remembered bodies are this module's own JSON; an unreadable one still gets a record.
    (void)jsonx::Unmarshal(kept.body, sent);
    return OutcomeAttrs(kept.status, sent);
  }

  // Audited with the same 502 RESULT_UNKNOWN that ExecuteErrors falls back to, and with an empty
  // result because no report is at hand.
  idempotency::run::Settled Unknown() const override {
    return {idempotency::run::CrashAnswer(kActionFraming),
            OutcomeAttrs(502, ActionAnswer{Result{}, "RESULT_UNKNOWN"})};
  }

  // The deadline is released once the answer has been written.
  ~ActionFlow() override {
    // cancel_ is unset unless Execute ran.
    if (cancel_) cancel_();
  }
  // A copy would hold the same cancel function and could end the deadline while the original still
  // needs it.
  ActionFlow(const ActionFlow&) = delete;
  ActionFlow& operator=(const ActionFlow&) = delete;

 private:
  const Service& service_;
  const Action& action_;
  core::CancelFunc cancel_;
  Executed executed_;
};

void ServeAction(State& s, web::ResponseWriter& w, web::Request& r) {
  const core::Context& ctx = r.Context();
  // Has to come before ReadBody, which does the reading that this limits.
  r.SetBodyLimit(kMaxActionBodyBytes);
  core::Result<std::string> body = r.ReadBody();
  Action action;
  // The order matters: the body is dereferenced only after a successful read, and Valid sees only
  // an action that decoded without error.
  if (!body || jsonx::DecodeBounded(*body, action, kMaxActionBodyBytes) || !action.Valid()) {
    return FailAction(ctx, w, 400, "INVALID_REQUEST", "invalid action");
  }
  // Noted only after validation, so ids from a refused body do not reach the notes.
  core::Note(ctx, "provider", action.Provider);
  core::Note(ctx, "hotel", action.HotelID);
  if (!action.RoomID.empty()) core::Note(ctx, "room", action.RoomID);

  // The slot is offered as callbacks instead of being taken here, which leaves it to Once whether
  // and when to take one. The hotel is the tenant, so max_per_hotel is the store's limit for each
  // hotel.
  const idempotency::Admission admission{.take = [&s] { return s.slots.TryTake(); },
                                         .give = [&s] { s.slots.Give(); },
                                         .tenant = action.HotelID};
  // The digest passed to Once covers the raw body, so the same action with its fields in another
  // order has the same key but a different digest.
  ActionFlow flow(*s.service, action);
  idempotency::run::Once(s.endpoint, flow, w, ctx, IdempotencyKey(action), crypto::SHA256(*body),
                         admission);
}

// The four ids of an eligibility query.
struct EligibilityQuery {
  std::string hotel_id;
  std::string device_id;
  std::string room_id;
  std::string deployment_id;
};

bool IsQueryID(std::string_view s) {
  // Refusing an empty id is also what catches a name missing from the query.
  if (s.empty() || s.size() > kMaxQueryIDBytes) return false;
  for (char c : s) {
    if (!core::ascii::IsAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Exactly the four names, each once, each a short plain id.
std::optional<EligibilityQuery> ParseEligibilityQuery(std::string_view raw_query) {
  auto pairs = httpx::ParseQuery(raw_query);
  if (!pairs) return std::nullopt;
  EligibilityQuery q;
  // Points into `q`, so parsed values go straight to their fields; `seen` uses the same indexes.
  const std::array<std::pair<std::string_view, std::string*>, 4> fields = {{
      {"hotel_id", &q.hotel_id},
      {"device_id", &q.device_id},
      {"room_id", &q.room_id},
      {"deployment_id", &q.deployment_id},
  }};
  std::array<bool, 4> seen{};
  for (auto& [name, value] : *pairs) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].first != name) ++i;
    // The range test must come first: an unknown name leaves i at 4, one past the end of `seen`.
    if (i == fields.size() || seen[i]) return std::nullopt;
    seen[i] = true;
    *fields[i].second = std::move(value);
  }
  // A missing name needs no check of its own. Without deployment_id in the query, that field stays
  // empty and IsQueryID refuses it.
  for (const auto& field : fields) {
    if (!IsQueryID(*field.second)) return std::nullopt;
  }
  return q;
}

struct EligibilityAnswer {
  std::string deployment_id;
  std::string device_id;
  // This map and the next are keyed by provider name. A 200 answer has an entry for each provider
  // in both, false and "" where there is no active binding.
  std::map<std::string, bool> enabled;
  std::map<std::string, std::string> fingerprints;
  std::string hotel_id;
  std::string room_id;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("deployment_id", &EligibilityAnswer::deployment_id),
                           jsonx::Field("device_id", &EligibilityAnswer::device_id),
                           jsonx::Field("enabled", &EligibilityAnswer::enabled),
                           jsonx::Field("fingerprints", &EligibilityAnswer::fingerprints),
                           jsonx::Field("hotel_id", &EligibilityAnswer::hotel_id),
                           jsonx::Field("room_id", &EligibilityAnswer::room_id));
  }
};

// Takes no reason: callers that have one put it in the request's notes first.
void FailEligibility(web::ResponseWriter& w, int status, std::string_view code) {
  httpjson::WriteErrorBody(w, status, code, kEligibilityFraming);
}

// The order is part of the behaviour: entry 0 is resolved by the request itself, entries 1 and 2
// by child coroutines, and the first failure in this order decides the answer. The arrays of 2 and
// 3 in ServeEligibility and its two children are written out by hand, so a new provider needs
// changes there too.
constexpr std::array<std::string_view, 3> kEligibilityProviders = {kXiaodu, kTmall, kTCL};

// Room for lookups beside a request, given back however the request ends.
class LookupsHeld {
 public:
  // The room must already have been taken with TakeLookups for the same `n`; only the giving back
  // happens here.
  LookupsHeld(State& s, std::size_t n) : s_(s), n_(n) {}
  ~LookupsHeld() { s_.lookups_running.fetch_sub(n_, std::memory_order_acq_rel); }
  LookupsHeld(const LookupsHeld&) = delete;
  LookupsHeld& operator=(const LookupsHeld&) = delete;

 private:
  State& s_;
  std::size_t n_;
};

// One lookup beside the request: its answer, or what it threw.
struct Lookup {
  std::optional<core::Result<Target>> result;
  std::exception_ptr thrown;
  // Call it once, after the child has been joined: it moves the result out, and until then neither
  // member need be set.
  core::Result<Target> Get() {
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
  }
};

void ServeEligibility(State& s, web::ResponseWriter& w, web::Request& r) {
  const std::optional<EligibilityQuery> q = ParseEligibilityQuery(r.raw_query);
  if (!q) return FailEligibility(w, 400, "INVALID_REQUEST");
  const std::shared_ptr<const voice::Directory>& directory = s.service->Directory;
  // New accepts a service that has only a HotelDirectory, so this can be null in a running module;
  // actions are still served then.
  if (!directory) {
    core::Note(r.Context(), "reason", "directory not configured");
    return FailEligibility(w, 503, "SOURCE_NOT_READY");
  }
  // Taken after the query and directory checks, so requests refused there use no capacity.
  if (!s.slots.TryTake()) {
    platform::metrics::CountGateRefusal(platform::metrics::Gate::kVoice);
    return FailEligibility(w, 429, "CAPACITY_EXCEEDED");
  }
  const SlotHeld slot(s.slots);

  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kEligibilityTimeout);
  // The context is captured by an initializer because it is a structured binding, which lambdas
  // could not capture directly before C++20.
  auto resolve = [&directory, &ctx = ctx, &q](std::string_view provider) {
    return directory->Resolve(ctx, provider, q->hotel_id, q->device_id);
  };
  // All three at once, each into its own slot: two as child coroutines, one here. The walk
  // reads them only once all are in, so the answer never depends on which finished first.
  if (!s.TakeLookups(kEligibilityProviders.size() - 1)) {
    platform::metrics::CountGateRefusal(platform::metrics::Gate::kVoice);
    core::Note(r.Context(), "reason", "no lookup worker free");
    return FailEligibility(w, 503, "SOURCE_NOT_READY");
  }
  // Declared before the block with the children, so the room is given back only after they have
  // been joined.
  const LookupsHeld held(s, kEligibilityProviders.size() - 1);
  // Lives outside the block because the children write into it and it is read after they are gone.
  std::array<Lookup, 2> beside;
  std::optional<core::Result<Target>> first;
  {
    // None outlives the request: however this block ends, the children are joined first.
    auto lookup = [&resolve, &beside](std::size_t i) {
      return [&resolve, &beside, i] {
        // Keeps the exception inside the child and stores it; Get throws it again in the request's
        // own coroutine.
        try {
          // Child i handles provider i + 1, so beside[0] belongs to provider 1 and beside[1] to
          // provider 2.
          beside[i].result.emplace(resolve(kEligibilityProviders[i + 1]));
        } catch (...) {
          beside[i].thrown = std::current_exception();
        }
      };
    };
    core::fiber::Child second(lookup(0));
    core::fiber::Child third(lookup(1));
    // Declared after the children, so it is destroyed before them: if the lookup below throws, the
    // shared context is cancelled first and the joins need not wait out the full timeout. On a
    // normal exit it does nothing.
    struct CancelOnThrow {
      core::CancelFunc& cancel;
      ~CancelOnThrow() {
        if (std::uncaught_exceptions() > 0) cancel();
      }
    } cancel_on_throw{cancel};
    first.emplace(resolve(kEligibilityProviders[0]));
    // Both joins come before any read of `beside`, which has no lock of its own.
    second.Join();
    third.Join();
  }
  // Listed in provider order, so found[i] matches kEligibilityProviders[i] in the walk below. If
  // both children threw, the exception of beside[0] is the one that surfaces.
  std::array<core::Result<Target>, 3> found = {std::move(*first), beside[0].Get(), beside[1].Get()};
  cancel();

  EligibilityAnswer answer{.deployment_id = q->deployment_id,
                           .device_id = q->device_id,
                           .enabled = {},
                           .fingerprints = {},
                           .hotel_id = q->hotel_id,
                           .room_id = q->room_id};
  for (std::size_t i = 0; i < kEligibilityProviders.size(); ++i) {
    const std::string provider(kEligibilityProviders[i]);
    answer.enabled[provider] = false;
    answer.fingerprints[provider] = "";
    const core::Result<Target>& target = found[i];
    if (!target) {
      // No active binding is an ordinary answer: the provider keeps the false and "" set above,
      // and the walk goes on.
      if (core::Is(target.error(), ErrNoActiveBinding)) continue;
      core::Note(r.Context(), "reason", "target lookup failed");
      core::Note(r.Context(), "provider", provider);
      return FailEligibility(w, 503, "SOURCE_NOT_READY");
    }
    // Resolve was given only the hotel and the device, so a differing room or deployment shows up
    // here. A query for room r1 whose target now says r2 gets 409, even if an earlier provider
    // matched.
    if (target->HotelID != q->hotel_id || target->DeviceID != q->device_id ||
        target->RoomID != q->room_id || target->DeploymentID != q->deployment_id ||
        target->Protocol != "mqtt") {
      core::Note(r.Context(), "reason", "target changed");
      core::Note(r.Context(), "provider", provider);
      return FailEligibility(w, 409, "TARGET_CHANGED");
    }
    if (ValidateCUIDs(target->CUIDs)) {
      core::Note(r.Context(), "reason", "target speakers malformed");
      core::Note(r.Context(), "provider", provider);
      return FailEligibility(w, 503, "SOURCE_NOT_READY");
    }
    answer.enabled[provider] = true;
    // Hashes the target's JSON, so a change in any value that Marshal writes gives a new
    // fingerprint.
    answer.fingerprints[provider] = crypto::SHA256Hex(jsonx::Marshal(*target));
  }
  httpjson::writeJSON(w, 200, answer, kEligibilityFraming);
}

class Module final : public platform::Module {
 public:
  Module(std::shared_ptr<State> state, web::Handler action, web::Handler eligibility)
      : state_(std::move(state)),
        action_(std::move(action)),
        eligibility_(std::move(eligibility)) {}

  std::string Name() const override { return "voice"; }

  core::Error Ready(const core::Context& ctx) const override {
    const Service& service = *state_->service;
    // Either directory is enough, as in New; the store is asked only after this passes.
    if (!service.Directory && !service.HotelDirectory) return ErrNotConfigured;
    return state_->records->Ready(ctx);
  }

  core::Error Register(web::Router& router) const override {
    // A failure here leaves the eligibility route unregistered.
    if (core::Error err = router.Handle("POST /internal/api/v1/voice/actions", action_)) {
      return err;
    }
    return router.Handle("GET /internal/api/v1/voice/eligibility", eligibility_);
  }

 private:
  // The handlers hold the same state through their own captures; this pointer serves Ready.
  std::shared_ptr<State> state_;
  // Already behind the token check, which holds the token's digest and nothing else.
  web::Handler action_;
  web::Handler eligibility_;
};

}  // namespace

core::Result<std::shared_ptr<platform::Module>> New(std::shared_ptr<const Service> service,
                                                    std::string_view token, ModuleOptions options) {
  // The service is tested for null before its members are read, so the order of these conditions
  // matters.
  if (!service || (!service->Directory && !service->HotelDirectory) || service->Senders.empty() ||
      token.size() < kMinTokenBytes) {
    return ErrNotConfigured;
  }
  std::shared_ptr<idempotency::RecordStore> records = std::move(options.records);
  if (!records) {
    // Built only when the caller brings no store. With a store passed in, the record limits,
    // retention and clock in `options` are not used here.
    records = std::make_shared<idempotency::Store>(
        idempotency::Options{.max_records = options.max_records,
                             .max_per_tenant = options.max_per_hotel,
                             .ttl = options.retention,
                             .expiry_from = idempotency::ExpiryFrom::kCompletion,
                             .clock = std::move(options.clock)});
  }
  auto state =
      std::make_shared<State>(std::move(service), std::move(records), options.lookup_workers);

  // Captures the shared_ptr by value, so each copy of the handler keeps the state alive. Capturing
  // a reference would leave it dangling once New returns.
  web::Handler action = httpjson::protect(
      token, [state](web::ResponseWriter& w, web::Request& r) { ServeAction(*state, w, r); },
      kActionFraming);
  web::Handler checked = httpjson::protect(
      token, [state](web::ResponseWriter& w, web::Request& r) { ServeEligibility(*state, w, r); },
      kEligibilityFraming);
  // Refusals of the token check included: an eligibility answer is never cached.
  web::Handler eligibility = [checked = std::move(checked)](web::ResponseWriter& w,
                                                            web::Request& r) {
    // Set before the call, because `checked` may write the status and body itself, and a header
    // added after that would come too late.
    w.Header().Set("Cache-Control", "no-store");
    checked(w, r);
  };
  return std::shared_ptr<platform::Module>(
      std::make_shared<Module>(std::move(state), std::move(action), std::move(eligibility)));
}

}  // namespace kavel::modules::voice
