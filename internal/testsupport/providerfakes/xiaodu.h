#pragma once

// A fake of the Xiaodu business open API and its token endpoint over HTTPS (the shared
// test authority). It issues access tokens, refuses calls whose bearer token it did not
// issue (or revoked) with 401, checks every request's shape, answers from a small model
// and records what it understood.
//
//   auto fake = providerfakes::Xiaodu::Start().value();
//   fake->AddIotToken("cuid-1", "bot-1", "iot-token");
//   fake->SetShop("42", {{.cuid = "cuid-1", .room_name = "101", .mac = "aa"}});
//   fake->SetFault(providerfakes::Xiaodu::Endpoint::kSend, {.status = 500, .times = 1});

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/core/result.h"
#include "internal/platform/jsonx/value.h"
#include "internal/testsupport/fake_server.h"
#include "internal/testsupport/providerfakes/common.h"
#include "internal/testsupport/providerfakes/fault.h"

namespace kavel::testsupport::providerfakes {

class Xiaodu {
 public:
  static constexpr const char* kTokenPath = "/business/oauth/v2/token";
  static constexpr const char* kRestfulPath = "/business/open/restful";
  static constexpr const char* kShopPath = "/business/open/rest/shopinfo";

  enum class Endpoint { kToken, kCheckIotToken, kSend, kShopInfo, kDeviceStatus };

  struct Options {
    std::string app_id = "xd-app";
    std::string secret = "xd-secret";
    long long expires_in = 2'592'000;
  };

  struct ShopDevice {
    std::string cuid;
    std::string room_name;
    std::string mac;
  };

  struct Status {
    bool online = true;
    bool muted = false;
    bool display = true;
    bool wake_up = true;
    std::string language = "zh";
  };

  // One open call the fake accepted, as it understood it.
  struct Call {
    std::string path;
    std::string cuid;     // the form's "cuid" ("" for the shop list)
    std::string shop_id;  // the form's "shopId"
    std::string method;   // paramJson's "method"
    platform::jsonx::Value param;
    std::string token;
    std::string timestamp;
  };

  static core::Result<std::unique_ptr<Xiaodu>> Start(Options options);
  static core::Result<std::unique_ptr<Xiaodu>> Start() { return Start(Options{}); }
  ~Xiaodu();

  std::string BaseURL() const { return server_.BaseURL(); }
  std::string CAFile() const { return server_.CAFile(); }
  const Options& options() const { return options_; }

  // Model.
  void AddIotToken(std::string cuid, std::string bot_id, std::string token);
  // The errno a send to this CUID is answered with (0 unless set).
  void SetSendErrno(const std::string& cuid, long long errno_value);
  void SetShop(std::string shop_id, std::vector<ShopDevice> devices);
  // `as_text`: "data" carries the status object's JSON text as a string.
  void SetStatus(std::string cuid, Status status, bool as_text = false);
  // Every access token issued so far is answered 401 from now on.
  void RevokeTokens() { tokens_.RevokeAll(); }
  std::size_t TokensIssued() const { return tokens_.Issued(); }

  void SetFault(Endpoint endpoint, Fault fault);
  // Applies to the sends to one CUID, before the endpoint's fault.
  void SetSendFault(const std::string& cuid, Fault fault);
  void ClearFaults() { faults_.Clear(); }

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  std::vector<RecordedRequest> Requests(Endpoint endpoint) const;
  std::size_t RequestCount() const { return server_.RequestCount(); }
  void ClearRequests();
  // Accepted open calls (valid token and shape), in arrival order.
  std::vector<Call> Calls() const;

  static std::optional<Endpoint> EndpointOf(const RecordedRequest& request);

 private:
  Xiaodu(Options options, FakeServer server);
  Answer Serve(const RecordedRequest& request);
  internal::Reply ServeOpen(const RecordedRequest& request, std::optional<Endpoint>& endpoint,
                            std::optional<Fault>& fault);

  Options options_;
  internal::Tokens tokens_{"xd-access"};
  internal::Faults faults_;

  mutable std::mutex mu_;
  std::set<std::tuple<std::string, std::string, std::string>> iot_tokens_;
  std::map<std::string, long long> send_errno_;
  std::map<std::string, std::vector<ShopDevice>> shops_;
  std::map<std::string, std::pair<Status, bool>> statuses_;
  std::vector<Call> calls_;
  // Last, so it stops (and no handler runs) before the model goes away.
  FakeServer server_;
};

}  // namespace kavel::testsupport::providerfakes
