/*
 * Drives the voice module over HTTP against fake backend and provider servers on loopback, and
 * compares statuses, exact body bytes and the number of sends the fakes saw. The fixture fills
 * service_, options_ and clock_; a test adjusts the first two and then calls Serve, which copies
 * them into a new module, so later changes do not reach a module already serving. HeldDirectory
 * stands in front of the real target lookup, so a test can stop an operation halfway and look at
 * the state around it. The manual clock ages the in-memory records without waiting. The Redis
 * tests reuse all of this with shared records, and wait out leases and back-offs in real time.
 */
#include "internal/modules/voice/action_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/bootstrap/outbound_directory.h"
#include "internal/clients/kavel/kavel.h"
#include "internal/modules/voice/providers/tcl/tcl.h"
#include "internal/modules/voice/providers/tmall/tmall.h"
#include "internal/modules/voice/providers/xiaodu/xiaodu.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/idempotency/redis/redis_store.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/web/router.h"
#include "internal/platform/web/test_client.h"
#include "internal/testsupport/aligeniefake/aligeniefake.h"
#include "internal/testsupport/fake_json.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"
#include "internal/testsupport/redisserver/redis_server.h"
#include "internal/testsupport/test_ca.h"

namespace kavel::modules::voice {
namespace {

namespace web = platform::web;
namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;
namespace kavelfake = testsupport::kavelfake;
namespace providerfakes = testsupport::providerfakes;
namespace aligeniefake = testsupport::aligeniefake;
namespace idempotency = platform::idempotency;
using namespace std::chrono_literals;

// 36 bytes, above the 32 that kMinTokenBytes asks for; a shorter value would make New fail and
// with it each test that serves the module.
const std::string kToken = "internal-token-0123456789-abcdefghij";
// Must stay below kToken: objects at namespace scope in one file are initialised in the order they
// are defined, and this one reads the other.
const std::string kAuth = "Bearer " + kToken;
constexpr const char* kActionsPath = "/internal/api/v1/voice/actions";
constexpr const char* kEligibilityPath = "/internal/api/v1/voice/eligibility";
// Only the action endpoint names a charset. Eligibility answers with plain "application/json",
// which is why the two have separate Expect helpers.
constexpr const char* kActionType = "application/json; charset=utf-8";

// A directory that can keep its callers waiting (until released or until their context
// ends) and notes the deadline each call had.
class HeldDirectory final : public Directory {
 public:
  explicit HeldDirectory(std::shared_ptr<const Directory> inner) : inner_(std::move(inner)) {}

  // Counts the call, waits for the gate, then asks the inner directory. When the context ends
  // first, its error is returned and the inner directory is not asked at all.
  core::Result<Target> Resolve(const core::Context& ctx, std::string_view provider,
                               std::string_view hotel_id,
                               std::string_view device_id) const override {
    {
      std::unique_lock lock(mu_);
      // Counted before the wait, so WaitEntered sees calls that are still held.
      ++entered_;
      deadlines_.push_back(ctx.Deadline());
      // The condition serves two kinds of waiter: a test in WaitEntered, and earlier callers whose
      // gate this arrival may have opened. With HoldUntil(3) the third call lets the first two go.
      cv_.NotifyAll();
      if (core::Error err = ctx.WaitOn(lock, cv_, [&] { return entered_ >= release_at_; })) {
        return err;
      }
    }
    // Runs after the lock's scope has closed, so several released lookups can be in the inner
    // directory at the same time.
    return inner_->Resolve(ctx, provider, hotel_id, device_id);
  }

  // Callers wait until `n` calls have come in (in all).
  void HoldUntil(std::size_t n) {
    // The count covers the directory's whole life and is not reset. A gate at or below the calls
    // already counted is open at once.
    std::lock_guard lock(mu_);
    release_at_ = n;
    cv_.NotifyAll();
  }
  // A count the calls cannot reach in practice, so every caller stays until Release or the end of
  // its context.
  void Hold() { HoldUntil(std::numeric_limits<std::size_t>::max()); }
  // Zero is met by any count, so both the waiting callers and later ones pass.
  void Release() { HoldUntil(0); }

  bool WaitEntered(std::size_t n) const {
    // Waits in real time for at most 10 seconds, so a call that does not arrive fails the test
    // instead of hanging it.
    std::unique_lock lock(mu_);
    // Fixed once before the loop, so wake-ups by other arrivals do not extend the wait.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (entered_ < n && std::chrono::steady_clock::now() < until) cv_.WaitUntil(lock, until);
    // Asked again after the loop, because the loop also ends when time runs out.
    return entered_ >= n;
  }
  std::size_t Entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // Copies the list under the lock; entries stand in order of arrival, which lets a test tell an
  // action's deadline from those of later lookups.
  std::vector<std::optional<core::Clock::time_point>> Deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  std::shared_ptr<const Directory> inner_;
  mutable std::mutex mu_;
  // Mutable like the lock and the counters, because Directory::Resolve is const and still has to
  // record each call.
  mutable core::fiber::Condition cv_;
  mutable std::size_t entered_ = 0;
  mutable std::vector<std::optional<core::Clock::time_point>> deadlines_;
  // Open by default: tests that do not hold anything go straight through to the inner directory.
  std::size_t release_at_ = 0;
};

// Answers from a fixed table, for target shapes the backend client never lets through.
class FixedDirectory final : public Directory {
 public:
  // The transparent comparison lets find take the provider as a string_view without building a
  // string.
  std::map<std::string, core::Result<Target>, std::less<>> answers;

  core::Result<Target> Resolve(const core::Context&, std::string_view provider, std::string_view,
                               std::string_view) const override {
    auto it = answers.find(provider);
    // A provider left out of the table has no binding, which eligibility reports as disabled and
    // not as an error, so a case lists just the providers it is about.
    return it == answers.end() ? core::Result<Target>(ErrNoBinding()) : it->second;
  }
};

class ThrowingSender final : public Sender {
 public:
  Report Send(const core::Context&, const Target&, std::string_view,
              const jsonx::RawMessage&) const override {
    // Leaves by exception instead of a Report, to reach the module's handling of a crash after
    // execution has begun.
    throw std::runtime_error("sender fault");
  }
};

class DenyingHotels final : public HotelDirectory {
 public:
  core::Result<HotelTarget> AuthorizeHotelConfiguration(const core::Context&, std::string_view,
                                                        std::string_view) const override {
    return ErrAccessDenied;
  }
};

// What the tests compare of an answer. A status of 0 means no answer came at all.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string cache_control;
  std::string body;
};

// Joins the pieces as they are, without escaping, so that a test can also produce broken JSON or
// invalid UTF-8. The hotel is h1 in each body. `extra` goes in just before the closing brace and
// has to bring its own comma, as in ,"priority":1.
std::string ActionBody(std::string_view provider, std::string_view request_id,
                       std::string_view operation = "welcome",
                       std::string_view parameters = R"({"text":"hello"})",
                       std::string_view device_id = "d1", std::string_view extra = "") {
  std::string body = R"({"provider":")" + std::string(provider) +
                     R"(","hotel_id":"h1","device_id":")" + std::string(device_id) +
                     R"(","operation":")" + std::string(operation) + R"(","request_id":")" +
                     std::string(request_id) + R"(","parameters":)" + std::string(parameters);
  return body + std::string(extra) + "}";
}

// The exact body of a full success with n speakers. Accepted(2) gives
// {"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"},{"index":1,"outcome":"accepted"}]}};
// the bytes are compared, so member order and spacing count.
std::string Accepted(int n) {
  std::string deliveries;
  for (int i = 0; i < n; ++i) {
    if (i > 0) deliveries += ",";
    deliveries += R"({"index":)" + std::to_string(i) + R"(,"outcome":"accepted"})";
  }
  return R"({"data":{"accepted":true,"deliveries":[)" + deliveries + "]}}";
}

class VoiceModuleTest : public ::testing::Test {
 protected:
  // Runs once per suite, before any fixture builds a client. The variable holds for the whole
  // process and replaces a value set outside.
  static void SetUpTestSuite() {
    auto ca = testsupport::TestCA::Shared();
    ASSERT_TRUE(ca);
    setenv("SSL_CERT_FILE", (*ca)->CAFile().c_str(), 1);
  }

  // The fakes start first because each client is built with the address of its fake. ASSERT leaves
  // only this function, so the steps after a failed one do not run.
  void SetUp() override {
    auto backend = kavelfake::Backend::Start();
    ASSERT_TRUE(backend) << backend.error().Message();
    backend_ = std::move(backend).value();
    auto xiaodu = providerfakes::Xiaodu::Start();
    ASSERT_TRUE(xiaodu) << xiaodu.error().Message();
    xiaodu_ = std::move(xiaodu).value();
    auto tcl = providerfakes::TCL::Start();
    ASSERT_TRUE(tcl) << tcl.error().Message();
    tcl_ = std::move(tcl).value();
    auto tmall = aligeniefake::Platform::Start();
    ASSERT_TRUE(tmall) << tmall.error().Message();
    tmall_ = std::move(tmall).value();

    auto kavel_client = clients::kavel::Client::New(backend_->BaseURL());
    ASSERT_TRUE(kavel_client) << kavel_client.error().Message();
    outbound_ = std::make_shared<const bootstrap::OutboundDirectory>(
        std::make_shared<const clients::kavel::Client>(std::move(kavel_client).value()),
        clients::kavel::Identity{.Token = backend_->Token(), .Source = backend_->Source()});
    // Wraps the real lookup. Tests that need the plain answer without adding to the held counts
    // ask outbound_ directly.
    held_ = std::make_shared<HeldDirectory>(outbound_);

    auto xiaodu_client = providers::xiaodu::Client::New(
        xiaodu_->options().app_id, xiaodu_->options().secret, {.origin = xiaodu_->BaseURL()});
    ASSERT_TRUE(xiaodu_client) << xiaodu_client.error().Message();
    auto tcl_client = providers::tcl::Client::New(tcl_->options().app_id, tcl_->options().secret,
                                                  {.origin = tcl_->BaseURL()});
    ASSERT_TRUE(tcl_client) << tcl_client.error().Message();
    auto tmall_client = providers::tmall::Client::New(tmall_->options().access_key_id,
                                                      tmall_->options().access_key_secret,
                                                      {.endpoint = tmall_->BaseURL()});
    ASSERT_TRUE(tmall_client) << tmall_client.error().Message();
    // Kept as a plain member so that a test can swap a directory or a sender before Serve takes
    // its copy.
    service_.Directory = held_;
    service_.Senders = {{"xiaodu", std::move(xiaodu_client).value()},
                        {"tcl", std::move(tcl_client).value()},
                        {"tmall", std::move(tmall_client).value()}};

    // One control unit with two Xiaodu speakers, c1 and c2, in that order. This is why an action
    // with the default body expects Accepted(2) and adds two sends.
    backend_->AddUnit({.hotel_id = "h1", .device_id = "d1"});
    Bind("xiaodu", "c1");
    Bind("xiaodu", "c2");

    // Longer than kActionTimeout (10 s) and kEligibilityTimeout (6 s), so the module's own limits
    // end an operation before the test's client gives up.
    auto client = httpx::Client::New({.timeout = 30s});
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(client).value());
  }

  // The gate is opened before the server goes, so that a request still waiting in the directory
  // can finish and does not hold up the shutdown.
  void TearDown() override {
    held_->Release();
    server_.reset();
  }

  void Bind(std::string provider, std::string cuid, std::string room = "r1",
            std::string skill = "") {
    backend_->AddBinding({.provider = std::move(provider),
                          .cuid = std::move(cuid),
                          .hotel_id = "h1",
                          .room_id = std::move(room),
                          .device_id = "d1",
                          .deployment_id = "dep1",
                          .skill_id = std::move(skill)});
  }

  // Another control unit with one Xiaodu speaker.
  void AddSpeakerUnit(const std::string& hotel, const std::string& device,
                      const std::string& cuid) {
    // The room is named after the device (d2 gets r-d2), so it differs from r1, which the default
    // eligibility query asks for. With a single speaker, an action for this unit expects
    // Accepted(1).
    backend_->AddUnit({.hotel_id = hotel, .device_id = device});
    backend_->AddBinding({.provider = "xiaodu",
                          .cuid = cuid,
                          .hotel_id = hotel,
                          .room_id = "r-" + device,
                          .device_id = device,
                          .deployment_id = "dep1",
                          .skill_id = ""});
  }

  // Serves the module built over `service_` (and `records`, when given) on a loopback server.
  // Each answer carries the request id `request_id_`, as the front stamps it.
  void Serve(std::shared_ptr<idempotency::RecordStore> records = nullptr) {
    ServeOn(router_, server_, std::move(records));
  }
  // Builds a module of its own for the given router and server, so one test can run two instances
  // over the same service_. The router must outlive the server, because the handler holds a
  // reference to it.
  void ServeOn(web::Router& router, std::optional<web::testing::TestServer>& server,
               std::shared_ptr<idempotency::RecordStore> records) {
    // Bounds come from options_, while clock and records set there are overwritten. Null records
    // select the module's in-memory store.
    ModuleOptions options = options_;
    options.clock = clock_;
    options.records = std::move(records);
    auto module = New(std::make_shared<const Service>(service_), kToken, std::move(options));
    ASSERT_TRUE(module) << module.error().Message();
    // Holds the module served last; this is the one SharedRecordsTest::Ready asks.
    module_ = *module;
    // Starts from an empty router, so a test may call Serve again, as the provider walk does for
    // each of its cases.
    router = web::Router();
    ASSERT_TRUE((*module)->Register(router).ok());
    server.emplace(
        web::ServerOptions{.handler = [this, &router](web::ResponseWriter& w, web::Request& r) {
          // Read at each request and not copied, so a test can change request_id_ between two
          // calls and tell their log records apart.
          w.Header().Set("X-Request-ID", request_id_);
          router.ServeHTTP(w, r);
        }});
    ASSERT_TRUE(server->listen_err.ok()) << server->listen_err.Message();
  }

  // Sends one request over the wire. Without `auth` no Authorization header is sent, whereas an
  // empty string sends an empty one; the token test needs both.
  Reply Call(std::string method, std::string target, std::string body,
             std::optional<std::string> auth, std::uint16_t port = 0) const {
    // Port 0 stands for the fixture's own server; another instance is reached by giving its port.
    if (port == 0) port = server_->Port();
    httpx::Request request{.method = std::move(method),
                           .url = "http://127.0.0.1:" + std::to_string(port) + target,
                           .headers = {},
                           .body = std::move(body)};
    if (auth) request.headers.push_back({"Authorization", *auth});
    // The last argument limits the answer to 1 MiB.
    auto response = client_->Send(core::Context::Background(), request, 1 << 20);
    // Reports a failure and returns an empty Reply, since ASSERT cannot be used in a function that
    // returns a value. The caller's comparison then fails too, on status 0.
    if (!response) {
      ADD_FAILURE() << "no answer: " << response.error().Message();
      return {};
    }
    return {response->status, httpx::HeaderValue(response->headers, "Content-Type"),
            httpx::HeaderValue(response->headers, "Cache-Control"), response->body};
  }
  // Through the router alone, for header values the wire would not carry as they are.
  Reply Direct(std::string method, std::string target, std::string auth) const {
    auto request = web::NewRequest(method, target);
    EXPECT_TRUE(request);
    if (!request) return {};
    request->header.Set("Authorization", auth);
    web::ResponseRecorder rec;
    // Uses the fixture's router without a server, so it needs Serve first. The X-Request-ID header
    // is missing here, as the server's handler is what sets it.
    router_.ServeHTTP(rec, *request);
    return {rec.code(), rec.sent_header().Get("Content-Type"),
            rec.sent_header().Get("Cache-Control"), rec.body()};
  }
  Reply Post(std::string body, std::optional<std::string> auth = kAuth) const {
    return Call("POST", kActionsPath, std::move(body), std::move(auth));
  }
  Reply Eligibility(std::string query = "hotel_id=h1&device_id=d1&room_id=r1&deployment_id=dep1",
                    std::optional<std::string> auth = kAuth) const {
    return Call("GET", std::string(kEligibilityPath) + "?" + query, "", std::move(auth));
  }

  // Compares the whole body byte for byte. Cache-Control is not checked for actions, unlike for
  // eligibility.
  static void ExpectAction(const Reply& reply, int status, const std::string& body) {
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.content_type, kActionType);
    EXPECT_EQ(reply.body, body);
  }
  static void ExpectEligibility(const Reply& reply, int status, const std::string& body) {
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.cache_control, "no-store");
    // Eligibility bodies end in a newline and action bodies do not, so callers give both without
    // one.
    EXPECT_EQ(reply.body, body + "\n");
  }
  // The short form, without "data", is what an action gets when it was refused before execution.
  // An executed action that failed carries "data" beside its "error", so the two forms show how
  // far a request came.
  static std::string Code(std::string_view code) {
    return R"({"error":")" + std::string(code) + R"("})";
  }

  // Counts send requests at the fake, one per speaker, so the default action adds two. An
  // unchanged count after a repeat proves that the answer came from the record.
  std::size_t XiaoduSends() const {
    return xiaodu_->Requests(providerfakes::Xiaodu::Endpoint::kSend).size();
  }

  std::unique_ptr<kavelfake::Backend> backend_;
  std::unique_ptr<providerfakes::Xiaodu> xiaodu_;
  std::unique_ptr<providerfakes::TCL> tcl_;
  std::unique_ptr<aligeniefake::Platform> tmall_;
  std::shared_ptr<const bootstrap::OutboundDirectory> outbound_;
  std::shared_ptr<HeldDirectory> held_;
  // Stands still until a test advances it, so records do not age by the time a test takes to run.
  std::shared_ptr<core::ManualTime> clock_ = std::make_shared<core::ManualTime>();
  ModuleOptions options_;  // bounds of the module Serve builds
  Service service_;
  std::optional<httpx::Client> client_;
  platform::ModulePtr module_;
  // Declared before server_, whose handler refers to it; members are destroyed in reverse order,
  // so the server goes first.
  web::Router router_;
  std::optional<web::testing::TestServer> server_;
  std::string request_id_ = "0123456789abcdef0123456789abcdef";
};

TEST_F(VoiceModuleTest, NewNeedsADirectoryASenderAndALongToken) {
  const auto sender = service_.Senders.at("xiaodu");
  // The flags say which parts the service gets. Their defaults lack both directories, so each case
  // that should pass has to ask for one.
  struct Case {
    std::string name;
    bool service = true;
    bool directory = false;
    bool hotel_directory = false;
    bool senders = true;
    std::string token = kToken;
    bool ok = false;
  };
  const std::vector<Case> cases = {
      {.name = "directory", .directory = true, .ok = true},
      {.name = "hotel directory only", .hotel_directory = true, .ok = true},
      {.name = "token of 32 bytes", .directory = true, .token = std::string(32, 't'), .ok = true},
      {.name = "no service", .service = false},
      {.name = "neither directory"},
      {.name = "no sender", .directory = true, .senders = false},
      {.name = "token of 31 bytes", .directory = true, .token = std::string(31, 't')},
      {.name = "no token", .directory = true, .token = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null for the "no service" case, which New has to refuse with the same error as an
    // incomplete service.
    std::shared_ptr<Service> service;
    if (c.service) {
      service = std::make_shared<Service>();
      if (c.directory) service->Directory = held_;
      if (c.hotel_directory) service->HotelDirectory = std::make_shared<DenyingHotels>();
      if (c.senders) service->Senders = {{"xiaodu", sender}};
    }
    auto module = New(service, c.token);
    if (!c.ok) {
      // Checks the kind of error too, so that a failure for another reason does not pass as the
      // expected one.
      EXPECT_TRUE(!module && core::Is(module.error(), ErrNotConfigured));
      continue;
    }
    ASSERT_TRUE(module) << module.error().Message();
    EXPECT_EQ((*module)->Name(), "voice");
    EXPECT_TRUE((*module)->Ready(core::Context::Background()).ok());
  }
}

TEST_F(VoiceModuleTest, BearerTokenIsCheckedExactlyOnBothEndpoints) {
  Serve();
  // One space, the exact case of "Bearer" and the whole token are required. The last two entries
  // are one byte too short and one too long, which a comparison of only a prefix or suffix would
  // let through.
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt,
      "",
      "bearer " + kToken,
      "BEARER " + kToken,
      "Bearer  " + kToken,
      "Bearer\t" + kToken,
      kToken,
      "Bearer " + kToken.substr(1),
      "Bearer " + kToken + "x",
  };
  for (const auto& auth : refused) {
    SCOPED_TRACE(auth.value_or("<none>"));
    ExpectAction(Post(ActionBody("xiaodu", "r-auth"), auth), 401, Code("UNAUTHORIZED"));
    ExpectEligibility(Eligibility("hotel_id=h1&device_id=d1&room_id=r1&deployment_id=dep1", auth),
                      401, Code("UNAUTHORIZED"));
  }
  // The wire trims white space around a value; the check itself trims nothing.
  for (const std::string& auth : {kAuth + " ", " " + kAuth, kAuth + "\t"}) {
    SCOPED_TRACE(auth);
    ExpectAction(Direct("POST", kActionsPath, auth), 401, Code("UNAUTHORIZED"));
    // The query x=1 would be a 400 by itself. The 401 shows that the token is checked before the
    // query is read.
    ExpectEligibility(Direct("GET", std::string(kEligibilityPath) + "?x=1", auth), 401,
                      Code("UNAUTHORIZED"));
  }
  // No refused request led to a lookup or a send.
  EXPECT_EQ(backend_->RequestCount(), 0u);
  EXPECT_EQ(xiaodu_->RequestCount(), 0u);

  // The same request id as in the refused calls now runs, so those left no record behind.
  ExpectAction(Post(ActionBody("xiaodu", "r-auth")), 200, Accepted(2));
  EXPECT_EQ(Eligibility().status, 200);
}

TEST_F(VoiceModuleTest, MalformedActionsAreRefusedBeforeAnythingIsSentOrRemembered) {
  Serve();
  // The bodies break the JSON form, the set of members, their types, the length limits, or the
  // rule that a device action names a device and a hotel configuration does not.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"extra member",
       ActionBody("xiaodu", "r1", "welcome", R"({"text":"hi"})", "d1", R"(,"priority":1)")},
      {"duplicate member",
       ActionBody("xiaodu", "r1", "welcome", R"({"text":"hi"})", "d1", R"(,"hotel_id":"h1")")},
      {"wrong type",
       R"({"provider":"xiaodu","hotel_id":1,"device_id":"d1","operation":"welcome","request_id":"r1"})"},
      {"array", "[" + ActionBody("xiaodu", "r1") + "]"},
      {"two objects", ActionBody("xiaodu", "r1") + ActionBody("xiaodu", "r1")},
      {"not JSON", "provider=xiaodu"},
      {"empty", ""},
      {"invalid UTF-8", ActionBody("xiaodu", "r1\xff")},
      {"no request id", ActionBody("xiaodu", "")},
      {"request id of 129 bytes", ActionBody("xiaodu", std::string(129, 'r'))},
      {"device action without device", ActionBody("xiaodu", "r1", "welcome", "{}", "")},
      {"hotel configuration with device",
       ActionBody("tmall", "r1", "AddOrUpdateWelcomeText", "{}", "d1")},
      {"over 65,536 bytes",
       ActionBody("xiaodu", "r1", "welcome", R"({"text":")" + std::string(65536, 'a') + R"("})")},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    ExpectAction(Post(body), 400, Code("INVALID_REQUEST"));
  }
  // The body is checked before the target is looked up, so the backend has not been asked either.
  EXPECT_EQ(backend_->RequestCount(), 0u);
  EXPECT_EQ(xiaodu_->RequestCount(), 0u);

  // None of them left a record behind under the key they would have had.
  ExpectAction(Post(ActionBody("xiaodu", "r1", "welcome", R"({"text":"hi"})")), 200, Accepted(2));
  // A request id of 128 bytes is a valid one.
  ExpectAction(Post(ActionBody("xiaodu", std::string(128, 'r'))), 200, Accepted(2));
}

TEST_F(VoiceModuleTest, RepeatIsAnsweredFromTheRecordAndAnotherBodyIsAConflict) {
  Serve();
  const std::string body = ActionBody("xiaodu", "req-1");
  const Reply first = Post(body);
  ExpectAction(first, 200, Accepted(2));
  ASSERT_EQ(XiaoduSends(), 2u);
  const auto calls = xiaodu_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Deliveries follow the order of the bindings, which gives "index" in the answer its meaning: 0
  // is c1 and 1 is c2.
  EXPECT_EQ(calls[0].cuid, "c1");
  EXPECT_EQ(calls[1].cuid, "c2");

  const Reply again = Post(body);
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(again.content_type, first.content_type);
  EXPECT_EQ(again.body, first.body);
  // Still the two sends of the first call.
  EXPECT_EQ(XiaoduSends(), 2u);

  // Same provider, hotel, device and request id: the same key whatever else differs.
  const std::vector<std::string> others = {
      " " + body,
      ActionBody("xiaodu", "req-1", "welcome", R"({"text":"bye"})"),
      ActionBody("xiaodu", "req-1", "reset", "{}"),
      R"({"request_id":"req-1","provider":"xiaodu","hotel_id":"h1","device_id":"d1","operation":"welcome","parameters":{"text":"hello"}})",
  };
  // The first variant adds only a leading space and the last only reorders the members. Both
  // conflict, so a repeat is recognised by the bytes of the body and not by what it says.
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    ExpectAction(Post(other), 409, Code("IDEMPOTENCY_CONFLICT"));
  }
  EXPECT_EQ(XiaoduSends(), 2u);

  // Another request id, or the same one on another provider, is another action.
  ExpectAction(Post(ActionBody("xiaodu", "req-2")), 200, Accepted(2));
  // Two sends for req-1 and two for req-2; none of the conflicts added any.
  EXPECT_EQ(XiaoduSends(), 4u);
}

// One audit record per carried-out or replayed action, with the answer and each speaker's
// outcome; refusals before execution and conflicts leave none. Neither the token nor the
// parameters are written.
TEST_F(VoiceModuleTest, AuditRecordsActionsAndReplays) {
  Serve();
  testsupport::LogCapture log;
  // Cuts the connection for c2 only. The module cannot know whether that speaker acted, so its
  // outcome is unknown while c1 is accepted.
  xiaodu_->SetSendFault("c2", {.cut = true});
  // The counters belong to the process and other tests add to them, so the test compares the
  // change between two renderings and not the totals.
  const std::string page_before = platform::metrics::Render();
  const std::string body = ActionBody("xiaodu", "audit-1", "welcome", R"({"text":"secret words"})");
  EXPECT_EQ(Post(body).status, 502);
  // Gives the repeat a front id of its own. The record of the replay must show this new id, while
  // caller_request_id stays audit-1.
  request_id_ = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(Post(body).status, 502);
  ExpectAction(Post(ActionBody("xiaodu", "audit-1", "reset", "{}")), 409,
               Code("IDEMPOTENCY_CONFLICT"));
  EXPECT_EQ(Post(body, "Bearer wrong").status, 401);
  EXPECT_EQ(Post(ActionBody("xiaodu", "audit-2", "welcome", "{}", "d1", R"(,"x":1)")).status, 400);

  const std::vector<std::string> records = log.Records("voice action");
  // Five requests, two records: the action and its replay. The conflict, the wrong token and the
  // malformed body leave none.
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i]);
    std::map<std::string, std::string> f = testsupport::LogFields(records[i]);
    EXPECT_EQ(f["level"], "INFO");
    EXPECT_EQ(f["operation"], "welcome");
    EXPECT_EQ(f["provider"], "xiaodu");
    EXPECT_EQ(f["hotel_id"], "h1");
    EXPECT_EQ(f["device_id"], "d1");
    EXPECT_EQ(f["caller_request_id"], "audit-1");
    EXPECT_EQ(f["status"], "502");
    EXPECT_EQ(f["code"], "RESULT_UNKNOWN");
    EXPECT_EQ(f["accepted"], "false");
    // Index and outcome of each speaker, joined by commas; the replay logs the same outcomes
    // although it reached no speaker.
    EXPECT_EQ(f["deliveries"], "0:accepted,1:unknown");
    EXPECT_EQ(f["replayed"], i == 0 ? "false" : "true");
    EXPECT_EQ(f["request_id"],
              i == 0 ? "0123456789abcdef0123456789abcdef" : "fedcba9876543210fedcba9876543210");
  }
  // Searches all captured lines and not just the audit records, so a leak through another log
  // message would fail the test as well.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("secret words"), std::string::npos) << line;
  }

  // The speakers were reached once; the replay and the conflict are counted as such.
  EXPECT_EQ(testsupport::MetricDeltaMismatches(
                page_before, platform::metrics::Render(),
                {
                    {R"(kavel_outbound_deliveries_total{outcome="accepted",provider="xiaodu"})", 1},
                    {R"(kavel_outbound_deliveries_total{outcome="unknown",provider="xiaodu"})", 1},
                    {R"(kavel_idempotency_events_total{event="replay",store="voice"})", 1},
                    {R"(kavel_idempotency_events_total{event="conflict",store="voice"})", 1},
                }),
            "");
}

TEST_F(VoiceModuleTest, ExecutionErrorsBecomeStatusesAndCodes) {
  Bind("tcl", "t1", "r1", "skill-1");
  // The binding and the fake's room have to agree: "ext-h1&8001" here matches the hotel ext-h1 and
  // the room 8001 added on the next line.
  Bind("tmall", "ext-h1&8001");
  tmall_->AddRoom("ext-h1", "8001");
  Serve();

  // `arrange` puts a fault in place before the first call and it stays for the second, so both
  // calls meet the same conditions.
  struct Case {
    std::string name;
    std::string body;
    std::function<void()> arrange;
    int status;
    std::string answer;
    // Whether the answer is kept: only once a platform may have been asked to act. A retry
    // of one that was not executes afresh.
    bool kept = true;
  };
  // The beginning of an answer without deliveries; each case adds its code and the closing quote
  // and brace.
  const std::string none = R"({"data":{"accepted":false},"error":")";
  // Each case has its own request id, because all of them share one module and its records. In the
  // last two cases speakers were asked to act: if all refuse, the answer is PROVIDER_REJECTED,
  // while one unknown outcome makes it RESULT_UNKNOWN even though the other speaker accepted.
  const std::vector<Case> cases = {
      {"tcl scene", ActionBody("tcl", "e1", "SIP", "{}"), nullptr, 200, Accepted(1)},
      {"tmall checkout", ActionBody("tmall", "e2", "CheckoutWithAK", "{}"), nullptr, 200,
       Accepted(1)},
      {"no sender for the provider", ActionBody("huawei", "e3"), nullptr, 400,
       none + "UNSUPPORTED_OPERATION\"}", false},
      {"operation the provider does not serve", ActionBody("xiaodu", "e4", "dance", "{}"), nullptr,
       400, none + "UNSUPPORTED_OPERATION\"}", false},
      {"parameters the provider refuses", ActionBody("xiaodu", "e5", "welcome", R"({"text":" "})"),
       nullptr, 400, none + "INVALID_REQUEST\"}", false},
      {"welcome with empty parameters", ActionBody("xiaodu", "e5b", "welcome", "{}"), nullptr, 400,
       none + "INVALID_REQUEST\"}", false},
      {"room operation the tmall client refuses",
       ActionBody("tmall", "e5c", "PushWelcome", R"({"Text":"hi"})"), nullptr, 400,
       none + "INVALID_REQUEST\"}", false},
      {"no platform token", ActionBody("xiaodu", "e5d"),
       [this] { xiaodu_->SetFault(providerfakes::Xiaodu::Endpoint::kToken, {.status = 500}); }, 503,
       none + "SOURCE_NOT_READY\"}", false},
      {"hotel configuration switched off",
       ActionBody("tmall", "e6", "AddOrUpdateWelcomeText", "{}", ""), nullptr, 503,
       none + "SOURCE_NOT_READY\"}", false},
      {"no binding for the provider",
       ActionBody("xiaodu", "e7", "welcome", R"({"text":"hi"})", "d2"), nullptr, 503,
       none + "SOURCE_NOT_READY\"}", false},
      {"backend unavailable", ActionBody("xiaodu", "e8"),
       [this] { backend_->SetFault(kavelfake::Endpoint::kOutboundTarget, {.status = 503}); }, 503,
       none + "SOURCE_NOT_READY\"}", false},
      {"backend refuses the target", ActionBody("xiaodu", "e9"),
       [this] { backend_->SetFault(kavelfake::Endpoint::kOutboundTarget, {.status = 403}); }, 403,
       none + "VOICE_ACCESS_DENIED\"}", false},
      {"deployment other than the target's",
       ActionBody("xiaodu", "e10", "welcome", R"({"text":"hi"})", "d1",
                  R"(,"deployment_id":"dep2")"),
       nullptr, 403, none + "VOICE_ACCESS_DENIED\"}", false},
      {"platform refuses every speaker", ActionBody("xiaodu", "e11"),
       [this] {
         xiaodu_->SetSendErrno("c1", 40001);
         xiaodu_->SetSendErrno("c2", 40001);
       },
       502,
       R"({"data":{"accepted":false,"deliveries":[{"index":0,"outcome":"rejected"},{"index":1,"outcome":"rejected"}]},"error":"PROVIDER_REJECTED"})"},
      {"one speaker's outcome unknown", ActionBody("xiaodu", "e12"),
       [this] { xiaodu_->SetSendFault("c1", {.status = 500}); }, 502,
       R"({"data":{"accepted":false,"deliveries":[{"index":0,"outcome":"unknown"},{"index":1,"outcome":"accepted"}]},"error":"RESULT_UNKNOWN"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults of the case before are removed first. Otherwise the 503 set for one lookup would
    // decide the answers of the cases after it.
    backend_->ClearFaults();
    xiaodu_->ClearFaults();
    // Back to 0, with which the fake accepts a send, so that the errno 40001 of the refusal case
    // does not reach the next one.
    xiaodu_->SetSendErrno("c1", 0);
    xiaodu_->SetSendErrno("c2", 0);
    if (c.arrange) c.arrange();
    // A new capture for each case, so the two audit records counted below are those of this case's
    // two calls.
    testsupport::LogCapture log;
    ExpectAction(Post(c.body), c.status, c.answer);
    // The same body again, the fault still there: replayed, or executed afresh.
    ExpectAction(Post(c.body), c.status, c.answer);
    const std::vector<std::string> audits = log.Records("voice action");
    ASSERT_EQ(audits.size(), 2u);
    // The second record tells a replay from a fresh run, which the answers cannot do here because
    // both calls get the same one.
    EXPECT_EQ(testsupport::LogFields(audits[1])["replayed"], c.kept ? "true" : "false");
  }
  // A backend blip during the lookup pins nothing: once it is over, the retry delivers.
  xiaodu_->ClearFaults();
  // Fails the lookup, before any platform could have been asked to act, so the 503 must not be
  // kept as the answer for blip-1.
  backend_->SetFault(kavelfake::Endpoint::kOutboundTarget, {.cut = true});
  const std::string blip = ActionBody("xiaodu", "blip-1");
  ExpectAction(Post(blip), 503, none + "SOURCE_NOT_READY\"}");
  backend_->ClearFaults();
  const std::size_t before = XiaoduSends();
  ExpectAction(Post(blip), 200, Accepted(2));
  ExpectAction(Post(blip), 200, Accepted(2));
  // Two posts but only two sends: the first delivered to both speakers and the second was a
  // replay.
  EXPECT_EQ(XiaoduSends(), before + 2);
}

TEST_F(VoiceModuleTest, HotelConfigurationRefusalHasItsOwnCode) {
  // Without this switch a hotel configuration is answered 503 SOURCE_NOT_READY before any access
  // question, as the case in the test above shows.
  service_.HotelConfigurationEnabled = true;
  service_.HotelDirectory = std::make_shared<DenyingHotels>();
  Serve();
  // A hotel configuration names no device, so the device id is empty and access is decided by the
  // HotelDirectory.
  ExpectAction(Post(ActionBody("tmall", "h-1", "PostCustomScene", "{}", "")), 403,
               R"({"data":{"accepted":false},"error":"HOTEL_CONFIGURATION_ACCESS_DENIED"})");
  // The room r9 is not the target's r1. A device action is refused with the general code, so a
  // caller can tell the two denials apart.
  ExpectAction(
      Post(ActionBody("xiaodu", "h-2", "welcome", R"({"text":"hi"})", "d1", R"(,"room_id":"r9")")),
      403, R"({"data":{"accepted":false},"error":"VOICE_ACCESS_DENIED"})");
}

TEST_F(VoiceModuleTest, UnknownOutcomeIsRememberedSoARetryDeliversNothing) {
  Serve();
  xiaodu_->SetSendFault("c2", {.cut = true});
  const std::string body = ActionBody("xiaodu", "u-1");
  const std::string want =
      R"({"data":{"accepted":false,"deliveries":[{"index":0,"outcome":"accepted"},{"index":1,"outcome":"unknown"}]},"error":"RESULT_UNKNOWN"})";
  ExpectAction(Post(body), 502, want);
  const std::size_t sends = XiaoduSends();
  // The platform is well again before the retry. A fresh run would now succeed and c1, which had
  // already accepted, would get the welcome twice; the kept answer prevents this.
  xiaodu_->ClearFaults();
  ExpectAction(Post(body), 502, want);
  EXPECT_EQ(XiaoduSends(), sends);
}

TEST_F(VoiceModuleTest, CrashInsideAnActionCompletesItsRecordAsUnknown) {
  // Has to come before Serve, which copies the senders.
  service_.Senders["xiaodu"] = std::make_shared<ThrowingSender>();
  Serve();
  const std::string kCrash = R"({"data":{"accepted":false},"error":"RESULT_UNKNOWN"})";
  // More crashes than operations may run at once: each gives its slot back.
  for (int i = 0; i < kMaxOperations + 4; ++i) {
    SCOPED_TRACE(i);
    ExpectAction(Post(ActionBody("xiaodu", "crash-" + std::to_string(i))), 502, kCrash);
  }
  ExpectAction(Post(ActionBody("xiaodu", "crash-0")), 502, kCrash);
  // A different body for crash-0 conflicts, which proves that the crashed action left a finished
  // or pending record and was not forgotten.
  ExpectAction(Post(ActionBody("xiaodu", "crash-0", "reset", "{}")), 409,
               Code("IDEMPOTENCY_CONFLICT"));
  // The provider is part of the key, so this is a new action. It fails in the lookup, since the
  // unit has no tcl binding.
  ExpectAction(Post(ActionBody("tcl", "crash-0", "SIP", "{}")), 503,
               R"({"data":{"accepted":false},"error":"SOURCE_NOT_READY"})");
}

TEST_F(VoiceModuleTest, FinishedRecordsLiveFiveMinutesFromCompletion) {
  Serve();
  const std::string body = ActionBody("xiaodu", "t-1");
  // Stops the action inside its lookup, after its record was made and before it has an answer.
  held_->Hold();
  std::thread first([&] { ExpectAction(Post(body), 200, Accepted(2)); });
  ASSERT_TRUE(held_->WaitEntered(1));
  // A pending record is never swept, however long it runs.
  clock_->Advance(1h);
  // One hour is far past the retention, yet the pending record still guards its key. Dropping it
  // here would let the same action run twice at the same time.
  ExpectAction(Post(body), 409, Code("REQUEST_IN_PROGRESS"));
  // The body is compared for pending records as well, so another body gets the conflict and not
  // "in progress".
  ExpectAction(Post(ActionBody("xiaodu", "t-1", "reset", "{}")), 409, Code("IDEMPOTENCY_CONFLICT"));
  held_->Release();
  first.join();
  ASSERT_EQ(XiaoduSends(), 2u);

  // Counted from completion, not from when the action came in.
  clock_->Advance(kActionRecordTTL);
  // At exactly 300 s after completion the record still answers; the limit itself is included.
  ExpectAction(Post(body), 200, Accepted(2));
  EXPECT_EQ(XiaoduSends(), 2u);

  // One nanosecond more and the record is gone: the "reset" body, a conflict before, now runs. It
  // also shows that the replay just before did not renew the record.
  clock_->Advance(1ns);
  ExpectAction(Post(ActionBody("xiaodu", "t-1", "reset", "{}")), 200, Accepted(2));
  EXPECT_EQ(XiaoduSends(), 4u);
}

// The bound of records and a hotel's share of it: the hotel over its share is refused, the
// others are served until the bound itself is reached; repeats are answered throughout.
TEST_F(VoiceModuleTest, RecordBoundAndHotelShareRefuseNewKeysButStillAnswerRepeats) {
  // Small bounds that can be filled by hand: six records in all, of which one hotel may hold four.
  options_.max_records = 6;
  options_.max_per_hotel = 4;
  AddSpeakerUnit("h2", "d1", "c9");
  Serve();
  // Puts another hotel into the standard body by replacing the first "h1" with its quotes, four
  // characters. The request ids used here do not contain that text.
  auto body = [](std::string_view hotel, std::string_view id) {
    std::string b = ActionBody("xiaodu", id);
    return b.replace(b.find("\"h1\""), 4, "\"" + std::string(hotel) + "\"");
  };
  // Three records for h1, one below its share, so that a refusal wrongly counted in the next loop
  // would make fill-3 fail.
  for (int i = 0; i < 3; ++i) {
    ExpectAction(Post(body("h1", "fill-" + std::to_string(i))), 200, Accepted(2));
  }
  // Refusals that send nothing keep nothing, so they never count against anyone: neither
  // the module's own nor the sender's refusal of the parameters or the operation.
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    ExpectAction(Post(ActionBody("huawei", "no-sender-" + n)), 400,
                 R"({"data":{"accepted":false},"error":"UNSUPPORTED_OPERATION"})");
    ExpectAction(Post(ActionBody("xiaodu", "no-text-" + n, "welcome", "{}")), 400,
                 R"({"data":{"accepted":false},"error":"INVALID_REQUEST"})");
    ExpectAction(Post(ActionBody("xiaodu", "no-such-" + n, "dance", "{}")), 400,
                 R"({"data":{"accepted":false},"error":"UNSUPPORTED_OPERATION"})");
  }
  // The fourth record of h1 still fits and uses up its share, so the next new key of this hotel is
  // refused.
  ExpectAction(Post(body("h1", "fill-3")), 200, Accepted(2));
  ExpectAction(Post(body("h1", "one-more")), 429, Code("CAPACITY_EXCEEDED"));
  // Records five and six. The hotel h2 has one speaker, hence Accepted(1).
  ExpectAction(Post(body("h2", "other-0")), 200, Accepted(1));
  ExpectAction(Post(body("h2", "other-1")), 200, Accepted(1));
  // This hotel holds two of its four, so it is the bound of six that refuses here and not the
  // share.
  ExpectAction(Post(body("h2", "other-2")), 429, Code("CAPACITY_EXCEEDED"));
  // A repeat needs no new record, so it is answered with the store full.
  ExpectAction(Post(body("h1", "fill-2")), 200, Accepted(2));
  ExpectAction(Post(ActionBody("xiaodu", "fill-2", "reset", "{}")), 409,
               Code("IDEMPOTENCY_CONFLICT"));
  // Eligibility keeps no record, so a full store does not stop it.
  EXPECT_EQ(Eligibility().status, 200);
  // Four actions of h1 with two speakers each and two of h2 with one: 4 * 2 + 2 * 1 = 10.
  EXPECT_EQ(XiaoduSends(), 10u);

  // Past the retention of all six records, so the key refused before finds room again.
  clock_->Advance(kActionRecordTTL + 1s);
  ExpectAction(Post(body("h1", "one-more")), 200, Accepted(2));
}

// The device is part of the key: the same provider, hotel and request id for another device
// is another action, not a conflict and not a replay.
TEST_F(VoiceModuleTest, SameRequestIDForAnotherDeviceIsAnotherAction) {
  AddSpeakerUnit("h1", "d2", "c7");
  Serve();
  ExpectAction(Post(ActionBody("xiaodu", "same")), 200, Accepted(2));
  ExpectAction(Post(ActionBody("xiaodu", "same", "welcome", R"({"text":"hello"})", "d2")), 200,
               Accepted(1));
  // Two speakers of d1 and one of d2; a replay in place of the second action would have left the
  // count at two.
  EXPECT_EQ(XiaoduSends(), 3u);
}

// Sixteen operations of one endpoint in progress: a new one of either is refused at once,
// and a repeat or a conflict is still told apart.
TEST_F(VoiceModuleTest, SixteenOperationsInProgressAreSharedByBothEndpoints) {
  Serve();
  for (const bool fill_with_actions : {true, false}) {
    SCOPED_TRACE(fill_with_actions ? "actions in progress" : "eligibility in progress");
    // The directory's count goes on through both rounds, so the second round waits relative to
    // where the first one ended.
    const std::size_t before = held_->Entered();
    held_->Hold();
    std::vector<std::thread> running;
    const std::string prefix = fill_with_actions ? "a-" : "e-";
    for (int i = 0; i < kMaxOperations; ++i) {
      // Takes i by value, since the loop goes on changing it while the thread runs. The rest is by
      // reference, which is sound because the threads are joined within the same round.
      running.emplace_back([&, i] {
        if (fill_with_actions) {
          ExpectAction(Post(ActionBody("xiaodu", prefix + std::to_string(i))), 200, Accepted(2));
        } else {
          EXPECT_EQ(Eligibility().status, 200);
        }
      });
    }
    // Every admitted eligibility check has all three of its lookups waiting.
    ASSERT_TRUE(held_->WaitEntered(before + kMaxOperations * (fill_with_actions ? 1 : 3)));

    ExpectAction(Post(ActionBody("xiaodu", prefix + "new")), 429, Code("CAPACITY_EXCEEDED"));
    ExpectEligibility(Eligibility(), 429, Code("CAPACITY_EXCEEDED"));
    if (fill_with_actions) {
      // The record is looked at before the bound of operations, so known keys get their own answer
      // and not the 429.
      ExpectAction(Post(ActionBody("xiaodu", "a-3")), 409, Code("REQUEST_IN_PROGRESS"));
      ExpectAction(Post(ActionBody("xiaodu", "a-3", "reset", "{}")), 409,
                   Code("IDEMPOTENCY_CONFLICT"));
    }
    held_->Release();
    for (std::thread& t : running) t.join();

    // The key refused with 429 above now runs, so the refusal left no record, and the released
    // operations gave their slots back.
    ExpectAction(Post(ActionBody("xiaodu", prefix + "new")), 200, Accepted(2));
    EXPECT_EQ(Eligibility().status, 200);
  }
}

TEST_F(VoiceModuleTest, OperationsRunUnderTheirOwnDeadlines) {
  Serve();
  // The module sets the deadline at some moment between `from` and the present, so it must lie
  // between from + want and now + want. This needs no guessed tolerance and holds on a slow
  // machine.
  const auto near = [](const std::optional<core::Clock::time_point>& deadline,
                       core::Clock::time_point from, core::Duration want) {
    ASSERT_TRUE(deadline.has_value());
    EXPECT_GE(*deadline, from + want);
    EXPECT_LE(*deadline, core::Clock::now() + want);
  };
  auto from = core::Clock::now();
  ExpectAction(Post(ActionBody("xiaodu", "d-1")), 200, Accepted(2));
  ASSERT_EQ(held_->Deadlines().size(), 1u);
  near(held_->Deadlines()[0], from, kActionTimeout);

  from = core::Clock::now();
  EXPECT_EQ(Eligibility().status, 200);
  // One lookup from the action before and three from this check, so entries 1 to 3 are the ones to
  // compare with the 6 seconds.
  ASSERT_EQ(held_->Deadlines().size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) near(held_->Deadlines()[i], from, kEligibilityTimeout);
}

TEST_F(VoiceModuleTest, EligibilityQueryMustNameTheFourIdsOnce) {
  Serve();
  const std::string good = "hotel_id=h1&device_id=d1&room_id=r1&deployment_id=dep1";
  // Each of the four names has to appear exactly once, with a value, and no other name may appear.
  // Ids hold at most 64 characters; a dot is refused, and so is h+1, whether the plus is read as
  // itself or as a space.
  const std::vector<std::string> queries = {
      "",
      "hotel_id=h1&device_id=d1&deployment_id=dep1",
      "hotel_id=h1&device_id=d1&room_id=&deployment_id=dep1",
      good + "&device_id=d1",
      good + "&x=1",
      good + "&x",
      good + "&=1",
      "hotel_id=" + std::string(65, 'h') + "&device_id=d1&room_id=r1&deployment_id=dep1",
      "hotel_id=h.1&device_id=d1&room_id=r1&deployment_id=dep1",
      "hotel_id=h+1&device_id=d1&room_id=r1&deployment_id=dep1",
      "hotel_id=h%zz&device_id=d1&room_id=r1&deployment_id=dep1",
      "hotel_id=h1;device_id=d1&room_id=r1&deployment_id=dep1",
      "HOTEL_ID=h1&device_id=d1&room_id=r1&deployment_id=dep1",
  };
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    ExpectEligibility(Eligibility(query), 400, Code("INVALID_REQUEST"));
  }
  // The query is checked before any lookup, so none of these reached the backend.
  EXPECT_EQ(backend_->RequestCount(), 0u);

  // Order, escapes and the longest ids are fine.
  backend_->AddUnit({.hotel_id = std::string(64, 'H'), .device_id = "d-1_X"});
  // %2D decodes to the hyphen of d-1_X, so the characters are judged after decoding. The unit has
  // no bindings and the answer is still 200, as having none is a valid result.
  EXPECT_EQ(Eligibility("deployment_id=dep1&room_id=r1&device_id=d%2D1_X&hotel_id=" +
                        std::string(64, 'H'))
                .status,
            200);
}

// The fingerprint's canonical text, written out by hand so that a change of member order
// or escaping shows.
std::string Fingerprint(const Target& t) {
  std::string cuids;
  // A comma goes before each id except the first: c1 and c2 become "c1","c2", and an empty list
  // gives nothing between the brackets.
  for (const std::string& c : t.CUIDs) cuids += (cuids.empty() ? "\"" : ",\"") + c + "\"";
  // The values are put in without escaping, so this fits targets whose fields hold no quotes,
  // backslashes or control characters.
  return platform::crypto::SHA256Hex(
      R"({"BindingFingerprint":")" + t.BindingFingerprint + R"(","RoomID":")" + t.RoomID +
      R"(","DeploymentID":")" + t.DeploymentID + R"(","HotelID":")" + t.HotelID +
      R"(","DeviceID":")" + t.DeviceID + R"(","Protocol":")" + t.Protocol +
      R"(","ExternalHotelID":")" + t.ExternalHotelID + R"(","RoomNo":")" + t.RoomNo +
      R"(","CUIDs":[)" + cuids + R"(],"SkillID":")" + t.SkillID + R"("})");
}

TEST_F(VoiceModuleTest, EligibilityTellsEachProviderWithItsTargetFingerprint) {
  Bind("tcl", "t1", "r1", "skill-1");
  Serve();
  // Asks outbound_ for the same target the module should see, so the expected fingerprint is
  // worked out independently of the module's answer.
  const auto target = [this](std::string_view provider) {
    auto t = outbound_->Resolve(core::Context::Background(), provider, "h1", "d1");
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Target{};
  };
  const std::string xiaodu = Fingerprint(target("xiaodu"));
  const std::string tcl = Fingerprint(target("tcl"));
  // The body is compared as text, so the members must come in this alphabetical order. A provider
  // without a binding is there too, with false and an empty fingerprint.
  ExpectEligibility(
      Eligibility(), 200,
      R"({"deployment_id":"dep1","device_id":"d1","enabled":{"tcl":true,"tmall":false,"xiaodu":true},"fingerprints":{"tcl":")" +
          tcl + R"(","tmall":"","xiaodu":")" + xiaodu + R"("},"hotel_id":"h1","room_id":"r1"})");

  // Any change of the binding set changes the fingerprint; asking again does not.
  EXPECT_EQ(Eligibility().body, Eligibility().body);
  // Only the list of CUIDs gains an entry, from c1, c2 to c1, c2, c3, and that alone has to give
  // another fingerprint.
  Bind("xiaodu", "c3");
  const std::string changed = Fingerprint(target("xiaodu"));
  EXPECT_NE(changed, xiaodu);
  EXPECT_NE(Eligibility().body.find(changed), std::string::npos);
}

TEST_F(VoiceModuleTest, EligibilityWithoutAnyBindingIsAllDisabled) {
  // Takes away the two speakers that SetUp bound; the unit itself stays known to the backend.
  backend_->RemoveBinding("xiaodu", "c1");
  backend_->RemoveBinding("xiaodu", "c2");
  Serve();
  ExpectEligibility(
      Eligibility(), 200,
      R"({"deployment_id":"dep1","device_id":"d1","enabled":{"tcl":false,"tmall":false,"xiaodu":false},"fingerprints":{"tcl":"","tmall":"","xiaodu":""},"hotel_id":"h1","room_id":"r1"})");
}

TEST_F(VoiceModuleTest, EligibilityRefusesWhatTheBackendDoesNotConfirm) {
  Bind("tmall", "ext-h1&8001");
  Serve();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string query = "hotel_id=h1&device_id=d1&room_id=r1&deployment_id=dep1";
    int status;
    std::string code;
  };
  // A lookup that fails is a 503, even when the backend says 403, which an action would report as
  // 403. A confirmed target whose room or deployment differs from the query is a 409.
  const std::vector<Case> cases = {
      {.name = "backend unavailable",
       .arrange =
           [this] { backend_->SetFault(kavelfake::Endpoint::kOutboundTarget, {.cut = true}); },
       .status = 503,
       .code = "SOURCE_NOT_READY"},
      {.name = "one provider's lookup fails while another's is fine",
       .arrange =
           [this] {
             // Changes the hotel in the tmall answer alone. The backend client refuses such an
             // answer, so it counts as a failed lookup and gives 503, although xiaodu is fine.
             backend_->SetFault(kavelfake::Endpoint::kOutboundTarget,
                                {.edit = [](jsonx::Value& data) {
                                  if (testsupport::Member(data, "provider").AsString() == "tmall") {
                                    testsupport::SetMember(data, "hotel_id", jsonx::Value("h2"));
                                  }
                                }});
           },
       .status = 503,
       .code = "SOURCE_NOT_READY"},
      {.name = "backend refuses",
       .arrange =
           [this] { backend_->SetFault(kavelfake::Endpoint::kOutboundTarget, {.status = 403}); },
       .status = 503,
       .code = "SOURCE_NOT_READY"},
      {.name = "another room",
       .query = "hotel_id=h1&device_id=d1&room_id=r2&deployment_id=dep1",
       .status = 409,
       .code = "TARGET_CHANGED"},
      {.name = "another deployment",
       .query = "hotel_id=h1&device_id=d1&room_id=r1&deployment_id=dep2",
       .status = 409,
       .code = "TARGET_CHANGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearFaults();
    if (c.arrange) c.arrange();
    ExpectEligibility(Eligibility(c.query), c.status, Code(c.code));
  }
}

// Target shapes the backend client never passes on, and the order of the provider walk.
TEST_F(VoiceModuleTest, EligibilityWalksTheProvidersInOrder) {
  // Matches the default eligibility query in every id, so each case fails only through the one
  // field it changes.
  const Target good{.BindingFingerprint = "fp",
                    .RoomID = "r1",
                    .DeploymentID = "dep1",
                    .HotelID = "h1",
                    .DeviceID = "d1",
                    .Protocol = "mqtt",
                    .CUIDs = {"c1"}};
  // Copies the good target before changing it, so the cases do not affect one another.
  const auto with = [&good](std::function<void(Target&)> change) {
    Target t = good;
    change(t);
    return core::Result<Target>(t);
  };
  const core::Result<Target> down = ErrNotConfigured;
  struct Case {
    std::string name;
    std::map<std::string, core::Result<Target>, std::less<>> answers;
    int status;
    std::string code;
  };
  // Results are judged in the order xiaodu, tmall, tcl, and the first bad one decides the answer.
  // With xiaodu changed and tmall down the answer is 409; with xiaodu down and tmall changed it is
  // 503. Repeated or absent CUIDs count as an unusable target (503), not as a changed one (409).
  const std::vector<Case> cases = {
      {"udp room", {{"tcl", with([](Target& t) { t.Protocol = "udp"; })}}, 409, "TARGET_CHANGED"},
      {"other hotel",
       {{"tmall", with([](Target& t) { t.HotelID = "h2"; })}},
       409,
       "TARGET_CHANGED"},
      {"other device",
       {{"tmall", with([](Target& t) { t.DeviceID = "d2"; })}},
       409,
       "TARGET_CHANGED"},
      {"duplicate CUIDs",
       {{"xiaodu", with([](Target& t) {
           t.CUIDs = {"c1", "c1"};
         })}},
       503,
       "SOURCE_NOT_READY"},
      {"no CUIDs", {{"xiaodu", with([](Target& t) { t.CUIDs.clear(); })}}, 503, "SOURCE_NOT_READY"},
      {"xiaodu changed before tmall down",
       {{"xiaodu", with([](Target& t) { t.RoomID = "r2"; })}, {"tmall", down}},
       409,
       "TARGET_CHANGED"},
      {"xiaodu down before tmall changed",
       {{"xiaodu", down}, {"tmall", with([](Target& t) { t.RoomID = "r2"; })}},
       503,
       "SOURCE_NOT_READY"},
      {"tmall changed before tcl down",
       {{"tmall", with([](Target& t) { t.RoomID = "r2"; })}, {"tcl", down}},
       409,
       "TARGET_CHANGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fixed = std::make_shared<FixedDirectory>();
    fixed->answers = c.answers;
    // Set before Serve in each round, because a running module keeps the directory it was built
    // with.
    service_.Directory = fixed;
    Serve();
    ExpectEligibility(Eligibility(), c.status, Code(c.code));
  }
}

TEST_F(VoiceModuleTest, EligibilityLooksTheThreeProvidersUpAtOnce) {
  Serve();
  // Each lookup waits until all three are in: one after the other they would never be.
  held_->HoldUntil(3);
  const Reply reply = Eligibility();
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Exactly one lookup per provider.
  EXPECT_EQ(held_->Entered(), 3u);
}

// The lookups beside a request are bounded: one that cannot take them is a 503, never a 500,
// and leaves nothing running behind the answer.
TEST_F(VoiceModuleTest, EligibilityWithoutAFreeLookupWorkerIsNotReady) {
  options_.lookup_workers = 1;
  Serve();
  // A check has three lookups: one runs in the request itself and two need a worker beside it.
  // With a single worker the second of those finds no place.
  ExpectEligibility(Eligibility(), 503, Code("SOURCE_NOT_READY"));
  // Nothing was started, and nothing held stays taken.
  for (int i = 0; i < kMaxOperations + 1; ++i) EXPECT_EQ(Eligibility().status, 503);
  // An action needs no lookup worker and succeeds, which also shows that the refused checks gave
  // back their operation slots.
  EXPECT_EQ(Post(ActionBody("xiaodu", "after")).status, 200);
}

TEST_F(VoiceModuleTest, EligibilityNeedsADirectory) {
  // A service with only a hotel directory is enough for New, so the module serves, and eligibility
  // has to cope without a Directory on its own.
  service_.Directory = nullptr;
  service_.HotelDirectory = std::make_shared<DenyingHotels>();
  Serve();
  ExpectEligibility(Eligibility(), 503, Code("SOURCE_NOT_READY"));
  // The query is judged before the absent directory, so a malformed one is still a 400.
  ExpectEligibility(Eligibility("x=1"), 400, Code("INVALID_REQUEST"));
}

// Records shared through a Redis server of the test's own, as several instances keep them.
class SharedRecordsTest : public VoiceModuleTest {
 protected:
  void SetUp() override {
    if (testsupport::RedisServer::Binary().empty()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
    }
    VoiceModuleTest::SetUp();
    ASSERT_FALSE(redis_.Start());
  }

  // Each call makes a separate store with its own connections, but all use the same server and
  // prefix, so modules given different stores still share their records. The default lease of 12 s
  // equals kActionRecordLease. The short call timeout and back-offs keep the tests with a stopped
  // or frozen server quick.
  std::shared_ptr<idempotency::RecordStore> Records(std::chrono::milliseconds lease = 12s) const {
    auto store = idempotency::redis::New(
        {.endpoint =
             {.host = redis_.Host(), .port = redis_.Port(), .user = {}, .password = {}, .db = 0},
         .prefix = "test:voice-actions:",
         .max_records = kMaxActionRecords,
         .ttl = kActionRecordTTL,
         .expiry_from = idempotency::ExpiryFrom::kCompletion,
         .lease = lease,
         .call_timeout = 250ms,
         .max_connections = 4,
         .backoff_min = 10ms,
         .backoff_max = 20ms});
    EXPECT_TRUE(store) << store.error().Message();
    // Serve would take a null store as a wish for the in-memory one, but the EXPECT above has
    // already failed the test by then.
    return store ? *store : nullptr;
  }

  // Module::Ready returns an error that converts to true when there is one, so the negation means
  // ready.
  bool Ready() const { return !module_->Ready(core::Context::Background()); }
  // The store refuses for its back-off after a failure, counted in real time: waits for the
  // end of it (bounded, so that a store that never comes back fails the test).
  bool WaitReady() const {
    // 400 tries of 5 ms give at least 2 seconds, many times the longest back-off of 20 ms.
    for (int i = 0; i < 400; ++i) {
      if (Ready()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  testsupport::RedisServer redis_;
};

TEST_F(SharedRecordsTest, UnreachableStoreRefusesBeforeAnythingIsSent) {
  Serve(Records());
  ASSERT_TRUE(Ready());
  const std::string body = ActionBody("xiaodu", "down-1");
  // A stopped server refuses connections at once, unlike the frozen one below, which accepts them
  // and stays silent.
  redis_.Stop();
  // The short answer without "data" shows that the action was refused before execution.
  ExpectAction(Post(body), 503, Code("SOURCE_NOT_READY"));
  EXPECT_FALSE(Ready());
  ASSERT_FALSE(redis_.Start());
  // Back within the back-off: the refused request runs now, once.
  EXPECT_TRUE(WaitReady());
  ExpectAction(Post(body), 200, Accepted(2));
  ExpectAction(Post(body), 200, Accepted(2));
  EXPECT_EQ(XiaoduSends(), 2u);

  // The server no longer replies, so the refusal has to come from the 250 ms call timeout.
  redis_.Freeze();
  ExpectAction(Post(ActionBody("xiaodu", "down-2")), 503, Code("SOURCE_NOT_READY"));
  EXPECT_FALSE(Ready());
  redis_.Thaw();
  EXPECT_TRUE(WaitReady());
  EXPECT_EQ(XiaoduSends(), 2u);
  // Only down-1, once it ran, reached the directory. The record has to be taken before the target
  // is looked up, and so no refused request came that far.
  EXPECT_EQ(held_->Entered(), 1u);
}

// An instance that took the action and then went quiet past its lease: the others answer
// "result unknown" for the whole retention, and never send it themselves, even once the first
// one finishes after all.
TEST_F(SharedRecordsTest, RecordWhoseOwnerIsLostAnswersUnknownAndSendsNothing) {
  // Short enough to wait out in real time; the manual clock plays no part in this lease.
  const auto lease = 300ms;
  web::Router other_router;
  // Declared after its router, so it is destroyed first and its handler does not outlive what it
  // refers to.
  std::optional<web::testing::TestServer> other;
  // Two instances with a store each on one Redis server. They also share held_, so Entered counts
  // the lookups of both.
  ServeOn(other_router, other, Records(lease));
  Serve(Records(lease));
  const std::string body = ActionBody("xiaodu", "lost-1");
  const std::string unknown = R"({"data":{"accepted":false},"error":"RESULT_UNKNOWN"})";

  held_->Hold();
  std::thread owner([&] {
    // The owner still answers its own caller with the real outcome, although its lease has passed
    // by the time it finishes.
    ExpectAction(Call("POST", kActionsPath, body, kAuth, other->Port()), 200, Accepted(2));
  });
  ASSERT_TRUE(held_->WaitEntered(1));
  // Within the lease the owner counts as alive, so the other instance reports the action as in
  // progress.
  ExpectAction(Post(body), 409, Code("REQUEST_IN_PROGRESS"));
  // 500 ms in all, clearly past the lease of 300 ms but far below the action timeout of 10 s, so
  // the owner is still waiting and not cancelled.
  std::this_thread::sleep_for(lease + 200ms);
  // The second instance cannot know whether the owner has already sent, and sending itself could
  // deliver twice, so it settles the outcome as unknown.
  ExpectAction(Post(body), 502, unknown);
  ExpectAction(Post(ActionBody("xiaodu", "lost-1", "reset", "{}")), 409,
               Code("IDEMPOTENCY_CONFLICT"));

  held_->Release();
  owner.join();
  ASSERT_EQ(XiaoduSends(), 2u);
  // The owner has finished by now, but its late result must not replace "unknown": a caller who
  // was told one outcome would otherwise get another on the next retry.
  ExpectAction(Post(body), 502, unknown);
  // Even the instance that did the work answers from the shared record.
  ExpectAction(Call("POST", kActionsPath, body, kAuth, other->Port()), 502, unknown);
  EXPECT_EQ(XiaoduSends(), 2u);
  // Just the owner's lookup; no repeat on either instance got as far as the directory.
  EXPECT_EQ(held_->Entered(), 1u);
}

// Every way out of an action gives its slot back, also when the store could not keep the answer.
TEST_F(SharedRecordsTest, SlotsComeBackWhenTheAnswerCannotBeKept) {
  Serve(Records());
  // 18 rounds against 16 slots: with a slot lost in each, the 17th action would not get in and
  // WaitEntered would fail.
  for (int i = 0; i < kMaxOperations + 2; ++i) {
    SCOPED_TRACE(i);
    // Closed again in each round, because Release opened the gate for good.
    held_->Hold();
    std::thread running([&] { Post(ActionBody("xiaodu", "kept-" + std::to_string(i))); });
    // One lookup per round, so round i waits for i + 1 calls in all. By then the record has been
    // taken, and stopping the server hits just the step that stores the answer.
    ASSERT_TRUE(held_->WaitEntered(static_cast<std::size_t>(i) + 1));
    redis_.Stop();
    held_->Release();
    running.join();
    ASSERT_FALSE(redis_.Start());
    // Without this wait the next action could fall into the store's back-off and be refused before
    // it took a slot.
    ASSERT_TRUE(WaitReady());
  }
  ExpectAction(Post(ActionBody("xiaodu", "after")), 200, Accepted(2));
}

}  // namespace
}  // namespace kavel::modules::voice
