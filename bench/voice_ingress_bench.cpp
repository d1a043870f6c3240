// The ingress work per voice call: parse, claim, proof (the platform check stubbed), binding
// (stubbed) and decision, then what the device handler parses. "Before" is a copy of the
// resolution path as it was (each step decoding the body on its own, the handler parsing it
// again); "After" is the route resolver over the call parsed once. ParseDuer of the same body
// is the yardstick. Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N so the cases alternate within one run.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/bootstrap/auth.h"
#include "internal/bootstrap/resolver.h"
#include "internal/core/strings.h"
#include "internal/modules/voice/protocol/inbound.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/platform/jsonx/decode.h"

namespace {

namespace bootstrap = kavel::bootstrap;
namespace protocol = kavel::modules::voice::protocol;
namespace ingress = kavel::modules::voice::ingress;
namespace jsonx = kavel::platform::jsonx;
namespace core = kavel::core;
using kavel::clients::kavel::Binding;

// A DuerOS discovery as the platform sends it, token included.
const std::string kDuer =
    R"({"header":{"messageId":"6d9f2c1e-0b1a-4c7e-9d3a-2f6b8e1c4a77","namespace":)"
    R"("DuerOS.ConnectedHome.Discovery","name":"DiscoverAppliancesRequest",)"
    R"("payloadVersion":"1"},"payload":{"accessToken":")" +
    std::string(120, 'a') +
    R"(","cuid":"a1b2c3d4e5f60718293a4b5c6d7e8f90","openUid":"u-1234567890"}})";

class AcceptAll final : public kavel::modules::voice::IOTTokenChecker {
 public:
  core::Error CheckIOTToken(const core::Context&, std::string_view, std::string_view,
                            std::string_view) const override {
    return {};
  }
};

class OneBinding final : public bootstrap::VoiceBindingClient {
 public:
  core::Result<Binding> ResolveBinding(const core::Context&, const kavel::clients::kavel::Identity&,
                                       std::string_view provider,
                                       std::string_view cuid) const override {
    return Binding{.Provider = std::string(provider),
                   .HotelID = "h1",
                   .RoomID = "r1",
                   .DeviceID = "d1",
                   .DeploymentID = "dep1",
                   .CommType = "mqtt",
                   .CUIDValue = std::string(cuid)};
  }
};

// The resolution path as it was, step for step.
namespace before {

using protocol::RawMap;

// The identity-text check as it was.
bool AcceptableIdentityText(std::string_view text, std::size_t max_bytes,
                            std::string_view forbidden) {
  return !core::TrimSpace(text).empty() && text.size() <= max_bytes &&
         text.find_first_of(forbidden) == std::string_view::npos;
}

std::optional<RawMap> ReadObject(std::string_view text) {
  RawMap map;
  if (jsonx::DecodeBounded(text, map, protocol::kMaxBodyBytes)) return std::nullopt;
  return map;
}
std::optional<RawMap> ReadObjectMember(const RawMap& map, std::string_view name) {
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return ReadObject(it->second.text);
}
std::optional<std::string> Namespace(std::string_view body) {
  const auto b = ReadObject(body);
  if (!b) return std::nullopt;
  const auto h = ReadObjectMember(*b, "header");
  if (!h) return std::nullopt;
  return protocol::TextMember(*h, "namespace");
}
struct Claim {
  std::string provider, cuid;
  RawMap payload;
};
std::optional<Claim> ClaimDirective(std::string_view body) {
  const auto b = ReadObject(body);
  if (!b) return std::nullopt;
  const auto h = ReadObjectMember(*b, "header");
  auto p = ReadObjectMember(*b, "payload");
  if (!h || !p) return std::nullopt;
  const auto ns = protocol::TextMember(*h, "namespace");
  if (!ns || *ns != protocol::kDuerOSDiscovery) return std::nullopt;
  auto cuid = protocol::TextMember(*p, "cuid");
  if (!cuid ||
      !AcceptableIdentityText(*cuid, bootstrap::kMaxCUIDBytes, bootstrap::kNoLineBreaksOrNul)) {
    return std::nullopt;
  }
  return Claim{"xiaodu", std::move(*cuid), std::move(*p)};
}

// Select, Extract, lookup, Select again and prove, then the handler's parse.
bool Resolve(std::string_view body, const AcceptAll& checker, const OneBinding& bindings) {
  const auto ctx = core::Context::Background();
  if (!Namespace(body)) return false;  // Select for Extract
  auto claim = ClaimDirective(body);
  if (!claim) return false;
  auto binding = bindings.ResolveBinding(ctx, {}, "xiaodu", claim->cuid);
  if (!binding) return false;
  ingress::Decision decision{claim->cuid, binding->CommType, binding->HotelID, binding->DeviceID};
  if (!Namespace(body)) return false;  // Select for the proof
  auto proof = ClaimDirective(body);
  if (!proof) return false;
  const auto token = protocol::TextMember(proof->payload, "accessToken");
  if (!token ||
      !AcceptableIdentityText(*token, bootstrap::kMaxAccessTokenBytes,
                              bootstrap::kNoLineBreaksOrNul) ||
      checker.CheckIOTToken(ctx, proof->cuid, "bot", *token)) {
    return false;
  }
  if (proof->cuid != claim->cuid) return false;
  // The handler's own parse of the discovery.
  auto parsed = protocol::ParseDuer(body);
  benchmark::DoNotOptimize(decision);
  return parsed.has_value();
}

}  // namespace before

void BM_ParseDuer(benchmark::State& state) {
  for (auto _ : state) {
    auto got = protocol::ParseDuer(kDuer);
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got);
  }
}

void BM_IngressBefore(benchmark::State& state) {
  const AcceptAll checker;
  const OneBinding bindings;
  for (auto _ : state) {
    if (!before::Resolve(kDuer, checker, bindings)) state.SkipWithError("refused");
  }
}

void BM_IngressAfter(benchmark::State& state) {
  auto checker = std::make_shared<const AcceptAll>();
  auto auth = std::make_shared<const bootstrap::AuthDispatcher>(
      std::make_shared<const bootstrap::XiaoduAuthenticator>("bot", checker), nullptr, nullptr);
  const bootstrap::RouteResolver resolver(auth, std::make_shared<const OneBinding>(),
                                          {.Token = "t", .Source = "s"}, nullptr);
  const auto ctx = core::Context::Background();
  ingress::Request req;
  req.Action = "XiaoDu";
  for (auto _ : state) {
    req.Inbound = protocol::ParseInbound(req.Action, kDuer);
    auto decision = resolver.Resolve(ctx, req);
    if (!decision) state.SkipWithError("refused");
    benchmark::DoNotOptimize(decision);
  }
}

void BM_ParseInbound(benchmark::State& state) {
  for (auto _ : state) {
    auto got = protocol::ParseInbound("XiaoDu", kDuer);
    benchmark::DoNotOptimize(got);
  }
}

// The resolver alone, on a call parsed beforehand.
void BM_ResolveParsed(benchmark::State& state) {
  auto checker = std::make_shared<const AcceptAll>();
  auto auth = std::make_shared<const bootstrap::AuthDispatcher>(
      std::make_shared<const bootstrap::XiaoduAuthenticator>("bot", checker), nullptr, nullptr);
  const bootstrap::RouteResolver resolver(auth, std::make_shared<const OneBinding>(),
                                          {.Token = "t", .Source = "s"}, nullptr);
  const auto ctx = core::Context::Background();
  ingress::Request req;
  req.Action = "XiaoDu";
  req.Inbound = protocol::ParseInbound(req.Action, kDuer);
  for (auto _ : state) {
    auto decision = resolver.Resolve(ctx, req);
    if (!decision) state.SkipWithError("refused");
    benchmark::DoNotOptimize(decision);
  }
}

BENCHMARK(BM_ParseDuer);
BENCHMARK(BM_ResolveParsed);
BENCHMARK(BM_ParseInbound);
BENCHMARK(BM_IngressBefore);
BENCHMARK(BM_IngressAfter);

}  // namespace
