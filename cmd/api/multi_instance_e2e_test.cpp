// End-to-end: several kavel-api instances sharing their idempotency records through Redis. Two
// instances of the real binary run behind nginx as a round-robin balancer, with a redis-server
// of the test's own (kept on disk, as a deployment keeps it) and loopback fakes of the backend
// and the platforms. A retry that reaches the other instance must be answered from the first
// one's record, never delivered again.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/balancer.h"
#include "cmd/api/e2e_support.h"
#include "cmd/api/voice_env.h"
#include "internal/bootstrap/test_bodies.h"
#include "internal/testsupport/aligeniefake/aligeniefake.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"
#include "internal/testsupport/redisserver/redis_server.h"

namespace {

namespace kavelfake = kavel::testsupport::kavelfake;
namespace aligeniefake = kavel::testsupport::aligeniefake;
using kavel::e2e::Balancer;
using kavel::e2e::Env;
using kavel::e2e::Exchange;
using kavel::e2e::FreePort;
using kavel::e2e::NginxBinary;
using kavel::e2e::Process;
using kavel::e2e::Response;
using kavel::e2e::WaitAccepting;
using kavel::testsupport::RedisServer;
using kavel::testsupport::providerfakes::TCL;
using kavel::testsupport::providerfakes::Xiaodu;
using namespace std::chrono_literals;

const std::string kAdminToken = "multi-e2e-admin-token-0123456789abcdef";
// Built from kAdminToken at start-up, so it must stay below it: namespace-scope objects in one
// file are initialised in the order they are written, and the other order would read a string not
// yet constructed.
const std::string kBearer = "Authorization: Bearer " + kAdminToken;
constexpr const char* kActions = "/internal/api/v1/voice/actions";
// As long as an instance owns a record it took: the action's deadline and a margin.
constexpr auto kLease = 12s;

// The device id is derived from the hotel id by dropping its first letter: "h10" gives "d10", the
// pair that Room registers. The hotel must not be empty, since substr(1) would throw, and neither
// argument is JSON-escaped, so keep quotes and backslashes out of both.
std::string ActionBody(const std::string& hotel, const std::string& request_id) {
  return R"({"provider":"xiaodu","hotel_id":")" + hotel + R"(","device_id":"d)" + hotel.substr(1) +
         R"(","operation":"welcome","request_id":")" + request_id +
         R"(","parameters":{"text":"Welcome"}})";
}

// The servers are started once and shared by all the tests, so state such as Redis records and
// recorded calls carries over from one test to the next. A new test therefore needs a room number
// and request ids that no other test uses.
class MultiInstanceE2ETest : public ::testing::Test {
 protected:
  // The order matters: InstanceEnv dereferences the fakes and reads the Redis port, and the
  // balancer needs both instance ports. When a binary is missing this returns before creating
  // anything, and SetUp recognises that by the null redis_.
  static void SetUpTestSuite() {
    if (RedisServer::Binary().empty() || NginxBinary().empty()) return;
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("kavel-multi-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);

    auto fakes = kavel::e2e::StartVoiceFakes();
    ASSERT_TRUE(fakes) << fakes.error().Message();
    // Ownership moves from the local result to the static pointers, which TearDownTestSuite
    // deletes. Without release the fakes would be destroyed as this function ends, with the
    // instances still calling them.
    backend_ = fakes->backend.release();
    xiaodu_ = fakes->xiaodu.release();
    tcl_ = fakes->tcl.release();
    aligenie_ = fakes->aligenie.release();
    backend_->SetControlResponder(
        [](const kavelfake::ControlCall&) { return kavelfake::ControlReply{"acknowledged"}; });

    // Every write on disk before it is answered, so a crash of the server loses no record.
    redis_ = new RedisServer(
        {"--appendonly", "yes", "--appendfsync", "always", "--dir", dir_->string()});
    // Start returns a value that is true on failure, hence ASSERT_FALSE. It has to succeed before
    // the loop below, because the port goes into each instance's environment.
    ASSERT_FALSE(redis_->Start());

    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      instances_[i] = new Process({}, InstanceEnv(ports_[i]));
      // The port must accept connections before the next step, otherwise the first requests could
      // fail for reasons unrelated to the test. The process output is attached to explain a failed
      // start.
      ASSERT_TRUE(WaitAccepting(ports_[i])) << instances_[i]->Stdout();
    }
    balancer_port_ = FreePort();
    balancer_ = new Balancer(*dir_, balancer_port_, {ports_[0], ports_[1]});
    ASSERT_TRUE(balancer_->Started());
    ASSERT_TRUE(WaitAccepting(balancer_port_));
  }

  // Taken down against the direction of use: balancer, instances, Redis, then the fakes the
  // instances call. The directory goes last because Redis keeps its append-only file there. It
  // also works after an early return, since deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete balancer_;
    for (Process*& p : instances_) {
      // SIGTERM comes before the delete so that kavel-api gets the signal it turns into the end of
      // its run context.
      if (p != nullptr) p->Signal(SIGTERM);
      delete p;
      p = nullptr;
    }
    delete redis_;
    delete aligenie_;
    delete tcl_;
    delete xiaodu_;
    delete backend_;
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    balancer_ = nullptr;
    redis_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (redis_ == nullptr) GTEST_SKIP() << "redis-server or nginx is not installed";
  }
  // Runs for skipped tests as well, when no fake exists, hence the null check. Clearing matters
  // because the fakes outlive a test: a send delay left behind would still apply to that speaker.
  void TearDown() override {
    if (xiaodu_ != nullptr) xiaodu_->ClearFaults();
  }

  // All instances get the same Redis database and the same token; only the port differs. That is
  // what lets a record written by one be found by another. Call it only once Redis has started and
  // the fakes exist.
  static Env InstanceEnv(int port) {
    Env env = kavel::e2e::VoiceOnEnv(port, kAdminToken, {*backend_, *xiaodu_, *tcl_, *aligenie_},
                                     "bot-1", "hotel-skill", "k3y");
    env["IDEMPOTENCY_REDIS_URL"] = "redis://127.0.0.1:" + std::to_string(redis_->Port()) + "/0";
    return env;
  }

  // A room of its own with one speaker, so that each test counts only its deliveries.
  static std::string Room(const std::string& n) {
    // The unit and the binding must name the same hotel and device, as together they lead from a
    // hotel to its speaker. Room("10") yields hotel h10, device d10, room r10 and speaker spk-10,
    // and returns "h10".
    backend_->AddUnit({.hotel_id = "h" + n, .device_id = "d" + n, .devices = {}});
    backend_->AddBinding({.provider = "xiaodu",
                          .cuid = "spk-" + n,
                          .hotel_id = "h" + n,
                          .room_id = "r" + n,
                          .device_id = "d" + n,
                          .deployment_id = "dep" + n,
                          .skill_id = ""});
    return "h" + n;
  }
  // Counts the welcome calls that reached the platform fake, whether or not the caller ever got an
  // answer. The speaker is recovered from the hotel id: "h10" becomes "spk-10".
  static std::size_t Deliveries(const std::string& hotel) {
    std::size_t n = 0;
    for (const auto& call : xiaodu_->Calls()) {
      if (call.method == "welcome" && call.cuid == "spk-" + hotel.substr(1)) ++n;
    }
    return n;
  }

  static Response Post(int port, const std::string& body) {
    return Exchange(port, "POST", kActions, {kBearer, "Content-Type: application/json"}, body);
  }
  static Response ThroughBalancer(const std::string& body) { return Post(balancer_port_, body); }
  // Asks one instance directly; through the balancer it would be unclear which of them had
  // answered.
  static int Readiness(int port) { return Exchange(port, "GET", "/readyz").status; }

  // Null means not created. Raw pointers rather than objects let the suite hooks choose when each
  // server starts and stops, instead of leaving it to static destruction at exit.
  static inline std::filesystem::path* dir_ = nullptr;
  static inline kavelfake::Backend* backend_ = nullptr;
  static inline Xiaodu* xiaodu_ = nullptr;
  static inline TCL* tcl_ = nullptr;
  static inline aligeniefake::Platform* aligenie_ = nullptr;
  static inline RedisServer* redis_ = nullptr;
  static inline int ports_[2] = {0, 0};
  static inline Process* instances_[2] = {nullptr, nullptr};
  static inline int balancer_port_ = 0;
  static inline Balancer* balancer_ = nullptr;
};

// Compared as whole strings, so key order and spacing count: a replay has to return the same bytes
// as the first answer.
const std::string kAccepted =
    R"({"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"}]}})";
const std::string kUnknown = R"({"data":{"accepted":false},"error":"RESULT_UNKNOWN"})";

TEST_F(MultiInstanceE2ETest, RetryReachingTheOtherInstanceIsAnsweredFromTheRecord) {
  const std::string body = ActionBody(Room("10"), "retry-1");
  const Response first = ThroughBalancer(body);
  const Response again = ThroughBalancer(body);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body, kAccepted);
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body, first.body);
  // Without this check the test could pass with both posts served by one instance, which would
  // prove nothing about the shared record.
  EXPECT_NE(first.Header("X-Upstream"), again.Header("X-Upstream")) << "one turn each";
  EXPECT_EQ(Deliveries("h10"), 1u);
}

TEST_F(MultiInstanceE2ETest, AnAliGenieRequestIDStandsForOneBodyOnEveryInstance) {
  backend_->AddUnit({.hotel_id = "h20", .device_id = "d20", .devices = {}});
  backend_->AddBinding({.provider = "tmall",
                        .cuid = "ali-20&201",
                        .hotel_id = "h20",
                        .room_id = "r20",
                        .device_id = "d20",
                        .deployment_id = "dep20",
                        .skill_id = ""});
  kavel::bootstrap::testing::AliFields call{
      .hotel_id = "ali-20",
      .request_id = "ali-shared-1",
      .request_time = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count(),
      .room_no = "201"};
  auto post = [](int port, const std::string& body) {
    return Exchange(port, "POST", "/iot/aligenie", {"Content-Type: application/json"}, body);
  };
  // Built once and posted twice, so the retry is byte for byte the first request.
  const std::string body = kavel::bootstrap::testing::AliBody(call, "k3y");
  const Response first = post(ports_[0], body);
  ASSERT_EQ(first.status, 200) << first.raw;
  const Response retry = post(ports_[1], body);
  EXPECT_EQ(retry.status, 200) << "a platform retry, on the other instance: " << retry.raw;
  // Only the command type changes while the request id stays, so the id now arrives with a second
  // body. The instance that refuses it is not the one that first took the id, so the binding of id
  // to body must come from the shared record.
  call.command_type = "CONTROL";
  const Response other = post(ports_[1], kavel::bootstrap::testing::AliBody(call, "k3y"));
  EXPECT_EQ(other.status, 403) << other.raw;
  EXPECT_EQ(other.body, "{\"error\":\"ROUTE_ACCESS_DENIED\"}\n");
}

TEST_F(MultiInstanceE2ETest, ConcurrentPostsOfOneRequestIDDeliverOnce) {
  const std::string body = ActionBody(Room("11"), "burst-1");
  // The delivery takes a while, so the posts meet it in progress on both instances.
  xiaodu_->SetSendFault("spk-11", {.delay = 500ms});
  // Sized before the threads start and never resized, so each thread can hold a reference to its
  // own slot and write it without a lock.
  std::vector<Response> answers(32);
  std::vector<std::thread> posts;
  for (Response& answer : answers) {
    posts.emplace_back([&answer, &body] { answer = ThroughBalancer(body); });
  }
  for (std::thread& t : posts) t.join();
  int delivered = 0;
  std::set<std::string> upstreams;
  for (const Response& a : answers) {
    upstreams.insert(a.Header("X-Upstream"));
    if (a.status == 200) {
      EXPECT_EQ(a.body, kAccepted);
      ++delivered;
    } else {
      EXPECT_EQ(a.status, 409) << a.raw;
      EXPECT_EQ(a.body, R"({"error":"REQUEST_IN_PROGRESS"})");
    }
  }
  // How many posts get 200 depends on timing: those that arrive during the delivery get 409, later
  // ones the recorded answer. Only the lower bound and the single delivery are certain.
  EXPECT_GE(delivered, 1);
  EXPECT_EQ(upstreams.size(), 2u);
  EXPECT_EQ(Deliveries("h11"), 1u);
  // All posts have been joined, so the record is complete and a late retry must be replayed, not
  // refused.
  EXPECT_EQ(ThroughBalancer(body).body, kAccepted);
  EXPECT_EQ(Deliveries("h11"), 1u);
}

TEST_F(MultiInstanceE2ETest, StoreDownRefusesActionsAndNothingIsLostOrDoubledAfterwards) {
  const std::string hotel = Room("12");
  const std::string before = ActionBody(hotel, "down-before");
  const std::string during = ActionBody(hotel, "down-during");
  ASSERT_EQ(ThroughBalancer(before).status, 200);
  ASSERT_EQ(Deliveries(hotel), 1u);

  redis_->Stop();
  for (int port : ports_) EXPECT_EQ(Readiness(port), 503);
  // Two posts in turn reach both instances. Neither may deliver without the store, since it could
  // not tell a new request from a repeated one.
  for (int i = 0; i < 2; ++i) {
    const Response refused = ThroughBalancer(during);
    EXPECT_EQ(refused.status, 503) << refused.raw;
    EXPECT_EQ(refused.body, R"({"error":"SOURCE_NOT_READY"})");
  }
  EXPECT_EQ(Deliveries(hotel), 1u);

  ASSERT_FALSE(redis_->Start());
  // Each instance reconnects within its back-off.
  for (int port : ports_) {
    int status = 0;
    // Polls up to 100 times with 50 ms pauses, about five seconds plus the requests themselves.
    // The assignment inside the condition keeps the last status for the check below.
    for (int i = 0; i < 100 && (status = Readiness(port)) != 200; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ThroughBalancer(before).body, kAccepted) << "kept across the restart";
    EXPECT_EQ(ThroughBalancer(during).body, kAccepted);
  }
  // One delivery is from before the stop; the other is the first post of "down-during" after the
  // restart. The second round adds none.
  EXPECT_EQ(Deliveries(hotel), 2u) << "each action once";
}

// Redis hangs past the call limit while an action claims its request id: the caller is
// refused before anything is sent, and the claim that Redis runs once it wakes is not made, so
// a retry (on either instance) delivers, once.
TEST_F(MultiInstanceE2ETest, StoreStallDuringTheClaimLeavesNothingBehind) {
  const std::string hotel = Room("14");
  const std::string body = ActionBody(hotel, "stall-1");
  redis_->Freeze();
  const Response refused = ThroughBalancer(body);
  std::this_thread::sleep_for(500ms);  // the stall itself, twice the call limit
  redis_->Thaw();
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_EQ(refused.body, R"({"error":"SOURCE_NOT_READY"})");
  EXPECT_EQ(Deliveries(hotel), 0u);

  // Refused at once while each instance backs off; never in progress, never unknown.
  Response retry;
  for (int i = 0; i < 100; ++i) {
    retry = ThroughBalancer(body);
    // Any answer other than 503 ends the loop, so a 409 or 502 left by a half-made claim is not
    // retried away but fails the checks below.
    if (retry.status != 503) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(retry.status, 200) << retry.raw;
  EXPECT_EQ(retry.body, kAccepted);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ThroughBalancer(body).body, kAccepted);
  EXPECT_EQ(Deliveries(hotel), 1u);
}

// Whoever is on call is paged by these counters: a healthy run with the shared store must leave
// every one that counts a failure where it started, however many actions and replays it serves.
TEST_F(MultiInstanceE2ETest, SuccessfulActionsLeaveEveryFailureCounterAtZero) {
  const std::string kDashboard = "multi-e2e-dashboard-token-0123456789abc";
  const int port = FreePort();
  Env env = InstanceEnv(port);
  env["DASHBOARD_TOKEN"] = kDashboard;
  // A process of its own, because the counters of the shared instances already include refusals
  // that other tests provoke on purpose.
  Process fresh({}, env);
  ASSERT_TRUE(WaitAccepting(port)) << fresh.Stdout();
  // Accepting connections is not enough: an action refused before the store is ready would itself
  // raise a failure counter.
  ASSERT_EQ(Readiness(port), 200) << fresh.Stdout();
  const std::string hotel = Room("15");
  constexpr int kActionsRun = 100;
  constexpr int kReplays = 20;
  for (int i = 0; i < kActionsRun; ++i) {
    const Response r = Post(port, ActionBody(hotel, "ok-" + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  for (int i = 0; i < kReplays; ++i) {
    // Repeats ids ok-0 to ok-19 from the loop above, so the 100 deliveries stay 100 and the replay
    // counter must read 20.
    const Response r = Post(port, ActionBody(hotel, "ok-" + std::to_string(i)));
    ASSERT_EQ(r.body, kAccepted) << r.raw;
  }
  EXPECT_EQ(Deliveries(hotel), static_cast<std::size_t>(kActionsRun));

  const Response page = Exchange(port, "GET", "/metrics", {"Authorization: Bearer " + kDashboard});
  ASSERT_EQ(page.status, 200) << page.raw;
  // Series that count a failure, by name and, where a family also counts successes, label.
  auto counts_failure = [](const std::string& line) {
    auto has = [&](std::string_view part) { return line.find(part) != std::string::npos; };
    if (line.starts_with("kavel_store_unavailable_total") ||
        line.starts_with("kavel_gate_refusals_total")) {
      return true;
    }
    if (line.starts_with("kavel_upstream_calls_total{")) {
      return !has(R"(status_class="2xx")");
    }
    if (line.starts_with("kavel_http_requests_total{")) {
      return has(R"(status_class="4xx")") || has(R"(status_class="5xx")");
    }
    if (line.starts_with("kavel_outbound_deliveries_total{")) {
      return !has(R"(outcome="accepted")");
    }
    if (line.starts_with("kavel_idempotency_events_total{")) return !has(R"(event="replay")");
    return false;
  };
  std::istringstream lines(page.body);
  int failure_series = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!counts_failure(line)) continue;
    ++failure_series;
    // The value is the text after the last space of the line, compared as text.
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), "0") << line;
  }
  // Guards against an empty pass: if the metric names changed, the loop would match nothing and
  // report no failure.
  EXPECT_GT(failure_series, 20) << page.body;
  using kavel::testsupport::MetricSample;
  EXPECT_EQ(
      MetricSample(page.body,
                   R"(kavel_outbound_deliveries_total{outcome="accepted",provider="xiaodu"})"),
      kActionsRun);
  EXPECT_EQ(
      MetricSample(page.body, R"(kavel_idempotency_events_total{event="replay",store="voice"})"),
      kReplays);
  fresh.Signal(SIGTERM);
  // A clean stop returns 0 from main. The 20 s allowance exceeds the default shutdown timeout of
  // 15 s.
  EXPECT_EQ(fresh.Wait(20s), 0);
}

TEST_F(MultiInstanceE2ETest, InstanceKilledDuringAnActionLeavesAnUnknownOutcome) {
  const std::string hotel = Room("13");
  const std::string body = ActionBody(hotel, "killed-1");
  // A third instance takes the action and dies while the platform holds its answer.
  const int port = FreePort();
  Process doomed({}, InstanceEnv(port));
  ASSERT_TRUE(WaitAccepting(port)) << doomed.Stdout();
  xiaodu_->SetSendFault("spk-13", {.delay = 3s});
  // Posted from a thread because the call blocks until the instance answers or dies; the response
  // is of no interest.
  std::thread taken([&] { Post(port, body); });
  // Waits until the platform has recorded the call, so the kill falls after the delivery and
  // before its answer.
  for (int i = 0; i < 300 && Deliveries(hotel) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Deliveries(hotel), 1u);
  // SIGKILL cannot be caught, so the instance has no chance to complete or release its record,
  // which stays in progress in Redis.
  doomed.Signal(SIGKILL);
  doomed.Wait(5s);
  taken.join();
  xiaodu_->ClearFaults();

  // Until the lease runs out the owner may still be at work; after that, nobody knows.
  const Response running = ThroughBalancer(body);
  EXPECT_EQ(running.status, 409) << running.raw;
  EXPECT_EQ(running.body, R"({"error":"REQUEST_IN_PROGRESS"})");
  // The lease began when the action was claimed, before the kill, so 13 s from here is certainly
  // past its 12 s.
  std::this_thread::sleep_for(kLease + 1s);
  std::set<std::string> upstreams;
  for (int i = 0; i < 2; ++i) {
    // Both instances must report the unknown outcome and neither may send again, because the
    // platform did receive the first call.
    const Response lost = ThroughBalancer(body);
    EXPECT_EQ(lost.status, 502) << lost.raw;
    EXPECT_EQ(lost.body, kUnknown);
    upstreams.insert(lost.Header("X-Upstream"));
  }
  EXPECT_EQ(upstreams.size(), 2u);
  EXPECT_EQ(Deliveries(hotel), 1u) << "never a second delivery";
}

}  // namespace
