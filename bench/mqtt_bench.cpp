// Catalog rendering and control translation of the device dialogue, per call.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/modules/voice/mqtt/render.h"
#include "internal/modules/voice/mqtt/translate.h"
#include "internal/platform/jsonx/jsonx.h"

namespace {

namespace jsonx = kavel::platform::jsonx;
namespace mqtt = kavel::modules::voice::mqtt;
namespace protocol = kavel::modules::voice::protocol;

// A large room: 256 devices cycling through the kinds a hotel room has.
mqtt::CatalogSnapshot Catalog() {
  mqtt::CatalogSnapshot c{.HotelID = "hotel-0001",
                          .DeviceID = "unit-0001",
                          .Protocol = "mqtt",
                          .Allowed = true,
                          .Devices = {}};
  const char* kinds[] = {"light", "light", "curtain", "sheer", "air", "scene", "door", "service"};
  // Every field follows from the index. Device 10, for example, is a "curtain" (10 % 8 = 2), model
  // KV-3, in group "区域 0". With "light" listed twice, there are 64 lights and 32 devices of each
  // other kind.
  for (int i = 0; i < 256; ++i) {
    mqtt::CatalogDevice d;
    d.ID = "device-" + std::to_string(100000 + i);
    d.Name = "房间设备 " + std::to_string(i);
    d.Description = "guest room device";
    d.Model = "KV-" + std::to_string(i % 7);
    d.Kind = kinds[i % 8];
    // Every third device, 86 in all, has no group. As 3 and 8 share no factor, each kind occurs
    // both with and without one.
    d.Group = i % 3 == 0 ? "" : "区域 " + std::to_string(i % 5);
    d.Aliases = {"别名 " + std::to_string(i)};
    d.Reachable = true;
    d.Capabilities = {"power", "brightness", "temperature", "fan", "mode", "stop"};
    // The flag alternates with the index, so it is tied to the kind: "curtain", "air" and "door"
    // always get true, "sheer", "scene" and "service" always false, and the lights are split
    // evenly.
    d.Power = mqtt::PowerResult{"known", i % 2 == 0};
    c.Devices.push_back(std::move(d));
  }
  return c;
}

// Times rendering and writing together, both inside the loop; the snapshot is built before it. The
// bytes are summed pass by pass, so the total needs no multiplying by the iterations.
template <class Render>
void RenderBench(benchmark::State& state, Render render) {
  const mqtt::CatalogSnapshot catalog = Catalog();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = jsonx::Marshal(render(catalog));
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RenderDuer(benchmark::State& state) {
  RenderBench(state, [](const mqtt::CatalogSnapshot& c) { return mqtt::duerCatalog(c); });
}
void BM_RenderAli(benchmark::State& state) {
  RenderBench(state, [](const mqtt::CatalogSnapshot& c) { return mqtt::aliCatalog(c); });
}
// Unlike the other two renderers, tclCatalog returns a wrapped result, so value() takes the
// catalog out before it is marshalled.
void BM_RenderTCL(benchmark::State& state) {
  RenderBench(
      state, [](const mqtt::CatalogSnapshot& c) { return mqtt::tclCatalog({}, false, c).value(); });
}
BENCHMARK(BM_RenderDuer);
BENCHMARK(BM_RenderAli);
BENCHMARK(BM_RenderTCL);

// The writer alone, to tell its share from the renderer's.
template <class Render>
void WriteBench(benchmark::State& state, Render render) {
  const mqtt::CatalogSnapshot catalog = Catalog();
  // Rendered once, outside the loop, so only Marshal is timed. Each Write benchmark must use the
  // same render call as its Render counterpart, or the difference between the two no longer gives
  // the renderer's cost.
  const auto rendered = render(catalog);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = jsonx::Marshal(rendered);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WriteDuerOnly(benchmark::State& state) {
  WriteBench(state, [](const mqtt::CatalogSnapshot& c) { return mqtt::duerCatalog(c); });
}
void BM_WriteAliOnly(benchmark::State& state) {
  WriteBench(state, [](const mqtt::CatalogSnapshot& c) { return mqtt::aliCatalog(c); });
}
void BM_WriteTCLOnly(benchmark::State& state) {
  WriteBench(state,
             [](const mqtt::CatalogSnapshot& c) { return mqtt::tclCatalog({}, false, c).value(); });
}
BENCHMARK(BM_WriteDuerOnly);
BENCHMARK(BM_WriteAliOnly);
BENCHMARK(BM_WriteTCLOnly);

void BM_TranslateDuerSetTemperature(benchmark::State& state) {
  protocol::Header header;
  header.Name = "SetTemperatureRequest";
  protocol::RawMap payload;
  // Each value is raw JSON text, so a string carries its own quotation marks inside the C++
  // literal.
  payload["cuid"].text = R"("cuid-1")";
  payload["appliance"].text = R"({"applianceId":"device-100004","additionalApplianceDetails":{}})";
  payload["targetTemperature"].text = R"({"value":26,"scale":"CELSIUS"})";
  for (auto _ : state) benchmark::DoNotOptimize(mqtt::Duer(header, payload));
}
BENCHMARK(BM_TranslateDuerSetTemperature);

void BM_TranslateAliControl(benchmark::State& state) {
  protocol::AliRequest request;
  request.Command.Type = "CONTROL";
  // Again raw JSON text: switch is a bare number, while temperature is a number sent as a string,
  // quotation marks included. The request holds this one entry, so the figure is for a single
  // device.
  protocol::RawMap entry;
  entry["name"].text = R"("Aircondition")";
  entry["number"].text = R"("device-100004")";
  entry["switch"].text = "1";
  entry["temperature"].text = R"("26")";
  entry["mode"].text = R"("cool")";
  request.Command.Devices = {entry};
  for (auto _ : state) benchmark::DoNotOptimize(mqtt::Ali(request));
}
BENCHMARK(BM_TranslateAliControl);

}  // namespace
