// The platform request parsers on typical bodies, each beside nlohmann::json::parse of the
// same bytes (a parse alone, no checks), and the AliGenie signature check.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/modules/voice/protocol/protocol.h"
#include "internal/platform/crypto/crypto.h"

namespace protocol = kavel::modules::voice::protocol;

namespace {

// A DuerOS control directive as the platform sends it, token included.
const std::string kDuer =
    R"({"header":{"messageId":"6d9f2c1e-0b1a-4c7e-9d3a-2f6b8e1c4a77","namespace":)"
    R"("DuerOS.ConnectedHome.Control","name":"SetBrightnessPercentageRequest",)"
    R"("payloadVersion":"1"},"payload":{"accessToken":")" +
    std::string(120, 'a') +
    R"(","cuid":"a1b2c3d4e5f60718293a4b5c6d7e8f90","appliance":{"applianceId":"light-101-1",)"
    R"("additionalApplianceDetails":{"room":"101","group":"bedroom"}},)"
    R"("brightness":{"value":60},"openUid":"u-1234567890"}})";

// AliBody writes the digest over the text TOKEN. The search is case-sensitive, so the lowercase
// member name just before it does not match.
const std::string kAliBase =
    R"({"appName":"hotel-skill","authType":"MD5","hotelId":"H20240001","requestId":)"
    R"("9f86d081884c7d659a2feaa0c55ad015","requestTime":1700000000000,"roomNo":"1208",)"
    R"("token":"TOKEN"})";

// Signs the base block and wraps it with three device commands. The signed text joins app name,
// hotel, request id, time and room with "|" and puts the key straight after the room. These values
// repeat those in kAliBase, so change both together.
std::string AliBody() {
  std::string base = kAliBase;
  // The 5 is the length of TOKEN, not of the digest; replace lets the string grow to fit the
  // longer hex text.
  base.replace(base.find("TOKEN"), 5,
               kavel::platform::crypto::MD5Hex(
                   "hotel-skill|H20240001|9f86d081884c7d659a2feaa0c55ad015|1700000000000|1208k3y"));
  return R"({"baseInfo":)" + base +
         R"(,"command":{"commandType":"CONTROL","devices":[)"
         R"({"name":"light","number":"1","position":"bedroom","switch":"on","brightness":"60"},)"
         R"({"name":"curtain","number":"2","position":"window","switch":"off"},)"
         R"({"name":"aircondition","number":"1","switch":"on","temperature":"26","mode":"cold"}]}})";
}
// Must stay below kAliBase: globals of one source file are initialised from top to bottom, and
// AliBody reads that string.
const std::string kAli = AliBody();

const std::string kTCL =
    R"({"code":"","msg":"","info":{"hotel":"H20240001","room":"1208","mac":"A4:5E:60:12:34:56"},)"
    R"("data":[{"deviceID":"light-1","deviceType":"light","deviceName":"床头灯","value":"on"},)"
    R"({"deviceID":"curtain-1","deviceType":"curtain","deviceName":"窗帘","value":"off"},)"
    R"({"deviceID":"ac-1","deviceType":"air#temp","deviceName":"空调","value":"26"},)"
    R"({"deviceID":"scene-1","deviceType":"scene","deviceName":"睡眠模式","value":""}]})";

// The result lives inside the loop, so freeing it is timed along with the parse, as it is in
// NlohmannParse.
void BM_ParseDuer(benchmark::State& state) {
  for (auto _ : state) {
    auto got = protocol::ParseDuer(kDuer);
    // Marks the run as failed, so a quick refusal is not reported as a quick parse.
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got);
  }
  // Total bytes over all iterations. The nlohmann run uses the same body size, so the two
  // throughputs compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDuer.size()));
}

void BM_ParseAli(benchmark::State& state) {
  for (auto _ : state) {
    auto got = protocol::ParseAli(kAli);
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAli.size()));
}

void BM_ParseTCL(benchmark::State& state) {
  for (auto _ : state) {
    // The function name is passed beside the body, which does not carry it.
    auto got = protocol::ParseTCL("SetDevicesForTCL", kTCL);
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTCL.size()));
}

void NlohmannParse(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // Malformed text makes parse throw, so no result check is needed here.
    auto doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
void BM_NlohmannDuer(benchmark::State& state) { NlohmannParse(state, kDuer); }
void BM_NlohmannAli(benchmark::State& state) { NlohmannParse(state, kAli); }
void BM_NlohmannTCL(benchmark::State& state) { NlohmannParse(state, kTCL); }

void BM_VerifyAliBase(benchmark::State& state) {
  // Parsed once outside the loop, so that only the signature check is timed.
  const auto req = protocol::ParseAli(kAli);
  // One check up front makes sure the loop measures an accepted signature and not an early
  // refusal.
  if (!req || !protocol::VerifyAliBase("hotel-skill", "k3y", req->Base)) {
    state.SkipWithError("signature not accepted");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol::VerifyAliBase("hotel-skill", "k3y", req->Base));
  }
}

// Registered in pairs, so each parser's result is printed next to its nlohmann counterpart.
BENCHMARK(BM_ParseDuer);
BENCHMARK(BM_NlohmannDuer);
BENCHMARK(BM_ParseAli);
BENCHMARK(BM_NlohmannAli);
BENCHMARK(BM_ParseTCL);
BENCHMARK(BM_NlohmannTCL);
BENCHMARK(BM_VerifyAliBase);

}  // namespace
