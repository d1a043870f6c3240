// End-to-end: two kavel-api instances behind nginx share their records through a Redis that
// fails over: one primary, one replica and three Sentinels of the test's own, the instances
// told only where the Sentinels are. A steady stream of actions, each request id posted twice
// through the balancer, runs while the primary is killed (and later frozen past the Sentinels'
// patience, then resumed as a stale primary). No request id may ever be delivered twice.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/balancer.h"
#include "cmd/api/e2e_support.h"
#include "cmd/api/voice_env.h"
#include "internal/testsupport/aligeniefake/aligeniefake.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"
#include "internal/testsupport/redisserver/redis_sentinel.h"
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
using kavel::testsupport::RedisSentinel;
using kavel::testsupport::RedisServer;
using kavel::testsupport::RespAsk;
using kavel::testsupport::RespValue;
using kavel::testsupport::providerfakes::TCL;
using kavel::testsupport::providerfakes::Xiaodu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAdminToken = "failover-e2e-admin-token-0123456789abc";
const std::string kBearer = "Authorization: Bearer " + kAdminToken;
constexpr const char* kActions = "/internal/api/v1/voice/actions";
constexpr const char* kMaster = "kavel-records";
const std::string kAccepted =
    R"({"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"}]}})";
const std::string kNotReady = R"({"error":"SOURCE_NOT_READY"})";
const std::string kUnknown = R"({"data":{"accepted":false},"error":"RESULT_UNKNOWN"})";
const std::string kInProgress = R"({"error":"REQUEST_IN_PROGRESS"})";

// Waits (bounded) for something the Sentinels or the servers bring about in their own time.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ActionBody(const std::string& request_id) {
  return R"({"provider":"xiaodu","hotel_id":"h50","device_id":"d50","operation":"welcome",)"
         R"("request_id":")" +
         request_id + R"(","parameters":{"text":")" + request_id + R"("}})";
}

// Every answer the stream heard, by request id, with when it was heard.
struct Heard {
  Response response;
  Clock::time_point sent;
  Clock::time_point at;
};

class FailoverE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (RedisServer::Binary().empty() || RedisSentinel::Binary().empty() || NginxBinary().empty()) {
      return;
    }
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("kavel-failover-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);

    auto fakes = kavel::e2e::StartVoiceFakes();
    ASSERT_TRUE(fakes) << fakes.error().Message();
    backend_ = fakes->backend.release();
    xiaodu_ = fakes->xiaodu.release();
    tcl_ = fakes->tcl.release();
    aligenie_ = fakes->aligenie.release();
    backend_->SetControlResponder(
        [](const kavelfake::ControlCall&) { return kavelfake::ControlReply{"acknowledged"}; });
    backend_->AddUnit({.hotel_id = "h50", .device_id = "d50", .devices = {}});
    backend_->AddBinding({.provider = "xiaodu",
                          .cuid = "spk-50",
                          .hotel_id = "h50",
                          .room_id = "r50",
                          .device_id = "d50",
                          .deployment_id = "dep50",
                          .skill_id = ""});

    servers_[0] = new RedisServer();
    ASSERT_FALSE(servers_[0]->Start());
    servers_[1] = new RedisServer({"--replicaof", "127.0.0.1", std::to_string(Port(0))});
    ASSERT_FALSE(servers_[1]->Start());
    std::string sentinels = "redis://";
    for (int i = 0; i < 3; ++i) {
      sentinels_[i] = new RedisSentinel(*dir_, kMaster, Port(0), 2,
                                        {.down_after = 1000ms, .failover_timeout = 2000ms});
      ASSERT_FALSE(sentinels_[i]->Start());
      sentinels += (i == 0 ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(sentinels_[i]->Port());
    }
    sentinel_setting_ = new std::string(sentinels + "/0");
    // The Sentinels agree on a failure only once they know the replica and each other.
    for (RedisSentinel* s : sentinels_) {
      ASSERT_TRUE(Eventually([s] {
        return s->MasterField("num-slaves") == "1" && s->MasterField("num-other-sentinels") == "2";
      }));
    }

    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      instances_[i] = new Process({}, InstanceEnv(ports_[i]));
      ASSERT_TRUE(WaitAccepting(ports_[i])) << instances_[i]->Stdout();
    }
    balancer_port_ = FreePort();
    balancer_ = new Balancer(*dir_, balancer_port_, {ports_[0], ports_[1]});
    ASSERT_TRUE(balancer_->Started());
    ASSERT_TRUE(WaitAccepting(balancer_port_));
    for (int port : ports_) ASSERT_TRUE(Eventually([port] { return Readiness(port) == 200; }));
  }

  static void TearDownTestSuite() {
    delete balancer_;
    for (Process*& p : instances_) {
      if (p != nullptr) p->Signal(SIGTERM);
      delete p;
      p = nullptr;
    }
    for (RedisSentinel*& s : sentinels_) {
      delete s;
      s = nullptr;
    }
    for (RedisServer*& s : servers_) {
      delete s;
      s = nullptr;
    }
    delete aligenie_;
    delete tcl_;
    delete xiaodu_;
    delete backend_;
    delete sentinel_setting_;
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    balancer_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "redis-server, redis-sentinel or nginx is not installed";
  }

  static std::uint16_t Port(int server) { return servers_[server]->Port(); }

  static Env InstanceEnv(int port) {
    Env env = kavel::e2e::VoiceOnEnv(port, kAdminToken, {*backend_, *xiaodu_, *tcl_, *aligenie_},
                                     "bot-1", "hotel-skill", "k3y");
    env["IDEMPOTENCY_REDIS_SENTINELS"] = *sentinel_setting_;
    env["IDEMPOTENCY_REDIS_MASTER"] = kMaster;
    // The streams post to one hotel as fast as the instances answer, and both tests' records
    // outlive them: the hotel's share of the default bound fills at about a thousand accepted.
    env["VOICE_ACTION_MAX_RECORDS"] = "1000000";
    return env;
  }

  static int Readiness(int port) { return Exchange(port, "GET", "/readyz").status; }

  // The server the Sentinels all name as the primary, or -1 while they disagree.
  static int NamedPrimary() {
    int named = -1;
    for (RedisSentinel* s : sentinels_) {
      const std::uint16_t port = s->PrimaryPort();
      const int server = port == Port(0) ? 0 : port == Port(1) ? 1 : -1;
      if (server < 0 || (named >= 0 && named != server)) return -1;
      named = server;
    }
    return named;
  }

  // Whether `server` replicates from the primary and is in step with it.
  static bool InStepReplica(int server) {
    auto role = RespAsk(Port(server), {"ROLE"});
    return role && role->kind == RespValue::Kind::kArray && role->items.size() >= 4 &&
           role->items[0].text == "slave" && role->items[3].text == "connected";
  }

  // Whether some server is a primary with a replica in step, so that a claim can count. A
  // frozen server does not answer in time and counts as none.
  static bool ClaimsCanCount() {
    for (int i = 0; i < 2; ++i) {
      auto role = RespAsk(Port(i), {"ROLE"}, 200ms);
      if (role && role->kind == RespValue::Kind::kArray && role->items.size() >= 3 &&
          role->items[0].text == "master" && !role->items[2].items.empty()) {
        return true;
      }
    }
    return false;
  }

  // Deliveries of each request id (the welcome text is the request id).
  static std::map<std::string, int> Deliveries() {
    std::map<std::string, int> n;
    for (const auto& call : xiaodu_->Calls()) {
      if (call.method != "welcome") continue;
      const auto* text = call.param.Find("outputSpeechText");
      if (text != nullptr) ++n[text->AsString()];
    }
    return n;
  }

  // Posts each request id twice through the balancer, one after the other, until stopped;
  // meanwhile notes every readiness answer of both instances.
  class Stream {
   public:
    explicit Stream(std::string prefix) : prefix_(std::move(prefix)) {
      posts_ = std::thread([this] {
        for (int i = 0; !stop_; ++i) {
          const std::string id = prefix_ + std::to_string(i);
          for (int attempt = 0; attempt < 2; ++attempt) {
            const Clock::time_point sent = Clock::now();
            Response r = Exchange(balancer_port_, "POST", kActions,
                                  {kBearer, "Content-Type: application/json"}, ActionBody(id));
            std::lock_guard lock(mu_);
            heard_[id].push_back({std::move(r), sent, Clock::now()});
          }
        }
      });
      probes_ = std::thread([this] {
        while (!stop_) {
          for (int i = 0; i < 2; ++i) {
            // Claims could count neither before nor after the probe: it was answered then.
            const bool before = ClaimsCanCount();
            const int status = Readiness(ports_[i]);
            const bool wrong = status == 200 && !before && !ClaimsCanCount();
            std::lock_guard lock(mu_);
            readiness_[i].push_back(status);
            ready_too_early_ += wrong;
          }
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    ~Stream() { Stop(); }

    void Stop() {
      stop_ = true;
      if (posts_.joinable()) posts_.join();
      if (probes_.joinable()) probes_.join();
    }

    // Answers 200 heard since `since`.
    int AcceptedSince(Clock::time_point since) {
      std::lock_guard lock(mu_);
      int n = 0;
      for (const auto& [id, answers] : heard_) {
        for (const Heard& h : answers) n += h.at >= since && h.response.status == 200;
      }
      return n;
    }
    // When the first 200 was heard for a request id first posted after `since`.
    std::optional<Clock::time_point> FirstFreshAcceptedAfter(Clock::time_point since) {
      std::lock_guard lock(mu_);
      std::optional<Clock::time_point> first;
      for (const auto& [id, answers] : heard_) {
        if (answers.empty() || answers.front().sent < since) continue;
        for (const Heard& h : answers) {
          if (h.response.status == 200 && (!first || h.at < *first)) first = h.at;
        }
      }
      return first;
    }

    std::map<std::string, std::vector<Heard>> heard() {
      std::lock_guard lock(mu_);
      return heard_;
    }
    std::vector<int> readiness(int instance) {
      std::lock_guard lock(mu_);
      return readiness_[instance];
    }
    int ready_too_early() {
      std::lock_guard lock(mu_);
      return ready_too_early_;
    }

   private:
    const std::string prefix_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, std::vector<Heard>> heard_;
    std::vector<int> readiness_[2];
    int ready_too_early_ = 0;  // ready while no primary had a replica
    std::thread posts_;
    std::thread probes_;
  };

  // Nothing doubled, and only the answers a failover may give.
  static void ExpectOnceEach(Stream& stream) {
    const std::map<std::string, int> delivered = Deliveries();
    int accepted = 0;
    int in_progress = 0;
    for (const auto& [id, answers] : stream.heard()) {
      SCOPED_TRACE(id);
      bool any_200 = false;
      for (const Heard& h : answers) {
        const Response& r = h.response;
        if (r.status == 200) {
          EXPECT_EQ(r.body, kAccepted);
          any_200 = true;
          ++accepted;
        } else if (r.status == 503) {
          EXPECT_EQ(r.body, kNotReady);
        } else if (r.status == 502) {
          EXPECT_EQ(r.body, kUnknown);
        } else {
          // A claim whose owner gave up in the failover, until that owner abandons it.
          EXPECT_EQ(r.status, 409) << r.raw;
          EXPECT_EQ(r.body, kInProgress);
          ++in_progress;
        }
      }
      const auto it = delivered.find(id);
      const int n = it == delivered.end() ? 0 : it->second;
      EXPECT_LE(n, 1) << "delivered twice";
      if (any_200) {
        EXPECT_EQ(n, 1);
      }
    }
    EXPECT_GT(accepted, 0);
    std::printf("failover: %d request ids, %d answered 200, %d answered 409 in progress\n",
                static_cast<int>(stream.heard().size()), accepted, in_progress);
  }

  // Readiness went away during the failover and came back on each instance, and never said
  // ready while no claim could count.
  static void ExpectReadinessWentAndCameBack(Stream& stream) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Eventually([&] {
        const std::vector<int> seen = stream.readiness(i);
        return !seen.empty() && seen.back() == 200;
      })) << "instance "
          << i;
      const std::vector<int> seen = stream.readiness(i);
      EXPECT_NE(std::find(seen.begin(), seen.end(), 503), seen.end()) << "instance " << i;
    }
    EXPECT_EQ(stream.ready_too_early(), 0);
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline kavelfake::Backend* backend_ = nullptr;
  static inline Xiaodu* xiaodu_ = nullptr;
  static inline TCL* tcl_ = nullptr;
  static inline aligeniefake::Platform* aligenie_ = nullptr;
  static inline RedisServer* servers_[2] = {nullptr, nullptr};
  static inline RedisSentinel* sentinels_[3] = {nullptr, nullptr, nullptr};
  static inline std::string* sentinel_setting_ = nullptr;
  static inline int ports_[2] = {0, 0};
  static inline Process* instances_[2] = {nullptr, nullptr};
  static inline int balancer_port_ = 0;
  static inline Balancer* balancer_ = nullptr;
};

// The primary dies; the Sentinels promote the replica, and the dead server comes back as the
// new primary's replica, after which claims can count again.
TEST_F(FailoverE2ETest, PrimaryKilledDuringAStreamOfActions) {
  const int old_primary = NamedPrimary();
  ASSERT_GE(old_primary, 0);
  const int replica = 1 - old_primary;
  Stream stream("kill-");
  ASSERT_TRUE(Eventually([&] { return stream.AcceptedSince(Clock::now() - 1h) >= 10; }));

  const Clock::time_point killed = Clock::now();
  servers_[old_primary]->Stop();
  ASSERT_TRUE(Eventually([&] { return NamedPrimary() == replica; }));
  const Clock::time_point promoted = Clock::now();
  servers_[old_primary]->SetArgs({"--replicaof", "127.0.0.1", std::to_string(Port(replica))});
  ASSERT_FALSE(servers_[old_primary]->Start());
  ASSERT_TRUE(Eventually([&] { return InStepReplica(old_primary); }));

  ASSERT_TRUE(Eventually([&] { return stream.FirstFreshAcceptedAfter(killed).has_value(); }));
  const Clock::time_point back = *stream.FirstFreshAcceptedAfter(killed);
  ASSERT_TRUE(Eventually([&] { return stream.AcceptedSince(back) >= 10; }));
  ExpectReadinessWentAndCameBack(stream);
  stream.Stop();

  std::printf("failover: promoted %lld ms after the kill; first 200 %lld ms after the kill\n",
              static_cast<long long>((promoted - killed) / 1ms),
              static_cast<long long>((back - killed) / 1ms));
  ExpectOnceEach(stream);
}

// The primary hangs past the Sentinels' patience; they promote the replica, and the old
// primary, resumed, is for a moment a primary nobody replicates from until the Sentinels turn
// it into a replica. Whatever it accepted then counts for nothing.
TEST_F(FailoverE2ETest, PrimaryFrozenThenResumedAsAStalePrimary) {
  const int old_primary = NamedPrimary();
  ASSERT_GE(old_primary, 0);
  const int replica = 1 - old_primary;
  ASSERT_TRUE(Eventually([&] { return InStepReplica(replica); }));
  // The Sentinels promote only a replica they see as up.
  for (RedisSentinel* s : sentinels_) {
    ASSERT_TRUE(Eventually([s] {
      auto replicas = RespAsk(s->Port(), {"SENTINEL", "replicas", kMaster});
      return replicas && replicas->items.size() == 1 &&
             replicas->items[0].Field("flags") == "slave";
    }));
  }
  Stream stream("freeze-");
  ASSERT_TRUE(Eventually([&] { return stream.AcceptedSince(Clock::now() - 1h) >= 10; }));

  const Clock::time_point frozen = Clock::now();
  servers_[old_primary]->Freeze();
  ASSERT_TRUE(Eventually([&] { return NamedPrimary() == replica; }));
  servers_[old_primary]->Thaw();
  ASSERT_TRUE(Eventually([&] { return InStepReplica(old_primary); }));

  ASSERT_TRUE(Eventually([&] { return stream.FirstFreshAcceptedAfter(frozen).has_value(); }));
  const Clock::time_point back = *stream.FirstFreshAcceptedAfter(frozen);
  ASSERT_TRUE(Eventually([&] { return stream.AcceptedSince(back) >= 10; }));
  ExpectReadinessWentAndCameBack(stream);
  stream.Stop();

  std::printf("failover: first 200 %lld ms after the freeze\n",
              static_cast<long long>((back - frozen) / 1ms));
  ExpectOnceEach(stream);
}

}  // namespace
