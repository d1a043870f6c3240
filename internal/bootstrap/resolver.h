#pragma once

// Turns a captured legacy request into the one device its proven voice endpoint is bound
// to: the claim (authenticators), its proof where that needs no binding, the backend's
// binding of the claim, consistency checks between the two, then the proof that needs the
// binding. Every gap or disagreement refuses with an ingress sentinel, so nothing unproven
// reaches the device handler.

#include <functional>
#include <memory>
#include <string_view>

#include "internal/bootstrap/auth.h"
#include "internal/clients/kavel/kavel.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/modules/voice/ingress/ingress.h"

namespace kavel::bootstrap {

// Where bindings come from: the backend client in the assembled service.
class VoiceBindingClient {
 public:
  virtual ~VoiceBindingClient() = default;
  virtual core::Result<clients::kavel::Binding> ResolveBinding(
      const core::Context& ctx, const clients::kavel::Identity& identity, std::string_view provider,
      std::string_view cuid) const = 0;
};

// The backend client as a VoiceBindingClient.
class BackendBindings final : public VoiceBindingClient {
 public:
  explicit BackendBindings(std::shared_ptr<const clients::kavel::Client> client)
      : client_(std::move(client)) {}
  core::Result<clients::kavel::Binding> ResolveBinding(const core::Context& ctx,
                                                       const clients::kavel::Identity& identity,
                                                       std::string_view provider,
                                                       std::string_view cuid) const override;

 private:
  std::shared_ptr<const clients::kavel::Client> client_;
};

class RouteResolver final : public modules::voice::ingress::Resolver {
 public:
  using ReadyCheck = std::function<core::Error(const core::Context&)>;

  // Any part may be absent (or the identity empty); the resolver is then never ready and
  // refuses every request as not ready, without any outside call.
  RouteResolver(std::shared_ptr<const VoiceAuthenticator> auth,
                std::shared_ptr<const VoiceBindingClient> bindings,
                clients::kavel::Identity identity, ReadyCheck check_ready)
      : Auth(std::move(auth)),
        Bindings(std::move(bindings)),
        Identity(std::move(identity)),
        CheckReady(std::move(check_ready)) {}

  // Configuration completeness, then CheckReady.
  core::Error Ready(const core::Context& ctx) const override;
  core::Result<modules::voice::ingress::Decision> Resolve(
      const core::Context& ctx, const modules::voice::ingress::Request& req) const override;

  // Usually the AuthDispatcher.
  const std::shared_ptr<const VoiceAuthenticator> Auth;
  const std::shared_ptr<const VoiceBindingClient> Bindings;
  const clients::kavel::Identity Identity;  // sent with every binding lookup
  const ReadyCheck CheckReady;

 private:
  bool Configured() const;
  // The proof, which must give exactly the claim.
  core::Error Prove(const core::Context& ctx, const modules::voice::ingress::Request& req,
                    const VerifiedVoiceIdentity& claimed,
                    const clients::kavel::Binding* binding) const;
};

// The resolver of the assembled service: bindings and readiness (the identity check) from
// the backend client, both with `identity`.
std::shared_ptr<const RouteResolver> NewBackendRouteResolver(
    std::shared_ptr<const VoiceAuthenticator> auth,
    std::shared_ptr<const clients::kavel::Client> backend, clients::kavel::Identity identity);

}  // namespace kavel::bootstrap
