#pragma once

// A fake KAVEL backend on the loopback test server. It serves the five external API calls
// the service makes (identity, binding resolution, outbound target, catalog, controls)
// from a small in-memory model, checks the service's bearer token and source header,
// records every request, and misbehaves on demand.
//
//   auto fake = kavelfake::Backend::Start().value();
//   fake->AddUnit({.hotel_id = "h1", .device_id = "d1",
//                  .devices = {{.id = "l1", .name = "Lamp"}}});
//   fake->AddBinding({.provider = "xiaodu", .cuid = "c1", .hotel_id = "h1",
//                     .room_id = "r1", .device_id = "d1", .deployment_id = "dep1"});
//   fake->SetFault(kavelfake::Endpoint::kCatalog, {.status = 503});

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "internal/platform/jsonx/value.h"
#include "internal/testsupport/fake_json.h"
#include "internal/testsupport/fake_server.h"

namespace kavel::testsupport::kavelfake {

struct Power {
  std::string status = "known";  // "known", "unknown" or "unavailable"
  std::optional<bool> value;
};

struct Device {
  std::string id;
  std::string name;
  std::string description;
  std::string model;
  std::string kind = "light";
  std::string group;
  std::vector<std::string> aliases;
  std::vector<std::string> capabilities = {"power"};
  bool reachable = true;
  std::optional<Power> power;
};

// A room control unit of a hotel with its device catalog.
struct ControlUnit {
  std::string hotel_id;
  std::string device_id;
  std::string protocol = "mqtt";
  bool allowed = true;
  std::vector<Device> devices;
};

// A voice endpoint (CUID) of a provider bound to a control unit.
struct VoiceBinding {
  std::string provider;
  std::string cuid;
  std::string hotel_id;
  std::string room_id;
  std::string device_id;
  std::string deployment_id;
  std::string comm_type = "mqtt";
  std::string skill_id;
};

enum class Endpoint { kMe, kResolveBinding, kOutboundTarget, kCatalog, kControls };

// What to do instead of, or on top of, the model's answer. The first that is set of
// cut, status, body and body_size replaces the answer; edit changes the model's "data"
// object before it is written (with the helpers of fake_json.h); delay holds back whatever
// is answered.
struct Fault {
  bool cut = false;                      // close the connection without an answer
  std::optional<int> status;             // this status with a small error body
  std::optional<std::string> body;       // status 200 (or `status`) with exactly these bytes
  std::optional<std::size_t> body_size;  // status 200 with this many filler bytes
  std::function<void(platform::jsonx::Value& data)> edit;
  std::chrono::milliseconds delay{0};
};

// One control call as the fake understood it.
struct ControlCall {
  std::string hotel_id;
  std::string device_id;
  std::string provider;
  std::string cuid;
  std::string idempotency_key;
  platform::jsonx::Value changes;  // the "changes" array as sent
};

struct ControlReply {
  std::string outcome = "accepted";
  std::string error_code;
  std::optional<double> value;  // written as "value": {"value": ..., "previous": ...}
  std::optional<double> previous;
};
using ControlResponder = std::function<ControlReply(const ControlCall&)>;

class Backend {
 public:
  struct Options {
    std::string token = "kavel-test-token";
    std::string source = "kavel-api-test";
    bool tls = false;
  };

  static core::Result<std::unique_ptr<Backend>> Start(Options options);
  static core::Result<std::unique_ptr<Backend>> Start() { return Start(Options{}); }

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend();

  std::string BaseURL() const { return server_.BaseURL(); }
  std::string CAFile() const { return server_.CAFile(); }
  const std::string& Token() const { return options_.token; }
  const std::string& Source() const { return options_.source; }

  // Model. Adding a unit or binding with the same key replaces it.
  void AddUnit(ControlUnit unit);
  void AddBinding(VoiceBinding binding);
  void RemoveBinding(std::string_view provider, std::string_view cuid);
  // How controls are answered; every call gets "accepted" unless set. A repeated
  // idempotency key on the same unit replays the first answer without asking again.
  void SetControlResponder(ControlResponder responder);
  std::vector<ControlCall> Controls() const;

  void SetFault(Endpoint endpoint, Fault fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  std::vector<RecordedRequest> Requests(Endpoint endpoint) const;
  std::size_t RequestCount() const { return server_.RequestCount(); }
  void ClearRequests() { server_.ClearRequests(); }
  FakeServer& server() { return server_; }

  // Which endpoint a request was aimed at; nullopt for anything else.
  static std::optional<Endpoint> EndpointOf(const RecordedRequest& request);

 private:
  struct Reply;
  Backend(Options options, FakeServer server);
  Answer Serve(const RecordedRequest& request);
  Reply ServeModel(Endpoint endpoint, const RecordedRequest& request);
  Reply Control(const RecordedRequest& request, const std::string& hotel_id,
                const std::string& device_id);

  Options options_;

  mutable std::mutex mu_;
  std::map<std::string, ControlUnit> units_;      // by hotel + "/" + device
  std::map<std::string, VoiceBinding> bindings_;  // by provider + "\n" + cuid
  std::map<Endpoint, Fault> faults_;
  ControlResponder responder_;
  std::vector<ControlCall> controls_;
  std::map<std::string, platform::jsonx::Value> replays_;  // unit + key -> answered data
  std::size_t next_control_ = 1;
  // Last, so it stops (and no handler runs) before the model goes away.
  FakeServer server_;
};

}  // namespace kavel::testsupport::kavelfake
