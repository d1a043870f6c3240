#pragma once

// A fake hotel management backend on the loopback test server. It answers the two
// voice-management authority lookups from grants held per user credential (the exact
// "Authorization" value it receives), hotel and provider, records every request, and
// misbehaves on demand.
//
//   auto fake = mgmtfake::Backend::Start().value();
//   fake->GrantProject("Bearer alice", {.can_manage = true,
//                                       .project = mgmtfake::Project{.hotel_id = "h1",
//                                           .provider = "tmall", .project_id = "ali-7"}});
//   fake->SetFault(mgmtfake::Endpoint::kAssociation, {.status = 503});
//
// Without a grant the fake answers as the real backend would: 401 for a credential it has
// never seen, 403 for a known one without a grant for that hotel and provider, 404 for an
// association it does not hold.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/result.h"
#include "internal/platform/jsonx/value.h"
#include "internal/testsupport/fake_json.h"
#include "internal/testsupport/fake_server.h"

namespace kavel::testsupport::mgmtfake {

// A hotel's project on one voice platform.
struct Project {
  std::string hotel_id;
  std::string provider;
  std::string project_id;
  long long revision = 1;
};

// The association of a hotel device with a platform device.
struct Device {
  std::string id;
  std::string hotel_id;
  std::string provider;
  std::string identity;
  std::string vendor_room;
  long long revision = 1;
  std::string host_id;
  std::string skill_id;
};

// What the project lookup answers; no project is written as "project": null.
struct ProjectGrant {
  bool can_manage = false;
  std::optional<Project> project;
};

struct AssociationGrant {
  bool can_manage = false;
  Project project;
  Device device;
};

enum class Endpoint { kProject, kAssociation };

// What to do instead of, or on top of, the model's answer. The first that is set of cut,
// redirect, body, status and body_size replaces the answer; edit changes the model's
// "association" object before it is written (with the helpers of fake_json.h); delay holds
// back whatever is answered.
struct Fault {
  bool cut = false;                      // close the connection without an answer
  std::optional<std::string> redirect;   // 302 to this location
  std::optional<std::string> body;       // status 200 (or `status`) with exactly these bytes
  std::optional<int> status;             // this status with a small error body
  std::optional<std::size_t> body_size;  // status 200 with this many filler bytes
  std::function<void(platform::jsonx::Value& association)> edit;
  std::chrono::milliseconds delay{0};
};

class Backend {
 public:
  struct Options {
    bool tls = false;
  };

  static core::Result<std::unique_ptr<Backend>> Start(Options options);
  static core::Result<std::unique_ptr<Backend>> Start() { return Start(Options{}); }

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend();

  std::string BaseURL() const { return server_.BaseURL(); }
  std::string CAFile() const { return server_.CAFile(); }

  // Model. `authorization` is the whole header value, "Bearer ..." included. A grant under
  // the same credential, hotel and provider (and association) replaces the earlier one.
  void GrantProject(std::string authorization, std::string hotel_id, std::string provider,
                    ProjectGrant grant);
  // Under the association's own hotel, provider and id (grant.device).
  void GrantAssociation(std::string authorization, AssociationGrant grant);
  // Makes a credential known without granting it anything.
  void AddUser(std::string authorization);

  void SetFault(Endpoint endpoint, Fault fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  std::vector<RecordedRequest> Requests(Endpoint endpoint) const;
  std::size_t RequestCount() const { return server_.RequestCount(); }
  void ClearRequests() { server_.ClearRequests(); }
  FakeServer& server() { return server_; }

  // Which lookup a request was aimed at; nullopt for anything else.
  static std::optional<Endpoint> EndpointOf(const RecordedRequest& request);

 private:
  Backend(FakeServer server);
  Answer Serve(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::set<std::string> users_;  // every credential the backend knows
  std::map<std::tuple<std::string, std::string, std::string>, ProjectGrant> projects_;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, AssociationGrant>
      associations_;
  std::map<Endpoint, Fault> faults_;
  // Last, so it stops (and no handler runs) before the model goes away.
  FakeServer server_;
};

}  // namespace kavel::testsupport::mgmtfake
