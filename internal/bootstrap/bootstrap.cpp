/*
 * Assembles the service's modules from a loaded configuration, passing shared clients and stores
 * down by constructor argument. Modules first tries to build the platform clients, holding any
 * failure beside the others instead of stopping, then hands them to BuildManagement and
 * AppendVoice as the two flags ask. Those two treat a failed client differently: management goes
 * without it, while the voice path stops with its error. Both, and AliGuard from within
 * AppendVoice, get their record store through SharedStore. Results are checked before they are
 * dereferenced, so the order of the checks also decides which error the caller sees.
 */
#include "internal/bootstrap/bootstrap.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/bootstrap/auth.h"
#include "internal/bootstrap/outbound_directory.h"
#include "internal/bootstrap/resolver.h"
#include "internal/clients/kavel/kavel.h"
#include "internal/modules/voice/action_module.h"
#include "internal/modules/voice/ingress/ingress.h"
#include "internal/modules/voice/mqtt/dialogue.h"
#include "internal/modules/voice/mqtt/handler.h"
#include "internal/modules/voice/providers/tcl/tcl.h"
#include "internal/modules/voice/providers/tmall/tmall.h"
#include "internal/modules/voice/providers/xiaodu/xiaodu.h"
#include "internal/modules/voice/voice.h"
#include "internal/modules/voicemanagement/voicemanagement.h"
#include "internal/platform/idempotency/redis/redis_store.h"

namespace kavel::bootstrap {

namespace voice = modules::voice;
namespace providers = modules::voice::providers;
namespace kavelclient = clients::kavel;
namespace idempotency = platform::idempotency;

namespace {

using SharedRecords = std::shared_ptr<idempotency::RecordStore>;

// A seen request id is completed right after it is claimed; the lease only covers that gap.
constexpr std::chrono::milliseconds kSeenRequestIDLease{10000};

// With a Redis server configured, one module's records shared by every instance under the
// module's own key prefix; otherwise none, and the module keeps its records in memory.
core::Result<SharedRecords> SharedStore(const config::Config& cfg, std::string prefix,
                                        const config::RecordBounds& bounds,
                                        idempotency::ExpiryFrom expiry_from,
                                        std::chrono::milliseconds lease) {
  // This is a success that holds a null pointer, not an error. Callers therefore test the Result
  // for failure first, and a null store inside it means that no Redis is configured.
  if (!cfg.IdempotencyRedis) return SharedRecords();
  const config::RedisURL& url = *cfg.IdempotencyRedis;
  // Stays empty when the configuration lists no Sentinels.
  std::vector<idempotency::redis::Address> sentinels;
  for (const config::RedisAddress& s : url.Sentinels) sentinels.push_back({s.Host, s.Port});
  return idempotency::redis::New({.endpoint = {.host = url.Host,
                                               .port = url.Port,
                                               .user = url.User,
                                               .password = url.Password,
                                               .db = url.DB},
                                  .prefix = std::move(prefix),
                                  .max_records = bounds.MaxRecords,
                                  .max_per_tenant = bounds.TenantShare,
                                  .ttl = bounds.Retention,
                                  .expiry_from = expiry_from,
                                  .lease = lease,
                                  .sentinels = std::move(sentinels),
                                  .master = url.Master,
                                  .min_replicas = url.MinReplicas});
}

// The three platform clients, each built or with the reason it could not be.
struct ProviderClients {
  // Each field keeps its whole Result, so the decision whether a failure matters is left to the
  // function that uses the client.
  core::Result<std::shared_ptr<const providers::xiaodu::Client>> xiaodu;
  core::Result<std::shared_ptr<const providers::tcl::Client>> tcl;
  core::Result<std::shared_ptr<const providers::tmall::Client>> tmall;
};

// Has no failure of its own to return: an empty XiaoduSecret, for example, leaves an error in
// xiaodu while tcl and tmall are still built.
ProviderClients BuildProviders(const config::Config& cfg) {
  const config::VoiceConfig& v = cfg.Voice;
  return {
      .xiaodu = providers::xiaodu::Client::New(v.XiaoduID, v.XiaoduSecret,
                                               {.origin = cfg.Providers.XiaoduOrigin}),
      .tcl = providers::tcl::Client::New(v.TCLID, v.TCLSecret, {.origin = cfg.Providers.TCLOrigin}),
      .tmall = providers::tmall::Client::New(v.TmallID, v.TmallSecret,
                                             {.endpoint = cfg.Providers.TmallEndpoint}),
  };
}

// Voice management reaches exactly the platforms whose client could be built, whatever
// voice says; a missing one is answered "not configured" per request, never at start.
core::Result<platform::ModulePtr> BuildManagement(const config::Config& cfg,
                                                  const ProviderClients& p) {
  namespace management = modules::voicemanagement;
  // Retention counts from a record's creation here, unlike the voice actions, where it counts from
  // completion. A store that cannot be built does fail management, although a missing platform
  // client does not.
  auto records = SharedStore(cfg, "kavel:voice-management:", cfg.VoiceManagementRecords,
                             idempotency::ExpiryFrom::kCreation, management::kRecordLease);
  if (!records) return records.error();
  modules::voicemanagement::Readers readers;
  voice::Senders senders;
  // Both maps get the same client under the same key, so a platform can be read from exactly when
  // it can be sent to. Adding to one map alone would break that pairing.
  if (p.xiaodu) {
    readers.emplace(std::string(voice::kXiaodu), *p.xiaodu);
    senders.emplace(std::string(voice::kXiaodu), *p.xiaodu);
  }
  if (p.tcl) {
    readers.emplace(voice::kTCL, *p.tcl);
    senders.emplace(voice::kTCL, *p.tcl);
  }
  if (p.tmall) {
    readers.emplace(voice::kTmall, *p.tmall);
    senders.emplace(voice::kTmall, *p.tmall);
  }
  // The limits are the same three values already given to SharedStore, so they match whether the
  // records are shared or, with a null store, kept by the module.
  return management::New(cfg.VoiceManagement.KAVELOrigin, cfg.AdminToken, std::move(readers),
                         std::move(senders),
                         {.clock = nullptr,
                          .records = std::move(*records),
                          .max_records = cfg.VoiceManagementRecords.MaxRecords,
                          .max_per_user = cfg.VoiceManagementRecords.TenantShare,
                          .retention = cfg.VoiceManagementRecords.Retention});
}

// The voice path: ingress over the resolver and the device handler, then the action module.
core::Error AppendVoice(const config::Config& cfg, const ProviderClients& p,
                        platform::ModuleList& modules) {
  const config::VoiceConfig& v = cfg.Voice;
  // The backend is checked before the platforms: with both a bad KAVELBaseURL and an empty
  // XiaoduSecret, the caller gets the backend's error. The three platform checks must also stay
  // above the code below, which dereferences those Results without testing them again.
  auto built = kavelclient::Client::New(v.KAVELBaseURL);
  if (!built) return built.error();
  if (!p.xiaodu) return p.xiaodu.error();
  if (!p.tcl) return p.tcl.error();
  if (!p.tmall) return p.tmall.error();

  // The client is moved out of its Result into shared ownership, because the resolver, the
  // controller, the catalog and the directory each take this pointer.
  auto backend = std::make_shared<const kavelclient::Client>(std::move(*built));
  const kavelclient::Identity identity{.Token = v.KAVELToken, .Source = v.KAVELSource};

  // A zero skew is no failure here: the guard comes back as a success and is passed on like any
  // other.
  auto guard = AliGuard(cfg);
  if (!guard) return guard.error();
  auto dispatcher = std::make_shared<const AuthDispatcher>(
      std::make_shared<const XiaoduAuthenticator>(v.XiaoduBotID, *p.xiaodu),
      std::make_shared<const TCLAuthenticator>(*p.tcl),
      std::make_shared<const TmallAuthenticator>(v.TmallAppName, v.TmallAppKey, std::move(*guard)));
  auto resolver = NewBackendRouteResolver(dispatcher, backend, identity);

  auto handler = std::make_shared<const voice::mqtt::Handler>(
      std::make_shared<const voice::mqtt::RemoteController>(backend, identity),
      std::make_shared<const voice::mqtt::RemoteCatalog>(backend, identity));

  auto service = std::make_shared<voice::Service>();
  service->HotelConfigurationEnabled = false;
  service->Directory = std::make_shared<const OutboundDirectory>(backend, identity);
  // Holds all three platforms without a condition, since a failed client has already ended this
  // function.
  service->Senders = {{std::string(voice::kXiaodu), *p.xiaodu},
                      {std::string(voice::kTCL), *p.tcl},
                      {std::string(voice::kTmall), *p.tmall}};
  // Retention starts when an action completes, so the time spent running it does not shorten how
  // long its record is kept.
  auto records = SharedStore(cfg, "kavel:voice-actions:", cfg.VoiceActionRecords,
                             idempotency::ExpiryFrom::kCompletion, voice::kActionRecordLease);
  if (!records) return records.error();
  auto actions = voice::New(std::move(service), cfg.AdminToken,
                            {.clock = nullptr,
                             .records = std::move(*records),
                             .max_records = cfg.VoiceActionRecords.MaxRecords,
                             .max_per_hotel = cfg.VoiceActionRecords.TenantShare,
                             .retention = cfg.VoiceActionRecords.Retention,
                             .lookup_workers = voice::kLookupWorkers});
  if (!actions) return actions.error();

  // The list is touched only after the last step that can fail, so an error return leaves it as it
  // was. Ingress goes in before the action module, the order the tests expect.
  modules.push_back(voice::ingress::New(std::move(resolver), std::move(handler)));
  modules.push_back(std::move(*actions));
  return {};
}

}  // namespace

core::Result<AliReplayGuard> AliGuard(const config::Config& cfg) {
  // The cast truncates toward zero, so a skew below one millisecond would count as none.
  const auto skew =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Voice.AliGenieMaxClockSkew);
  // Returns before any store is built, so no Redis settings are used; a negative skew is treated
  // like zero.
  if (skew.count() <= 0) return AliReplayGuard{};
  // A request time a skew ahead when its id is first seen stays in the window until it is a
  // skew behind: the id is kept for both.
  const config::RecordBounds bounds{.MaxRecords = kMaxSeenRequestIDs,
                                    .TenantShare = kMaxSeenRequestIDsPerHotel,
                                    .Retention = 2 * skew};
  // With a skew of 2000 ms, retention is 4000 ms: a request stamped 2000 ms ahead leaves the
  // window 4000 ms after it is first seen. Expiry counts from creation because that first sighting
  // is where the span begins.
  auto shared = SharedStore(cfg, "kavel:aligenie-request-ids:", bounds,
                            idempotency::ExpiryFrom::kCreation, kSeenRequestIDLease);
  if (!shared) return shared.error();
  AliReplayGuard guard{.MaxClockSkew = skew, .Seen = std::move(*shared), .Clock = nullptr};
  // Fills in for the null store that SharedStore gives without Redis. It takes the plain skew, not
  // the doubled retention, and the bounds above do not reach it.
  if (!guard.Seen) guard.Seen = NewSeenRequestIDs(skew, nullptr);
  return guard;
}

core::Result<platform::ModuleList> Modules(const config::Config& cfg) {
  // Built before the flags are looked at, so management and voice share the same clients. With
  // both flags off, a failed client goes unnoticed.
  const ProviderClients providers = BuildProviders(cfg);
  platform::ModuleList modules;
  if (cfg.VoiceManagement.Enabled) {
    auto management = BuildManagement(cfg, providers);
    if (!management) return management.error();
    modules.push_back(std::move(*management));
  }
  if (cfg.Voice.Enabled) {
    // The error converts to true when it holds a failure. Returning it drops the local list,
    // including a management module already added.
    if (core::Error err = AppendVoice(cfg, providers, modules)) return err;
  } else {
    // Without a resolver or handler the ingress still takes its place in the list, but its Ready
    // reports ErrRouteSourceNotReady.
    modules.push_back(voice::ingress::New(nullptr, nullptr));
  }
  return modules;
}

}  // namespace kavel::bootstrap
