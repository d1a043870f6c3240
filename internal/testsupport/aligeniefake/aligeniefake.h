#pragma once

// A fake AliGenie hotel open API over HTTPS (the test authority). It checks every request's
// access-key signature the way the platform does, from the bytes that arrived, serves the
// seven hotel operations from a small model of hotels, rooms and speakers, records every
// request, and misbehaves on demand.
//
//   auto fake = aligeniefake::Platform::Start().value();
//   fake->AddRoom("h1", "8001", {{.sn = "SN1", .mac = "aa:bb"}});
//   fake->SetFault(aligeniefake::Op::kPushWelcome, {.status = 401});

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
#include <vector>

#include "internal/core/result.h"
#include "internal/platform/jsonx/value.h"
#include "internal/testsupport/fake_json.h"
#include "internal/testsupport/fake_server.h"

namespace kavel::testsupport::aligeniefake {

enum class Op {
  kPushWelcome,
  kPushWelcomeTextAndMusic,
  kCheckoutWithAK,
  kImportHotelConfig,
  kAddOrUpdateWelcomeText,
  kGetHotelRoomDevice,
  kBatchAddHotelRoom,
};
// The x-acs-action name and the path of an operation.
std::string_view ActionName(Op op);
std::string_view PathOf(Op op);

struct Speaker {
  std::string sn;
  std::string mac;
};

// What to do instead of, or on top of, the model's answer. The first that is set of drop,
// status, body and body_size replaces the answer; refuse makes the model say no ("Result"
// false, "Code" 403); edit changes the answer object before it is written (with the helpers
// of fake_json.h); delay holds back whatever is answered. Faults apply only to correctly signed
// requests, and with `only` to those whose members it accepts (one room of several, say); `only`
// runs with the fake's lock held and must not call the fake.
struct Fault {
  bool drop = false;                     // close the connection without an answer
  std::optional<int> status;             // this status with a platform error body
  std::optional<std::string> body;       // status 200 with exactly these bytes
  std::optional<std::size_t> body_size;  // status 200 with this many filler bytes
  bool refuse = false;
  std::function<void(platform::jsonx::Value& answer)> edit;
  std::chrono::milliseconds delay{0};
  std::function<bool(const std::map<std::string, std::string>& params)> only;
};

// One request as the fake understood it.
struct Call {
  std::optional<Op> op;                       // nullopt for a path it does not serve
  std::map<std::string, std::string> params;  // form members, or the query when there is no body
  std::string refusal;  // why the signature was refused (a platform code), "" when it was good
  RecordedRequest request;
};

class Platform {
 public:
  struct Options {
    std::string access_key_id = "fake-access-key-id";
    std::string access_key_secret = "fake-access-key-secret";
    bool tls = true;
    // The platform turns a signature nonce away the second time it sees it.
    bool refuse_reused_nonce = true;
  };

  static core::Result<std::unique_ptr<Platform>> Start(Options options);
  static core::Result<std::unique_ptr<Platform>> Start() { return Start(Options{}); }

  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  ~Platform();

  std::string BaseURL() const { return server_.BaseURL(); }
  std::string CAFile() const { return server_.CAFile(); }
  const Options& options() const { return options_; }

  // Model. A hotel exists once it has a room; rooms keep the order they were added in.
  void AddRoom(const std::string& hotel_id, const std::string& room_no,
               std::vector<Speaker> speakers = {});
  std::vector<std::string> Rooms(const std::string& hotel_id) const;

  // SetFault replaces the operation's faults; AddFault adds one after them. A request gets
  // the first of its operation's faults that applies to it.
  void SetFault(Op op, Fault fault);
  void AddFault(Op op, Fault fault);
  void ClearFaults();

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(Op op) const;
  std::size_t RequestCount() const { return server_.RequestCount(); }
  void ClearCalls();
  FakeServer& server() { return server_; }

 private:
  struct Room {
    std::string room_no;
    std::vector<Speaker> speakers;
  };
  Platform(Options options, FakeServer server);
  Answer Serve(const RecordedRequest& request);
  std::string Verify(const RecordedRequest& request, Op op);
  platform::jsonx::Value Model(Op op, const std::map<std::string, std::string>& params, bool refuse,
                               int& status);

  Options options_;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Room>> hotels_;
  std::map<Op, std::vector<Fault>> faults_;
  std::vector<Call> calls_;
  std::set<std::string> nonces_;
  std::size_t next_request_ = 1;
  // Last, so it stops (and no handler runs) before the model goes away.
  FakeServer server_;
};

}  // namespace kavel::testsupport::aligeniefake
