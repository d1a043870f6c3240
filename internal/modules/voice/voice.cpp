/*
 * Turns a voice action into one call on the sender registered for its provider, and classifies
 * what came back. Execute checks the action, picks the sender, then takes the hotel or the device
 * path; both ask a directory for the target and compare its answer with the request before
 * sending. Deliver is the per-CUID loop whose Report carries one outcome per CUID plus a
 * summarizing error. NothingSent, DeliveriesText and CountDeliveries read such results afterwards.
 */
#include "internal/modules/voice/voice.h"

#include <set>

#include "internal/core/strings.h"
#include "internal/platform/jsonx/errors.h"
#include "internal/platform/jsonx/write.h"
#include "internal/platform/metrics/metrics.h"

namespace kavel::modules::voice {

namespace jsonx = platform::jsonx;

// Built on the first call and shared from then on, so the returned reference stays usable.
const core::Error& ErrNoBinding() {
  static const core::Error err = core::Join(ErrNotConfigured, ErrNoActiveBinding);
  return err;
}

bool Action::IsHotelConfiguration() const {
  return Provider == kTmall &&
         (Operation == "PostCustomScene" || Operation == "AddOrUpdateWelcomeText");
}

// Whether DeviceID must be empty or set depends on the action: "tmall" with "PostCustomScene"
// fails if it names a device, while "tmall" with another operation fails without one.
bool Action::Valid() const {
  if (HotelID.empty() || Operation.empty()) return false;
  if (RequestID.empty() || RequestID.size() > kMaxRequestIDBytes) return false;
  return IsHotelConfiguration() ? DeviceID.empty() : !DeviceID.empty();
}

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAccepted:
      return "accepted";
    case Outcome::kRejected:
      return "rejected";
    case Outcome::kUnknown:
      return "unknown";
    case Outcome::kNotSent:
      return "not_sent";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "unknown";
}

void JsonEncode(jsonx::Encoder& e, const Outcome& outcome) {
  jsonx::AppendQuoted(e.out(), OutcomeName(outcome));
}

// Compares against OutcomeName so that reading and writing share one spelling. A new enumerator
// must also be added to this list, or its name will not decode. On failure `outcome` keeps its old
// value.
core::Error JsonDecode(jsonx::Decoder& d, Outcome& outcome) {
  std::string name;
  if (core::Error err = d.Decode(name)) return err;
  for (Outcome o : {Outcome::kAccepted, Outcome::kRejected, Outcome::kUnknown, Outcome::kNotSent}) {
    if (name == OutcomeName(o)) {
      outcome = o;
      return {};
    }
  }
  return jsonx::ErrMismatch;
}

namespace {

Report Fail(const core::Error& err) { return Report{.result = {}, .error = err}; }

Report ExecuteHotelConfiguration(const Service& service, const Sender& sender,
                                 const core::Context& ctx, const Action& action, bool& sent) {
  if (!service.HotelConfigurationEnabled || !service.HotelDirectory) {
    return Fail(ErrNotConfigured);
  }
  auto hotel =
      service.HotelDirectory->AuthorizeHotelConfiguration(ctx, action.Provider, action.HotelID);
  if (!hotel) return Fail(hotel.error());
  if (hotel->HotelID != action.HotelID || hotel->ExternalHotelID.empty() ||
      hotel->Protocol != "mqtt") {
    return Fail(ErrInvalidRequest);
  }
  // Only these three members are filled, so the sender sees no device, room or CUIDs for a hotel
  // action.
  Target target;
  target.HotelID = hotel->HotelID;
  target.ExternalHotelID = hotel->ExternalHotelID;
  target.Protocol = hotel->Protocol;
  // Set before the call, so it stays true even when Send reports a failure; every earlier return
  // leaves it false.
  sent = true;
  return sender.Send(ctx, target, action.Operation, action.Parameters);
}

Report ExecuteDevice(const Service& service, const Sender& sender, const core::Context& ctx,
                     const Action& action, bool& sent) {
  if (!service.Directory) return Fail(ErrNotConfigured);
  auto target = service.Directory->Resolve(ctx, action.Provider, action.HotelID, action.DeviceID);
  if (!target) return Fail(target.error());
  if (target->HotelID != action.HotelID || target->DeviceID != action.DeviceID ||
      target->Protocol != "mqtt") {
    return Fail(ErrInvalidRequest);
  }
  // An empty id in the action sets no condition. With RoomID "12" and a target in room "14" the
  // action is denied; with RoomID empty it goes on.
  if ((!action.RoomID.empty() && action.RoomID != target->RoomID) ||
      (!action.DeploymentID.empty() && action.DeploymentID != target->DeploymentID)) {
    return Fail(ErrAccessDenied);
  }
  sent = true;
  return sender.Send(ctx, *target, action.Operation, action.Parameters);
}

}  // namespace

Report Execute(const Service* service, const core::Context& ctx, const Action& action) {
  bool sent = false;
  return Execute(service, ctx, action, sent);
}

Report Execute(const Service* service, const core::Context& ctx, const Action& action, bool& sent) {
  // Clears a value left from the caller's earlier use, since the early returns below do not touch
  // it.
  sent = false;
  // Comes before the null check, so an invalid action gives ErrInvalidRequest even without a
  // service.
  if (!action.Valid()) return Fail(ErrInvalidRequest);
  if (service == nullptr) return Fail(ErrNotConfigured);
  auto found = service->Senders.find(action.Provider);
  if (found == service->Senders.end() || !found->second) return Fail(ErrUnsupportedOperation);
  const Sender& sender = *found->second;
  if (action.IsHotelConfiguration())
    return ExecuteHotelConfiguration(*service, sender, ctx, action, sent);
  return ExecuteDevice(*service, sender, ctx, action, sent);
}

Report Service::Execute(const core::Context& ctx, const Action& action) const {
  // The qualifier is needed: a plain Execute here would find only the member overloads.
  return voice::Execute(this, ctx, action);
}

Report Service::Execute(const core::Context& ctx, const Action& action, bool& sent) const {
  return voice::Execute(this, ctx, action, sent);
}

core::Error ValidateCUIDs(std::span<const std::string> cuids) {
  if (cuids.empty() || cuids.size() > kMaxCUIDs) return ErrInvalidRequest;
  // Holds views into `cuids`, which outlives the set, so no string is copied.
  std::set<std::string_view> seen;
  for (const std::string& cuid : cuids) {
    // A size change after trimming reveals surrounding white space; inner spaces pass.
    if (cuid.empty() || cuid.size() > kMaxCUIDBytes ||
        core::TrimSpace(cuid).size() != cuid.size() ||
        cuid.find_first_of("\r\n,") != std::string::npos) {
      return ErrInvalidRequest;
    }
    if (!seen.insert(cuid).second) return ErrInvalidRequest;
  }
  return {};
}

// A failed CUID does not stop the loop, so after validation Deliveries has one entry per CUID, in
// list order. Outcomes accepted, rejected, unknown give Accepted false and ErrResultUnknown.
Report Deliver(const core::Context& ctx, std::span<const std::string> cuids, const SendOne& send) {
  if (core::Error err = ValidateCUIDs(cuids)) return Fail(err);
  Report report;
  report.result.Accepted = true;
  report.result.Deliveries.reserve(cuids.size());
  for (std::size_t i = 0; i < cuids.size(); ++i) {
    Outcome outcome = Outcome::kAccepted;
    // Checked before each send; once the context has ended, the remaining CUIDs are recorded as
    // not sent.
    if (ctx.Done()) {
      outcome = Outcome::kNotSent;
      report.error = ErrResultUnknown;
    } else if (core::Error err = send(ctx, cuids[i]); !err) {
      outcome = Outcome::kAccepted;
    } else if (core::Is(err, ErrProviderRejected)) {
      outcome = Outcome::kRejected;
      // Fills only an empty error, so a rejection never hides an earlier ErrResultUnknown, whereas
      // the unknown and not-sent branches overwrite a rejection.
      if (!report.error) report.error = ErrProviderRejected;
    } else {
      outcome = Outcome::kUnknown;
      report.error = ErrResultUnknown;
    }
    if (outcome != Outcome::kAccepted) report.result.Accepted = false;
    report.result.Deliveries.push_back({.Index = static_cast<int>(i), .Outcome = outcome});
  }
  return report;
}

bool NothingSent(const Report& report) {
  const Result& result = report.result;
  // Per-CUID outcomes decide before the error is looked at: when Deliver starts with an ended
  // context, its error is ErrResultUnknown, yet all entries are not_sent and the answer is true.
  if (!result.Deliveries.empty()) {
    for (const Delivery& d : result.Deliveries) {
      if (d.Outcome != Outcome::kNotSent) return false;
    }
    return true;
  }
  const core::Error& err = report.error;
  if (!err || result.Accepted || !result.RequestID.empty()) return false;
  // An outcome that may have happened outranks any refusal joined to it.
  if (core::Is(err, ErrResultUnknown) || core::Is(err, ErrProviderRejected)) return false;
  // Any other error, ErrAccessDenied included, gives false.
  return core::Is(err, ErrInvalidRequest) || core::Is(err, ErrUnsupportedOperation) ||
         core::Is(err, ErrNotConfigured);
}

std::string DeliveriesText(const Result& result) {
  std::string out;
  for (const Delivery& d : result.Deliveries) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(d.Index);
    out.push_back(':');
    out += OutcomeName(d.Outcome);
  }
  return out;
}

// Counts not_sent entries too, under their own outcome name.
void CountDeliveries(std::string_view provider, const Result& result) {
  for (const Delivery& d : result.Deliveries) {
    platform::metrics::CountDelivery(provider, OutcomeName(d.Outcome));
  }
}

}  // namespace kavel::modules::voice
