#include "internal/modules/voice/action_module.h"

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpjson/bearer.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpx/form.h"
#include "internal/platform/idempotency/idempotency.h"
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
  bool TryTake() {
    int used = used_.load();
    while (used < kMaxOperations) {
      if (used_.compare_exchange_weak(used, used + 1)) return true;
    }
    return false;
  }
  void Give() { used_.fetch_sub(1); }

 private:
  std::atomic<int> used_{0};
};

// Gives an eligibility slot back however the request ends.
class SlotHeld {
 public:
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
        std::shared_ptr<idempotency::RecordStore> records_in)
      : service(std::move(service_in)), records(std::move(records_in)) {}

  std::shared_ptr<const Service> service;
  std::shared_ptr<idempotency::RecordStore> records;
  Slots slots;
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
};

Executed Answer(const Action& action, const Report& report) {
  if (!report.error) return {200, ActionAnswer{report.result, {}}};
  const httpjson::ErrorAnswer& mapped = ExecuteErrorsFor(action).Lookup(report.error);
  return {mapped.status, ActionAnswer{report.result, mapped.code}};
}

idempotency::Answer UnknownAnswer() {
  return {502, jsonx::Marshal(httpjson::ErrorBody{"RESULT_UNKNOWN"})};
}

// The audit record of an action once its answer is settled, fresh or replayed. It holds the
// ids, the answer's status and code and each speaker's outcome: never the parameters, the
// token or anything a platform said.
void Audit(const Action& action, web::ResponseWriter& w, int status, const ActionAnswer& sent,
           bool replayed) {
  namespace logx = platform::logx;
  logx::Info("voice action", logx::Attr("operation", action.Operation),
             logx::Attr("provider", action.Provider), logx::Attr("hotel_id", action.HotelID),
             logx::Attr("device_id", action.DeviceID),
             logx::Attr("caller_request_id", action.RequestID), logx::Attr("status", status),
             logx::Attr("code", sent.error.empty() ? std::string("OK") : sent.error),
             logx::Attr("accepted", sent.data.Accepted),
             logx::Attr("deliveries", DeliveriesText(sent.data)), logx::Attr("replayed", replayed),
             logx::Attr("request_id", w.Header().Get("X-Request-ID")));
}

// The audit record of an answer known only as its bytes: a replay or a fixed answer.
void Audit(const Action& action, web::ResponseWriter& w, const idempotency::Answer& answer,
           bool replayed) {
  ActionAnswer sent;
  // Remembered bodies are this module's own JSON; an unreadable one still gets a record.
  (void)jsonx::Unmarshal(answer.body, sent);
  Audit(action, w, answer.status, sent, replayed);
}

// A shared record whose owner went away mid-action: it may or may not have been delivered.
idempotency::Answer OwnerLostAnswer() {
  return {502, jsonx::Marshal(ActionAnswer{Result{}, "RESULT_UNKNOWN"})};
}

void Write(web::ResponseWriter& w, const idempotency::Answer& answer) {
  w.Header().Set("Content-Type", kActionFraming.content_type);
  w.WriteHeader(answer.status);
  w.Write(answer.body);
}

void FailAction(web::ResponseWriter& w, int status, std::string_view code) {
  httpjson::WriteErrorBody(w, status, code, kActionFraming);
}

// The caller's key of an action: ["provider","hotel_id","device_id","request_id"].
std::string IdempotencyKey(const Action& action) {
  return jsonx::Marshal(
      std::vector<std::string>{action.Provider, action.HotelID, action.DeviceID, action.RequestID});
}

// Completes the pending record once, and gives its operation slot back even when the store
// could not keep the answer: that record then stays pending until its owner counts as lost,
// and retries are told the outcome is unknown.
void Finish(State& s, const idempotency::Ticket& ticket, const idempotency::Answer& answer,
            bool& finished) {
  if (finished) return;
  finished = true;
  // Not the request's context: the answer is kept even when the caller has gone.
  core::Result<bool> kept = s.records->Complete(core::Context::Background(), ticket, answer);
  if (!kept) platform::logx::Warn("action record not kept", platform::logx::Err(kept.error()));
  s.slots.Give();
}

void ServeAction(State& s, web::ResponseWriter& w, web::Request& r) {
  r.SetBodyLimit(kMaxActionBodyBytes);
  core::Result<std::string> body = r.ReadBody();
  Action action;
  if (!body || jsonx::DecodeBounded(*body, action, kMaxActionBodyBytes) || !action.Valid()) {
    return FailAction(w, 400, "INVALID_REQUEST");
  }

  const idempotency::Admission admission{
      .take = [&s] { return s.slots.TryTake(); }, .give = [&s] { s.slots.Give(); }, .tenant = {}};
  core::Result<idempotency::Begun> begun =
      s.records->Begin(r.Context(), IdempotencyKey(action), crypto::SHA256(*body), admission);
  // Without its record a retry could deliver again: refused before anything is sent.
  if (!begun) return FailAction(w, 503, "SOURCE_NOT_READY");
  namespace metrics = platform::metrics;
  switch (begun->outcome) {
    case idempotency::Outcome::kConflict:
      metrics::CountIdempotency(metrics::Store::kVoice, metrics::Idempotency::kConflict);
      return FailAction(w, 409, "IDEMPOTENCY_CONFLICT");
    case idempotency::Outcome::kInProgress:
      metrics::CountIdempotency(metrics::Store::kVoice, metrics::Idempotency::kInProgress);
      if (begun->owner_lost) {
        const idempotency::Answer unknown = OwnerLostAnswer();
        Audit(action, w, unknown, true);
        return Write(w, unknown);
      }
      return FailAction(w, 409, "REQUEST_IN_PROGRESS");
    case idempotency::Outcome::kReplay:
      metrics::CountIdempotency(metrics::Store::kVoice, metrics::Idempotency::kReplay);
      Audit(action, w, *begun->answer, true);
      return Write(w, *begun->answer);
    case idempotency::Outcome::kFull:
      metrics::CountGateRefusal(metrics::Gate::kVoice);
      return FailAction(w, 429, "CAPACITY_EXCEEDED");
    case idempotency::Outcome::kStarted:
      break;
  }

  // From here on every way out completes the record, or it would stay pending for good.
  const idempotency::Ticket& ticket = begun->ticket;
  bool finished = false;
  core::CancelFunc cancel;
  try {
    auto [ctx, cancel_ctx] = core::Context::WithTimeout(r.Context(), kActionTimeout);
    cancel = std::move(cancel_ctx);
    const Report report = s.service->Execute(ctx, action);
    CountDeliveries(action.Provider, report.result);
    const Executed executed = Answer(action, report);
    const idempotency::Answer answer{executed.status, jsonx::Marshal(executed.body)};
    Finish(s, ticket, answer, finished);
    Audit(action, w, executed.status, executed.body, false);
    Write(w, answer);
  } catch (...) {
    // Whatever happened may have reached a speaker: the record says unknown, so a retry
    // is answered from it instead of delivering again.
    platform::logx::Error("request panic",
                          platform::logx::Attr("request_id", w.Header().Get("X-Request-ID")));
    const idempotency::Answer unknown = UnknownAnswer();
    Finish(s, ticket, unknown, finished);
    Audit(action, w, unknown, false);
    Write(w, unknown);
  }
  if (cancel) cancel();
}

// The four ids of an eligibility query.
struct EligibilityQuery {
  std::string hotel_id;
  std::string device_id;
  std::string room_id;
  std::string deployment_id;
};

bool IsQueryID(std::string_view s) {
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
    if (i == fields.size() || seen[i]) return std::nullopt;
    seen[i] = true;
    *fields[i].second = std::move(value);
  }
  for (const auto& field : fields) {
    if (!IsQueryID(*field.second)) return std::nullopt;
  }
  return q;
}

struct EligibilityAnswer {
  std::string deployment_id;
  std::string device_id;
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

void FailEligibility(web::ResponseWriter& w, int status, std::string_view code) {
  httpjson::WriteErrorBody(w, status, code, kEligibilityFraming);
}

constexpr std::array<std::string_view, 3> kEligibilityProviders = {kXiaodu, kTmall, kTCL};

void ServeEligibility(State& s, web::ResponseWriter& w, web::Request& r) {
  const std::optional<EligibilityQuery> q = ParseEligibilityQuery(r.raw_query);
  if (!q) return FailEligibility(w, 400, "INVALID_REQUEST");
  const std::shared_ptr<const voice::Directory>& directory = s.service->Directory;
  if (!directory) return FailEligibility(w, 503, "SOURCE_NOT_READY");
  if (!s.slots.TryTake()) {
    platform::metrics::CountGateRefusal(platform::metrics::Gate::kVoice);
    return FailEligibility(w, 429, "CAPACITY_EXCEEDED");
  }
  const SlotHeld slot(s.slots);

  auto [ctx, cancel] = core::Context::WithTimeout(r.Context(), kEligibilityTimeout);
  auto resolve = [&directory, &ctx = ctx, &q](std::string_view provider) {
    return directory->Resolve(ctx, provider, q->hotel_id, q->device_id);
  };
  // All three at once, each into its own slot; the walk reads them only once all are in,
  // so the answer never depends on which finished first. A future's destructor waits for
  // its lookup, so none outlives this request even when another one throws.
  std::array<std::future<core::Result<Target>>, 2> background = {
      std::async(std::launch::async, resolve, kEligibilityProviders[1]),
      std::async(std::launch::async, resolve, kEligibilityProviders[2]),
  };
  core::Result<Target> first = resolve(kEligibilityProviders[0]);
  std::array<core::Result<Target>, 3> found = {std::move(first), background[0].get(),
                                               background[1].get()};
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
      if (core::Is(target.error(), ErrNoActiveBinding)) continue;
      return FailEligibility(w, 503, "SOURCE_NOT_READY");
    }
    if (target->HotelID != q->hotel_id || target->DeviceID != q->device_id ||
        target->RoomID != q->room_id || target->DeploymentID != q->deployment_id ||
        target->Protocol != "mqtt") {
      return FailEligibility(w, 409, "TARGET_CHANGED");
    }
    if (ValidateCUIDs(target->CUIDs)) return FailEligibility(w, 503, "SOURCE_NOT_READY");
    answer.enabled[provider] = true;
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
    if (!service.Directory && !service.HotelDirectory) return ErrNotConfigured;
    return state_->records->Ready(ctx);
  }

  core::Error Register(web::Router& router) const override {
    if (core::Error err = router.Handle("POST /internal/api/v1/voice/actions", action_)) {
      return err;
    }
    return router.Handle("GET /internal/api/v1/voice/eligibility", eligibility_);
  }

 private:
  std::shared_ptr<State> state_;
  // Already behind the token check, which holds the token's digest and nothing else.
  web::Handler action_;
  web::Handler eligibility_;
};

}  // namespace

core::Result<std::shared_ptr<platform::Module>> New(std::shared_ptr<const Service> service,
                                                    std::string_view token, ModuleOptions options) {
  if (!service || (!service->Directory && !service->HotelDirectory) || service->Senders.empty() ||
      token.size() < kMinTokenBytes) {
    return ErrNotConfigured;
  }
  std::shared_ptr<idempotency::RecordStore> records = std::move(options.records);
  if (!records) {
    records = std::make_shared<idempotency::Store>(
        idempotency::Options{.max_records = kMaxActionRecords,
                             .ttl = kActionRecordTTL,
                             .expiry_from = idempotency::ExpiryFrom::kCompletion,
                             .clock = std::move(options.clock)});
  }
  auto state = std::make_shared<State>(std::move(service), std::move(records));

  web::Handler action = httpjson::protect(
      token, [state](web::ResponseWriter& w, web::Request& r) { ServeAction(*state, w, r); },
      kActionFraming);
  web::Handler checked = httpjson::protect(
      token, [state](web::ResponseWriter& w, web::Request& r) { ServeEligibility(*state, w, r); },
      kEligibilityFraming);
  // Refusals of the token check included: an eligibility answer is never cached.
  web::Handler eligibility = [checked = std::move(checked)](web::ResponseWriter& w,
                                                            web::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    checked(w, r);
  };
  return std::shared_ptr<platform::Module>(
      std::make_shared<Module>(std::move(state), std::move(action), std::move(eligibility)));
}

}  // namespace kavel::modules::voice
