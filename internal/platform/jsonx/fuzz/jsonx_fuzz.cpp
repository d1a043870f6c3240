// Feeds arbitrary bytes to both readers and checks what must hold whatever the input:
// nothing crashes, anything DecodeBounded admits the lenient reader admits too, what is
// written reads back to the same text, and the input quoted as a string comes out the
// same from the word-at-a-time and the byte-at-a-time writer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/jsonx/jsonx.h"

namespace jsonx = kavel::platform::jsonx;

namespace {

struct Attr {
  std::string mode;
  int level = 0;
  std::optional<double> temp;
  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("mode", &Attr::mode), jsonx::Field("level", &Attr::level),
                           jsonx::Field("temp", &Attr::temp, jsonx::kOmitEmpty));
  }
};

struct Device {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  int64_t count = 0;
  uint16_t port = 0;
  float ratio = 0;
  bool on = false;
  jsonx::RawMessage data;
  jsonx::Number value;
  jsonx::Value any;
  std::vector<Attr> attrs;
  std::map<std::string, jsonx::RawMessage> payload;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        jsonx::Field("id", &Device::id), jsonx::Field("name", &Device::name),
        jsonx::Field("tags", &Device::tags), jsonx::Field("count", &Device::count),
        jsonx::Field("port", &Device::port), jsonx::Field("ratio", &Device::ratio),
        jsonx::Field("on", &Device::on), jsonx::Field("data", &Device::data),
        jsonx::Field("value", &Device::value), jsonx::Field("any", &Device::any),
        jsonx::Field("attrs", &Device::attrs), jsonx::Field("payload", &Device::payload));
  }
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Written text must read back, and write again to the very same bytes.
template <class T>
void CheckRewrite(const T& value, bool bounded) {
  const std::string text = jsonx::Marshal(value);
  T back{};
  if (bounded) {
    if (text.size() > jsonx::kMaxBoundedLimit) return;
    Check(jsonx::DecodeBounded(text, back, jsonx::kMaxBoundedLimit).ok());
  } else {
    Check(jsonx::Unmarshal(text, back).ok());
  }
  Check(jsonx::Marshal(back) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string fast, slow;
  jsonx::AppendQuoted(fast, in);
  jsonx::detail::AppendQuotedBytewise(slow, in);
  Check(fast == slow);
  Check(jsonx::WrittenAsIs(in) ==
        (fast.size() == in.size() + 2 && fast.compare(1, in.size(), in) == 0));
  // Let the input's length pick the limit too, so the size check is exercised.
  const std::size_t limit = size == 0 ? 1 : (size % 7 == 0 ? size - 1 : jsonx::kMaxBoundedLimit);

  Device device;
  if (jsonx::DecodeBounded(in, device, limit).ok()) {
    Device lenient;
    Check(jsonx::Unmarshal(in, lenient).ok());
    CheckRewrite(device, true);
  }

  std::map<std::string, jsonx::RawMessage> raw;
  if (jsonx::DecodeBounded(in, raw, limit).ok()) {
    // A raw value, compacted on writing, still means what its source text meant.
    for (const auto& [name, value] : raw) {
      jsonx::Value source, written;
      Check(jsonx::Unmarshal(value.text, source).ok());
      Check(jsonx::Unmarshal(jsonx::Marshal(value), written).ok());
      Check(source == written);
    }
  }

  std::map<std::string, jsonx::Value> values;
  if (jsonx::DecodeBounded(in, values, limit).ok()) CheckRewrite(values, true);

  jsonx::Value any;
  if (jsonx::Unmarshal(in, any).ok()) CheckRewrite(any, false);
  Device loose;
  if (jsonx::Unmarshal(in, loose).ok()) CheckRewrite(loose, false);
  return 0;
}
