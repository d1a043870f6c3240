#pragma once

// A fake of the TCL open-platform API and its token endpoint over HTTPS (the shared test
// authority): token issue, IoT token checks, scene triggers, project device list and
// device information. Calls with a bearer token it did not issue (or revoked) are answered
// 401; every request's shape is checked; what it understood is recorded.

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

enum class TCLEndpoint { kToken, kCheckIotToken, kSceneTrigger, kDeviceList, kDeviceInfo };

struct TCLOptions {
  std::string app_id = "tcl-app";
  std::string secret = "tcl-secret";
  long long expires_in = 7200;
};

// One call the fake accepted, as it understood it.
struct TCLCall {
  TCLEndpoint endpoint;
  std::string cuid;
  platform::jsonx::Value body;  // the JSON body, or for the IoT check paramJson
  std::string token;
};

class TCL : public PlatformFake<TCL, TCLEndpoint, TCLCall, TCLOptions> {
 public:
  static constexpr const char* kTokenPath = "/oauth/token";
  static constexpr const char* kRestfulPath = "/open/restful";
  static constexpr const char* kScenePath = "/open/countercontrol/scene_trigger";
  static constexpr const char* kListPath = "/openapi/data_provide/project_device/list";
  static constexpr const char* kInfoPath = "/openapi/data_provide/project_device/info";

  using Endpoint = TCLEndpoint;
  using Options = TCLOptions;
  using Call = TCLCall;

  struct Device {
    std::string cuid;
    std::string room_no;
    bool online = true;
    std::string last_online_time = "2024-05-01 10:00:00";
  };

  ~TCL();

  // Model.
  // The "status" a scene trigger for this CUID is answered with (0 unless set).
  void SetSceneStatus(const std::string& cuid, long long status);
  void SetProject(std::string project_code, std::vector<Device> devices);
  // Device information carries "device" as a list of one instead of the object.
  void SetInfoAsList(bool as_list);

  // Applies to the scene triggers for one CUID, before the endpoint's fault.
  void SetSceneFault(const std::string& cuid, Fault fault);

  static std::optional<Endpoint> EndpointOf(const RecordedRequest& request);

 private:
  friend PlatformFake;
  TCL(Options options, FakeServer server);
  Answer Serve(const RecordedRequest& request);
  internal::Reply ServeCall(Endpoint endpoint, const RecordedRequest& request);

  std::map<std::string, long long> scene_status_;
  std::map<std::string, std::vector<Device>> projects_;
  bool info_as_list_ = false;
};

}  // namespace kavel::testsupport::providerfakes
