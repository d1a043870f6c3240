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
#include "internal/testsupport/providerfakes/platform.h"

namespace kavel::testsupport::providerfakes {

enum class XiaoduEndpoint { kToken, kCheckIotToken, kSend, kShopInfo, kDeviceStatus };

struct XiaoduOptions {
  std::string app_id = "xd-app";
  std::string secret = "xd-secret";
  long long expires_in = 2'592'000;
};

// One open call the fake accepted, as it understood it.
struct XiaoduCall {
  std::string path;
  std::string cuid;     // the form's "cuid" ("" for the shop list)
  std::string shop_id;  // the form's "shopId"
  std::string method;   // paramJson's "method"
  platform::jsonx::Value param;
  std::string token;
  std::string timestamp;
};

class Xiaodu : public PlatformFake<Xiaodu, XiaoduEndpoint, XiaoduCall, XiaoduOptions> {
 public:
  static constexpr const char* kTokenPath = "/business/oauth/v2/token";
  static constexpr const char* kRestfulPath = "/business/open/restful";
  static constexpr const char* kShopPath = "/business/open/rest/shopinfo";

  using Endpoint = XiaoduEndpoint;
  using Options = XiaoduOptions;
  using Call = XiaoduCall;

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

  ~Xiaodu();

  // Model.
  // The errno a send to this CUID is answered with (0 unless set).
  void SetSendErrno(const std::string& cuid, long long errno_value);
  void SetShop(std::string shop_id, std::vector<ShopDevice> devices);
  // `as_text`: "data" carries the status object's JSON text as a string.
  void SetStatus(std::string cuid, Status status, bool as_text = false);

  // Applies to the sends to one CUID, before the endpoint's fault.
  void SetSendFault(const std::string& cuid, Fault fault);

  static std::optional<Endpoint> EndpointOf(const RecordedRequest& request);

 private:
  friend PlatformFake;
  Xiaodu(Options options, FakeServer server);
  Answer Serve(const RecordedRequest& request);
  internal::Reply ServeOpen(const RecordedRequest& request, std::optional<Endpoint>& endpoint,
                            std::optional<Fault>& fault);

  std::map<std::string, long long> send_errno_;
  std::map<std::string, std::vector<ShopDevice>> shops_;
  std::map<std::string, std::pair<Status, bool>> statuses_;
};

}  // namespace kavel::testsupport::providerfakes
