// One idempotent request's bookkeeping, Begin then Complete, with the in-memory store and with
// the Redis store on a loopback redis-server of the benchmark's own, in the same run. Each
// round trip is timed on its own; p50_us and p99_us are its percentiles in microseconds.
// Concurrent runs (8 threads) show what several requests in flight cost each other.
// BM_RedisReplicaAcknowledges alternates, round trip by round trip, between that single server
// and a primary whose replica must acknowledge every claim and completion (WAIT), so both are
// measured under the same load of the machine: p50_single_us against p50_wait_us.
//
//   cmake --preset release && cmake --build --preset release --target idempotency_bench
//   build/release/bench/idempotency_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/clock.h"
#include "internal/platform/idempotency/idempotency.h"
#include "internal/platform/idempotency/redis/redis_store.h"
#include "internal/testsupport/redisserver/redis_server.h"

namespace idempotency = kavel::platform::idempotency;
namespace core = kavel::core;
using namespace std::chrono_literals;

namespace {

// The shape of an outbound action: its key, a SHA-256 digest and a short JSON answer.
const std::string kDigest(32, '\x5a');
const std::string kBody =
    R"({"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"},)"
    R"({"index":1,"outcome":"accepted"}]}})";

std::string Key(std::size_t n) {
  return R"(["xiaodu","hotel-0001","device-)" + std::to_string(n) + R"(","request-)" +
         std::to_string(n) + R"("])";
}

// Every thread's timings of one run; the last thread to hand its own in reports them all
// (counters are summed over threads, and the others report none).
class Latencies {
 public:
  void AddAndMaybeReport(benchmark::State& state, const std::vector<double>& mine) {
    std::lock_guard lock(mu_);
    all_.insert(all_.end(), mine.begin(), mine.end());
    if (++handed_in_ < state.threads()) return;
    std::sort(all_.begin(), all_.end());
    auto at = [&](double q) {
      return all_[static_cast<std::size_t>(q * static_cast<double>(all_.size() - 1))];
    };
    if (!all_.empty()) {
      state.counters["p50_us"] = at(0.50);
      state.counters["p99_us"] = at(0.99);
    }
    all_.clear();
    handed_in_ = 0;
  }

 private:
  std::mutex mu_;
  std::vector<double> all_;
  int handed_in_ = 0;
};

std::atomic<std::size_t> next_key{0};

// One Begin and Complete of a new key, in microseconds; nothing after a failure, which is
// then the benchmark's error.
std::optional<double> RoundTrip(benchmark::State& state, idempotency::RecordStore& store) {
  const core::Context ctx = core::Context::Background();
  const std::string key = Key(next_key++);
  const auto start = std::chrono::steady_clock::now();
  auto begun = store.Begin(ctx, key, kDigest, {});
  if (!begun || begun->outcome != idempotency::Outcome::kStarted) {
    state.SkipWithError("begin failed");
    return std::nullopt;
  }
  auto done = store.Complete(ctx, begun->ticket, {200, kBody});
  const auto end = std::chrono::steady_clock::now();
  if (!done || !*done) {
    state.SkipWithError("complete failed");
    return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void RoundTrips(benchmark::State& state, idempotency::RecordStore& store, Latencies& latencies,
                const std::function<void()>& between = nullptr) {
  std::vector<double> mine;
  for (auto _ : state) {
    const std::optional<double> took = RoundTrip(state, store);
    if (!took) break;
    mine.push_back(*took);
    if (between) between();
  }
  latencies.AddAndMaybeReport(state, mine);
}

// About 1,000 live records, as under a steady 3 requests a second with 300 s of retention:
// the clock moves 0.3 s per round trip, so the sweep of each Begin has a realistic amount to
// walk.
void BM_MemoryStore(benchmark::State& state) {
  static auto clock = std::make_shared<core::ManualTime>();
  static idempotency::Store store({.max_records = 2048,
                                   .ttl = 300s,
                                   .expiry_from = idempotency::ExpiryFrom::kCompletion,
                                   .clock = clock});
  static Latencies latencies;
  RoundTrips(state, store, latencies, [] { clock->Advance(300ms); });
}

kavel::testsupport::RedisServer& Server() {
  static kavel::testsupport::RedisServer* server = [] {
    auto* s = new kavel::testsupport::RedisServer();
    if (core::Error err = s->Start()) {
      fprintf(stderr, "redis-server: %s\n", err.Message().c_str());
      std::exit(1);
    }
    return s;
  }();
  return *server;
}

std::shared_ptr<idempotency::RecordStore> RedisStore() {
  static std::shared_ptr<idempotency::RecordStore> store = [] {
    idempotency::redis::Options o;
    o.endpoint.host = Server().Host();
    o.endpoint.port = Server().Port();
    o.prefix = "bench:";
    o.max_records = 1 << 30;  // keeps the shared count in play
    o.ttl = 300s;
    o.lease = 12s;
    o.max_connections = 8;
    auto s = idempotency::redis::New(std::move(o));
    if (!s) std::exit(1);
    return *s;
  }();
  return store;
}

void BM_RedisStore(benchmark::State& state) {
  static Latencies latencies;
  RoundTrips(state, *RedisStore(), latencies);
}

// The floor under BM_RedisStore: one ROLE through the same connections (the store's
// readiness check), so a busy machine's loopback can be told from the store's own cost.
void BM_RedisPing(benchmark::State& state) {
  const core::Context ctx = core::Context::Background();
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (core::Error err = RedisStore()->Ready(ctx)) {
      state.SkipWithError("ping failed");
      break;
    }
    mine.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  static Latencies latencies;
  latencies.AddAndMaybeReport(state, mine);
}

// A primary of its own with one replica, and a store that waits for that replica.
std::shared_ptr<idempotency::RecordStore> ReplicatedStore() {
  static std::shared_ptr<idempotency::RecordStore> store = [] {
    auto* primary = new kavel::testsupport::RedisServer();
    if (primary->Start()) std::exit(1);
    auto* replica = new kavel::testsupport::RedisServer(
        {"--replicaof", primary->Host(), std::to_string(primary->Port())});
    if (replica->Start()) std::exit(1);
    idempotency::redis::Options o;
    o.endpoint.host = primary->Host();
    o.endpoint.port = primary->Port();
    o.prefix = "bench:";
    o.max_records = 1 << 30;
    o.ttl = 300s;
    o.lease = 12s;
    o.max_connections = 8;
    o.min_replicas = 1;
    auto s = idempotency::redis::New(std::move(o));
    if (!s) std::exit(1);
    // Ready once the replica is in step.
    for (int i = 0; i < 500 && (*s)->Ready(core::Context::Background()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return *s;
  }();
  return store;
}

void BM_RedisReplicaAcknowledges(benchmark::State& state) {
  idempotency::RecordStore* stores[2] = {RedisStore().get(), ReplicatedStore().get()};
  std::vector<double> took[2];
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::optional<double> one = RoundTrip(state, *stores[turn % 2]);
    if (!one) break;
    took[turn % 2].push_back(*one);
    ++turn;
  }
  const char* names[2] = {"single", "wait"};
  for (int i = 0; i < 2; ++i) {
    std::sort(took[i].begin(), took[i].end());
    if (took[i].empty()) continue;
    auto at = [&](double q) {
      return took[i][static_cast<std::size_t>(q * static_cast<double>(took[i].size() - 1))];
    };
    state.counters[std::string("p50_") + names[i] + "_us"] = at(0.50);
    state.counters[std::string("p99_") + names[i] + "_us"] = at(0.99);
  }
}

}  // namespace

BENCHMARK(BM_RedisReplicaAcknowledges)->Iterations(20000)->Threads(1)->UseRealTime();
BENCHMARK(BM_RedisPing)->Iterations(20000)->Threads(1)->UseRealTime();
BENCHMARK(BM_MemoryStore)->Iterations(20000)->Threads(1)->UseRealTime();
BENCHMARK(BM_RedisStore)->Iterations(20000)->Threads(1)->UseRealTime();
BENCHMARK(BM_MemoryStore)->Iterations(5000)->Threads(8)->UseRealTime();
BENCHMARK(BM_RedisStore)->Iterations(5000)->Threads(8)->UseRealTime();
