// JSON reading and writing on a catalog-shaped answer of about 1 MiB (2,048 devices):
// DecodeBounded into records against nlohmann::json::parse of the same bytes, and the
// writer's throughput on the same records.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/platform/jsonx/jsonx.h"

namespace jsonx = kavel::platform::jsonx;

namespace {

struct Attributes {
  // The numbers start at zero because each decode goes into a freshly default-constructed record;
  // without an initializer, a key missing from the text could leave an indeterminate value behind.
  int64_t brightness = 0;
  int64_t color_temp = 0;
  double temperature = 0;
  double target_temperature = 0;
  double humidity = 0;
  double position = 0;
  std::string mode;
  std::string fan_speed;
  std::string firmware;
  std::string label;
  std::vector<std::string> capabilities;
  // Pairs each JSON key with a pointer to the member that holds it, so the list can be read
  // without a record at hand. A member added to the struct needs an entry here too.
  static constexpr auto JsonFields() {
    return std::make_tuple(
        jsonx::Field("brightness", &Attributes::brightness),
        jsonx::Field("color_temp", &Attributes::color_temp),
        jsonx::Field("temperature", &Attributes::temperature),
        jsonx::Field("target_temperature", &Attributes::target_temperature),
        jsonx::Field("humidity", &Attributes::humidity),
        jsonx::Field("position", &Attributes::position), jsonx::Field("mode", &Attributes::mode),
        jsonx::Field("fan_speed", &Attributes::fan_speed),
        jsonx::Field("firmware", &Attributes::firmware), jsonx::Field("label", &Attributes::label),
        jsonx::Field("capabilities", &Attributes::capabilities));
  }
};

struct CatalogDevice {
  std::string id;
  std::string name;
  std::string type;
  std::string room;
  std::string power_state;
  Attributes attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        jsonx::Field("id", &CatalogDevice::id), jsonx::Field("name", &CatalogDevice::name),
        jsonx::Field("type", &CatalogDevice::type), jsonx::Field("room", &CatalogDevice::room),
        jsonx::Field("power_state", &CatalogDevice::power_state),
        jsonx::Field("attributes", &CatalogDevice::attributes));
  }
};

struct Catalog {
  std::string hotel_id;
  std::string device_id;
  int64_t revision = 0;
  std::vector<CatalogDevice> devices;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("hotel_id", &Catalog::hotel_id),
                           jsonx::Field("device_id", &Catalog::device_id),
                           jsonx::Field("revision", &Catalog::revision),
                           jsonx::Field("devices", &Catalog::devices));
  }
};

// Puts the whole catalog under one top-level key, {"data":{...}}, so the text is an object that
// BM_DecodeBoundedValue can read into a map.
struct CatalogAnswer {
  Catalog data;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("data", &CatalogAnswer::data));
  }
};

// Derives every value from the index alone, so each call returns equal records and BM_Marshal
// writes the same bytes as Document() holds. Device 103, for example, is a "curtain" (103 % 6 = 1)
// in room-106 (100 + 103 / 16), switched "on", with brightness 2 (103 % 101).
CatalogAnswer MakeCatalog() {
  static const char* kTypes[] = {"light", "curtain", "aircondition", "scene", "tv", "fan"};
  static const char* kModes[] = {"cool", "heat", "auto", "dry", "fan"};
  CatalogAnswer a;
  a.data.hotel_id = "hotel-0042";
  a.data.device_id = "rcu-7f3a9c";
  a.data.revision = 1718000000123;
  for (int i = 0; i < 2048; ++i) {
    CatalogDevice d;
    d.id = "dev-" + std::to_string(100000 + i);
    // Integer division puts sixteen devices in a room, so the 2,048 devices fill rooms 100 to 227
    // and i % 16 numbers them from 0 to 15 within each.
    d.name = "Room " + std::to_string(100 + i / 16) + " device " + std::to_string(i % 16) +
             " \u706f";  // a CJK character, as real catalogs have
    d.type = kTypes[i % 6];
    d.room = "room-" + std::to_string(100 + i / 16);
    d.power_state = i % 3 == 0 ? "off" : "on";
    d.attributes.brightness = i % 101;
    // Steps of 37 wrap at 3800, which keeps the value between 2700 and 6499: i = 103 gives 3811 %
    // 3800 = 11, hence 2711.
    d.attributes.color_temp = 2700 + (i * 37) % 3800;
    // The divisor has to be floating point: 10.0 keeps the tenths, giving 16.0 to 29.9, where an
    // integer 10 would leave whole degrees and shorter numbers in the text.
    d.attributes.temperature = 16 + (i % 140) / 10.0;
    d.attributes.target_temperature = 26.5;
    d.attributes.humidity = 0.41 + (i % 50) / 1000.0;
    d.attributes.position = (i % 100) / 100.0;
    d.attributes.mode = kModes[i % 5];
    d.attributes.fan_speed = i % 2 ? "auto" : "high";
    d.attributes.firmware = "v2." + std::to_string(i % 9) + "." + std::to_string(i % 31);
    d.attributes.label = "Guest room fixture installed by the property team, zone " +
                         std::to_string(i % 12) + ", circuit " + std::to_string(i % 48) +
                         ", checked at the last inspection round";
    d.attributes.capabilities = {"on_off", "brightness", "color_temperature", "scene_recall"};
    a.data.devices.push_back(std::move(d));
  }
  return a;
}

// Built on the first call and kept for the whole process. The benchmarks call it before their
// timed loops, so neither building nor marshalling the catalog enters the figures, and all of them
// read identical bytes.
const std::string& Document() {
  static const std::string doc = [] {
    std::string text = jsonx::Marshal(MakeCatalog());
    // The same limit is passed to DecodeBounded below, so a catalog grown past it ends the program
    // here instead of being timed as a refusal.
    if (text.size() > jsonx::kMaxBoundedLimit) std::abort();  // must stay a valid answer
    return text;
  }();
  return doc;
}

// The answer is declared inside the loop, so each pass allocates and frees all its strings and
// vectors. One reused record would keep its capacity and make decoding look cheaper. A decode
// error is truthy and marks the run as failed.
void BM_DecodeBounded(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    CatalogAnswer answer;
    if (jsonx::DecodeBounded(doc, answer, jsonx::kMaxBoundedLimit)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(answer);
  }
  // Total bytes over all passes, from which the library derives bytes per second. It is set after
  // the loop, when iterations() is the full count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_DecodeBounded)->Unit(benchmark::kMillisecond);

// Like BM_DecodeBounded, this builds and destroys the result on every pass. There is no error
// branch because parse throws on invalid text.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// The lenient reader on the same bytes: no structural pass.
void BM_Unmarshal(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    CatalogAnswer answer;
    if (jsonx::Unmarshal(doc, answer)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Unmarshal)->Unit(benchmark::kMillisecond);

// Into the dynamic form, the nearest equivalent of nlohmann's tree.
void BM_DecodeBoundedValue(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    // The map gets a single entry, "data", whose Value holds the entire catalog, so nearly all the
    // work lies in building that nested value.
    std::map<std::string, jsonx::Value> answer;
    if (jsonx::DecodeBounded(doc, answer, jsonx::kMaxBoundedLimit)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeBoundedValue)->Unit(benchmark::kMillisecond);

// A platform request body of a few hundred bytes: the common case of the service.
struct Header {
  // The member is called ns because namespace is a C++ keyword; JsonFields maps it to the real
  // key, as it maps version to payloadVersion.
  std::string message_id, ns, name, version;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        jsonx::Field("messageId", &Header::message_id), jsonx::Field("namespace", &Header::ns),
        jsonx::Field("name", &Header::name), jsonx::Field("payloadVersion", &Header::version));
  }
};
struct Directive {
  Header header;
  // Only the header has a record of its own. The payload's members, here accessToken, cuid and
  // appliance, are kept by name as RawMessage values, with no record describing what is inside
  // appliance.
  std::map<std::string, jsonx::RawMessage> payload;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("header", &Directive::header),
                           jsonx::Field("payload", &Directive::payload));
  }
};

void BM_DecodeBoundedSmall(benchmark::State& state) {
  const std::string doc =
      R"({"header":{"messageId":"5f8a1c2e-7b3d-4e9f-a1b2-c3d4e5f6a7b8","namespace":)"
      R"("DuerOS.ConnectedHome.Control","name":"TurnOnRequest","payloadVersion":"1"},)"
      R"("payload":{"accessToken":"0123456789abcdef","cuid":"speaker-001","appliance":)"
      R"({"applianceId":"light-12","additionalApplianceDetails":{"room":"101"}}}})";
  for (auto _ : state) {
    Directive d;
    if (jsonx::DecodeBounded(doc, d, 65536)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// Keeps the default unit, nanoseconds, as this body is far smaller than the catalog timed in
// milliseconds.
BENCHMARK(BM_DecodeBoundedSmall);

// The records are built once, outside the loop, so only writing is timed. They are const, so every
// pass yields text of the same length and the last size times the iterations is the total.
void BM_Marshal(benchmark::State& state) {
  const CatalogAnswer catalog = MakeCatalog();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = jsonx::Marshal(catalog);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Marshal)->Unit(benchmark::kMillisecond);

// Parsing happens before the loop, leaving only dump() in the figure. The size is taken from
// dump's own output, since its text need not be as long as Marshal's for the same data.
void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(Document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = j.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// String quoting alone, on the kinds of text the answers carry, through the word-at-a-time
// writer and through the byte-at-a-time one it shortcuts.
const std::vector<std::string>& Texts() {
  // Five texts per round make 1,280 strings, built once and shared by both quoting benchmarks so
  // that their figures compare.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (int i = 0; i < 256; ++i) {
      t.push_back("device-" + std::to_string(100000 + i));           // short ASCII
      t.push_back("incrementBrightnessPercentage");                  // a name
      t.push_back("\u623f\u95f4\u8bbe\u5907 " + std::to_string(i));  // Chinese
      t.push_back("Guest room fixture installed by the property team, zone " +
                  std::to_string(i % 12));             // long ASCII
      // Only 32 of the 256 rounds (i % 8 == 0) add the text with quotation marks to escape; the
      // other 224 add the very short "on".
      t.push_back(i % 8 == 0 ? "a<b & \"c\"" : "on");  // escapes
    }
    return t;
  }();
  return texts;
}

// The quoting function is a template argument, not a runtime pointer, so the compiler knows the
// callee and can inline it.
template <void (*Quote)(std::string&, std::string_view)>
void QuoteBench(benchmark::State& state) {
  const std::vector<std::string>& texts = Texts();
  std::string out;
  for (auto _ : state) {
    // Quote appends, so without this the text would grow with every pass and out.size() below
    // would no longer be the output of one pass. Clearing also keeps the buffer in practice, so
    // later passes don't pay for growing it.
    out.clear();
    for (const std::string& t : texts) Quote(out, t);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes written, quotation marks and escapes included, not the bytes read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_AppendQuoted(benchmark::State& state) { QuoteBench<jsonx::AppendQuoted>(state); }
void BM_AppendQuotedBytewise(benchmark::State& state) {
  QuoteBench<jsonx::detail::AppendQuotedBytewise>(state);
}
BENCHMARK(BM_AppendQuoted);
BENCHMARK(BM_AppendQuotedBytewise);

}  // namespace
