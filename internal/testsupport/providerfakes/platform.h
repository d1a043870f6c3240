#pragma once

// The core the Xiaodu and TCL fakes share: an HTTPS fake server, the access tokens its
// token endpoint issues, faults by endpoint, the IoT tokens it knows and the calls it
// accepted. `Derived` supplies `Serve` (every request) and `EndpointOf` (a request's
// endpoint, for Requests(endpoint)).

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/core/result.h"
#include "internal/testsupport/fake_server.h"
#include "internal/testsupport/providerfakes/common.h"
#include "internal/testsupport/providerfakes/fault.h"

namespace kavel::testsupport::providerfakes {

template <class Derived, class Endpoint, class Call, class Options>
class PlatformFake {
 public:
  static core::Result<std::unique_ptr<Derived>> Start(Options options) {
    auto server = FakeServer::Start({.tls = true});
    if (!server) return server.error();
    std::unique_ptr<Derived> fake(new Derived(std::move(options), std::move(server).value()));
    fake->server_->OnDefault(
        [raw = fake.get()](const RecordedRequest& r) { return raw->Serve(r); });
    return fake;
  }
  static core::Result<std::unique_ptr<Derived>> Start() { return Start(Options{}); }

  PlatformFake(const PlatformFake&) = delete;
  PlatformFake& operator=(const PlatformFake&) = delete;

  std::string BaseURL() const { return server_->BaseURL(); }
  std::string CAFile() const { return server_->CAFile(); }
  const Options& options() const { return options_; }

  // An IoT access token the check accepts for this CUID and bot (or skill) id.
  void AddIotToken(std::string cuid, std::string bot_id, std::string token) {
    std::lock_guard lock(mu_);
    iot_tokens_.emplace(std::move(cuid), std::move(bot_id), std::move(token));
  }
  // Every access token issued so far is answered 401 from now on.
  void RevokeTokens() { tokens_.RevokeAll(); }
  std::size_t TokensIssued() const { return tokens_.Issued(); }

  void SetFault(Endpoint endpoint, Fault fault) {
    faults_.Set(internal::FaultKey(endpoint), std::move(fault));
  }
  void ClearFaults() { faults_.Clear(); }

  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  std::vector<RecordedRequest> Requests(Endpoint endpoint) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (Derived::EndpointOf(r) == endpoint) out.push_back(std::move(r));
    }
    return out;
  }
  std::size_t RequestCount() const { return server_->RequestCount(); }
  void ClearRequests() {
    server_->ClearRequests();
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Accepted calls (valid token and shape), in arrival order.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 protected:
  PlatformFake(Options options, FakeServer server, std::string token_prefix)
      : options_(std::move(options)),
        tokens_(std::move(token_prefix)),
        server_(std::in_place, std::move(server)) {}
  // The derived fake's destructor calls StopServing first, so that no handler runs while
  // its model goes away.
  ~PlatformFake() = default;
  void StopServing() { server_.reset(); }

  // Holds mu_.
  bool KnowsIotToken(const std::string& cuid, const std::string& bot_id,
                     const std::string& token) const {
    return iot_tokens_.contains({cuid, bot_id, token});
  }

  Options options_;
  internal::Tokens tokens_;
  internal::Faults faults_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;

 private:
  std::set<std::tuple<std::string, std::string, std::string>> iot_tokens_;
  std::optional<FakeServer> server_;
};

}  // namespace kavel::testsupport::providerfakes
