/*
 * Translates control requests from three voice platforms into one list of Change values, each with
 * a target, a property, a number and whether that number is a step. Duer looks its directive up in
 * a table and reads at most one payload member, TCL goes through typed entries, and Ali goes
 * through device entries that may each give several changes. They share the readers for numbers,
 * mode words and fan words, so a word means the same number on each path that accepts it. The
 * first error ends a request and no partial list is returned. No state is kept between calls, and
 * whether a target exists is not checked here.
 */
#include "internal/modules/voice/mqtt/translate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/core/ascii.h"
#include "internal/platform/jsonx/decode.h"
#include "internal/platform/jsonx/reader.h"

namespace kavel::modules::voice::mqtt {

namespace jsonx = platform::jsonx;
namespace ascii = core::ascii;
using jsonx::Kind;
using jsonx::RawMessage;

namespace {

using Members = protocol::RawMap;

// The content of a JSON string; "" for any other value.
std::string Text(std::string_view raw) {
  std::string out;
  // Unmarshal gives back an error, so a true result means failure. A string that cannot be decoded
  // therefore also reads as "", and callers cannot tell it from an empty string or from a number.
  if (jsonx::KindOf(raw) != Kind::kString || jsonx::Unmarshal(raw, out)) return {};
  return out;
}

// Folds a word before it is compared with the lower-case keywords in this file.
std::string Lower(std::string_view text) {
  std::string out;
  jsonx::AppendLower(text, out);
  return out;
}

// Gives the index of the first character from p on that is not a digit. It returns p itself when
// there is none, which is how callers notice missing digits.
std::size_t SkipDigits(std::string_view s, std::size_t p) {
  while (p < s.size() && ascii::IsDigit(s[p])) ++p;
  return p;
}

// Hexadecimal mantissa after "0x", with its mandatory binary exponent.
std::optional<double> ParseHexFloat(std::string_view s) {
  // Without the exponent the text is refused, and so is an exponent with nothing before it. For
  // example, "1.8p3" is 1.5 times 8, which gives 12.
  const std::size_t p = s.find_first_of("pP");
  if (p == std::string_view::npos || p == 0) return std::nullopt;
  const std::string_view mantissa = s.substr(0, p);
  // The characters are checked first because from_chars accepts a minus sign of its own, so
  // "0x-1p3" would otherwise pass as a number.
  if (mantissa == "." || std::count(mantissa.begin(), mantissa.end(), '.') > 1 ||
      !std::all_of(mantissa.begin(), mantissa.end(),
                   [](char c) { return c == '.' || ascii::HexDigitValue(c) >= 0; })) {
    return std::nullopt;
  }
  // After an optional sign there must be at least one digit, and the digits must run to the end of
  // the text.
  std::size_t e = p + 1;
  if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
  if (e == s.size() || SkipDigits(s, e) != s.size()) return std::nullopt;
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::hex);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal text to a double by the usual rules of text conversion: an optional sign, digits
// with an optional point and exponent, hexadecimal with a binary exponent, "inf",
// "infinity" and "nan" in any letter case. Values beyond the double range fail; values too
// small become zero.
std::optional<double> ParseDecimal(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // The sign is remembered because a signed "nan" is refused, while a signed "inf" is accepted.
  const bool signed_text = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_text) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Infinity and NaN count as parsed values, not as failures. A caller that needs a finite number
  // has to test for it, as duerFan does.
  if (ascii::EqualFold(s, "inf") || ascii::EqualFold(s, "infinity")) return negative ? -kInf : kInf;
  if (ascii::EqualFold(s, "nan")) {
    if (signed_text) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  // The length test leaves a bare "0x" to the decimal path, where the "x" remains unread and the
  // text is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    auto v = ParseHexFloat(s.substr(2));
    if (v && negative) *v = -*v;
    return v;
  }

  // Rewritten into the JSON number grammar, whose reader keeps the range rules.
  const std::size_t int_end = SkipDigits(s, 0);
  // Both ends start at the end of the integer part, so the fraction is empty unless a point
  // follows.
  std::size_t frac_begin = int_end;
  std::size_t frac_end = int_end;
  if (frac_begin < s.size() && s[frac_begin] == '.') {
    ++frac_begin;
    frac_end = SkipDigits(s, frac_begin);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, while "." and an empty text
  // stop here.
  if (int_end == 0 && frac_end == frac_begin) return std::nullopt;  // no digit at all
  std::size_t p = frac_end;
  std::string_view exponent;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    const std::size_t e = p + 1;
    std::size_t digits = e;
    if (digits < s.size() && (s[digits] == '+' || s[digits] == '-')) ++digits;
    p = SkipDigits(s, digits);
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (p == digits) return std::nullopt;
    exponent = s.substr(e, p - e);
  }
  // Text left over after the number, a trailing space included, makes the whole text invalid.
  if (p != s.size()) return std::nullopt;

  // JSON allows no plus sign in front, no leading zeros and no bare point, so the parts are put
  // together again. "-007.50e+2" becomes "-7.50e+2", which is -750, "+.5" becomes "0.5" and "5."
  // becomes "5". At least one zero of the integer part is kept, so "000" becomes "0".
  std::string literal;
  if (negative) literal.push_back('-');
  std::string_view integer = s.substr(0, int_end);
  while (integer.size() > 1 && integer[0] == '0') integer.remove_prefix(1);
  literal.append(integer.empty() ? std::string_view("0") : integer);
  if (frac_end > frac_begin) {
    literal.push_back('.');
    literal.append(s.substr(frac_begin, frac_end - frac_begin));
  }
  if (!exponent.empty()) {
    literal.push_back('e');
    literal.append(exponent);
  }
  double v = 0;
  if (!jsonx::ParseDouble(literal, v)) return std::nullopt;
  return v;
}

// Text that is not a number counts as an invalid request, unlike an unknown mode word, which is
// reported as unsupported.
core::Result<double> NumberText(std::string_view text) {
  auto v = ParseDecimal(text);
  if (!v) return ErrInvalidControl;
  return *v;
}

// Maps a mode word to the number used in Change: 1 for cooling, 2 for heating, 3 for fan or dry.
// An empty text is unsupported like any unknown word, so a JSON value that is not a string also
// ends up there.
core::Result<double> ModeWord(std::string_view text) {
  const std::string word = Lower(text);
  if (word == "cold" || word == "cool") return 1.0;
  if (word == "heat" || word == "hot") return 2.0;
  if (word == "fan" || word == "dry") return 3.0;
  return ErrUnsupportedControl;
}

// Maps a fan word to 1, 2 or 3, with 4 for "auto". An unknown word gives nullopt rather than an
// error, so that callers can go on and try the text as a number.
std::optional<double> FanWord(std::string_view text) {
  const std::string word = Lower(text);
  if (word == "low") return 1.0;
  if (word == "middle") return 2.0;
  if (word == "high" || word == "max") return 3.0;
  if (word == "auto") return 4.0;
  return std::nullopt;
}

// The members of a JSON object; nullopt for any other value.
std::optional<Members> ObjectMembers(std::string_view raw) {
  Members members;
  if (jsonx::KindOf(raw) != Kind::kObject || jsonx::Unmarshal(raw, members)) return std::nullopt;
  return members;
}

// Returns a view into the map, so the map must outlive it. An absent member gives an empty view.
std::string_view Find(const Members& members, std::string_view name) {
  auto it = members.find(name);
  return it == members.end() ? std::string_view() : std::string_view(it->second.text);
}

// The appliance a DuerOS directive names, its id matched as record members are.
struct ApplianceRef {
  // Kept as raw JSON so that Duer can insist on a string: an id sent as a number reads as "" and
  // is refused.
  RawMessage ID;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("applianceId", &ApplianceRef::ID));
  }
};

}  // namespace

// Accepts a JSON number or a string holding one, so 26 and "26" both give 26. Booleans, null,
// arrays and objects are invalid.
core::Result<double> number(std::string_view raw) {
  switch (jsonx::KindOf(raw)) {
    case Kind::kNumber: {
      double v = 0;
      if (jsonx::Unmarshal(raw, v)) return ErrInvalidControl;
      return v;
    }
    case Kind::kString:
      return NumberText(Text(raw));
    default:
      return ErrInvalidControl;
  }
}

// Unwraps the object that DuerOS puts around a parameter and returns its "value" still as raw
// JSON, for the caller to read as a number or a word. A missing value is reported before the scale
// is looked at. An absent or empty scale is accepted; otherwise it must be exactly "CELSIUS",
// because no conversion is done.
core::Result<RawMessage> value(std::string_view raw) {
  auto members = ObjectMembers(raw);
  if (!members) return ErrInvalidControl;
  auto content = members->find("value");
  if (content == members->end()) return ErrInvalidControl;
  const std::string scale = protocol::TextMember(*members, "scale").value_or("");
  if (!scale.empty() && scale != "CELSIUS") return ErrUnsupportedControl;
  return std::move(content->second);
}

// Takes words only. A JSON number reads as an empty text and is therefore unsupported.
core::Result<double> mode(std::string_view raw) { return ModeWord(Text(raw)); }

// Tries the words first and then the number. A JSON number gives an empty word that matches
// nothing, so "high" gives 3 while 2 and "2" both give 2.
core::Result<double> fan(std::string_view raw) {
  if (auto v = FanWord(Text(raw))) return *v;
  return number(raw);
}

// Reads a fan speed in either of two shapes, an object with a "level" word or one with a "value".
// A level that is not empty wins, and the value is then not read at all.
core::Result<double> duerFan(std::string_view raw) {
  auto members = ObjectMembers(raw);
  if (!members) return ErrInvalidControl;
  if (const std::string level = Lower(protocol::TextMember(*members, "level").value_or(""));
      !level.empty()) {
    if (level == "auto") return 4.0;
    if (level == "high" || level == "max") return 3.0;
    if (level == "middle") return 2.0;
    // A level that matched none of the words above, "low" among them, gives the lowest speed
    // instead of an error.
    return 1.0;
  }
  auto content = value(raw);
  if (!content) return content.error();
  const std::string word = Text(content->text);
  // These words go through fan, so "auto" keeps its 4 and does not meet the clamp below.
  if (word == "auto" || word == "low" || word == "middle" || word == "high" || word == "max") {
    return fan(content->text);
  }
  auto n = number(content->text);
  // The finite test is needed because infinity equals its own truncation and would otherwise be
  // clamped to 3. A fraction such as 2.5 is invalid, not rounded.
  if (!n || !std::isfinite(*n) || std::trunc(*n) != *n) return ErrInvalidControl;
  // Whole numbers outside the range are pulled in: 0 gives 1 and 7 gives 3. A number can therefore
  // never select the 4 that stands for "auto".
  return std::clamp(*n, 1.0, 3.0);
}

namespace {

// Tells DuerParameter how to read the payload member. With kNone the directive carries its full
// meaning in its name.
enum class Param : std::uint8_t { kNone, kMode, kFan, kNumber };

// One row of the directive table below, from which Duer fills a Change.
struct Directive {
  std::string_view name;
  std::string_view property;
  double value;  // the fixed value, or the sign of a read step
  bool relative;
  // Copied to Change.PowerOn. It is true in the rows that set or step a mode, fan, temperature or
  // brightness, and false for on, off and pause.
  bool power_on;
  Param param;
  std::string_view member;  // the payload member read
  double unit;              // the step when a relative directive gives none
};

// A new directive needs a row here, and a new Param only if its payload is read in another way.
// Increment and decrement differ in the sign of value, and unit gives their step when the guest
// names none: 1 for fan and temperature, 10 for brightness. In an absolute row with a parameter,
// the value column is not used, since the number read replaces it.
constexpr std::array kDirectives = {
    Directive{"TurnOnRequest", "power", 1, false, false, Param::kNone, "", 0},
    Directive{"TurnOffRequest", "power", 0, false, false, Param::kNone, "", 0},
    Directive{"PauseRequest", "stop", 0, false, false, Param::kNone, "", 0},
    Directive{"SetModeRequest", "mode", 1, false, true, Param::kMode, "mode", 0},
    Directive{"SetFanSpeedRequest", "fan", 1, false, true, Param::kFan, "fanSpeed", 0},
    Directive{"IncrementFanSpeedRequest", "fan", 1, true, true, Param::kNumber, "deltaValue", 1},
    Directive{"DecrementFanSpeedRequest", "fan", -1, true, true, Param::kNumber, "deltaValue", 1},
    Directive{"SetTemperatureRequest", "temperature", 1, false, true, Param::kNumber,
              "targetTemperature", 0},
    Directive{"IncrementTemperatureRequest", "temperature", 1, true, true, Param::kNumber,
              "deltaValue", 1},
    Directive{"DecrementTemperatureRequest", "temperature", -1, true, true, Param::kNumber,
              "deltaValue", 1},
    Directive{"SetBrightnessPercentageRequest", "brightness", 1, false, true, Param::kNumber,
              "brightness", 0},
    Directive{"IncrementBrightnessPercentageRequest", "brightness", 1, true, true, Param::kNumber,
              "deltaPercentage", 10},
    Directive{"DecrementBrightnessPercentageRequest", "brightness", -1, true, true, Param::kNumber,
              "deltaPercentage", 10},
};

// The fan member goes to duerFan still wrapped, because its level sits beside "value" and would be
// lost after unwrapping. The other parameters are unwrapped by value first.
core::Result<double> DuerParameter(const Directive& d, std::string_view raw) {
  if (d.param == Param::kFan) return duerFan(raw);
  auto content = value(raw);
  if (!content) return content.error();
  if (d.param == Param::kNumber) return number(content->text);
  // The later DuerOS edition names the dry mode this way.
  if (Lower(Text(content->text)) == "dehumidification") return 3.0;
  return mode(content->text);
}

}  // namespace

// Translates one directive into exactly one change or an error. The appliance is checked before
// the directive name, so a request without a usable id is invalid even when its name is unknown
// too.
core::Result<std::vector<Change>> Duer(const protocol::Header& header,
                                       const protocol::RawMap& payload) {
  auto appliance = payload.find("appliance");
  if (appliance == payload.end() || jsonx::KindOf(appliance->second.text) != Kind::kObject) {
    return ErrInvalidControl;
  }
  ApplianceRef ref;
  if (jsonx::Unmarshal(appliance->second.text, ref)) return ErrInvalidControl;
  std::string id = Text(ref.ID.text);
  if (id.empty()) return ErrInvalidControl;

  // Names are compared exactly, letter case included, and a name without a row is unsupported.
  const auto d = std::find_if(kDirectives.begin(), kDirectives.end(),
                              [&](const Directive& x) { return x.name == header.Name; });
  if (d == kDirectives.end()) return ErrUnsupportedControl;

  Change change;
  change.Target.ID = std::move(id);
  change.Property = d->property;
  change.Value = d->value;
  change.Relative = d->relative;
  change.PowerOn = d->power_on;
  if (d->param != Param::kNone) {
    auto member = payload.find(d->member);
    double read = 0;
    // The default step applies only when the member is absent. A member that is present but cannot
    // be read fails the request and is not replaced by the default.
    if (member != payload.end()) {
      auto v = DuerParameter(*d, member->second.text);
      if (!v) return v.error();
      read = *v;
    } else if (d->relative) {
      // "A bit warmer": the guest named no step, so one unit of the device.
      read = d->unit;
    } else {
      return ErrInvalidControl;
    }
    // The direction comes from the directive name, so a negative step would turn an increase into
    // a decrease. Zero is let through.
    if (d->relative && read < 0) return ErrInvalidControl;
    // The row's sign is applied to the step: a decrease with a step of 2 gives -2, and a
    // brightness decrease without one gives -10. An absolute setting keeps the number as read.
    change.Value = d->relative ? d->value * read : read;
  }
  return std::vector<Change>{std::move(change)};
}

// Gives one change for each entry, in request order. A request without data gives an empty list,
// not an error, while one bad entry fails the whole request.
core::Result<std::vector<Change>> TCL(const protocol::TCLRequest& request) {
  std::vector<Change> changes;
  if (!request.Data) return changes;
  changes.reserve(request.Data->size());
  for (const protocol::TCLDevice& entry : *request.Data) {
    Change change;
    change.Target.ID = entry.ID;
    // The type is kept in full, so the target of an air conditioner entry still carries its
    // aspect, such as "air#temp".
    change.Target.Kind = entry.Type;
    change.Property = "power";
    // A scene can only be started, so its value is not looked at.
    if (entry.Type == "scene") {
      change.Value = 1;
    } else if (entry.Value == "on" || entry.Value == "off") {
      // This comes before the tests on type, so "off" sent to "air#temp" switches the power and is
      // not read as a temperature.
      change.Value = entry.Value == "on" ? 1 : 0;
    } else {
      // Starts as an error so that a type without a branch below, such as a light with the value
      // "50", is unsupported. With a branch, "air#mode" and "cool" give mode 1, and "air#temp" and
      // "26" give temperature 26.
      core::Result<double> v = ErrUnsupportedControl;
      if (entry.Type == "air#mode") {
        change.Property = "mode";
        v = ModeWord(entry.Value);
      } else if (entry.Type == "air#temp") {
        change.Property = "temperature";
        v = NumberText(entry.Value);
      } else if (entry.Type == "air#wind") {
        change.Property = "fan";
        auto word = FanWord(entry.Value);
        // A word wins over a number, so "auto" gives 4 and "2" gives 2.
        v = word ? core::Result<double>(*word) : NumberText(entry.Value);
      }
      if (!v) return v.error();
      change.Value = *v;
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

namespace {

// The names an entry may carry, compared exactly. "Mode" stands apart from the others: it selects
// a scene and takes a path of its own in AliDevice.
constexpr std::array<std::string_view, 8> kAliDeviceNames = {
    "Light",        "DimmingLight", "Curtain",    "LaceCurtain",
    "Aircondition", "Door",         "ExhaustFan", "Mode"};

// Every member an AliGenie device entry may carry. "customContent" appears in the platform's
// own control example; its content means nothing to a room.
constexpr std::array<std::string_view, 28> kAliMembers = {"name",
                                                          "number",
                                                          "deviceName",
                                                          "aliasList",
                                                          "switch",
                                                          "value",
                                                          "value_up",
                                                          "value_down",
                                                          "modeType",
                                                          "mode",
                                                          "modeName",
                                                          "fanSpeed",
                                                          "temperature",
                                                          "roomTemperature",
                                                          "fanSpeed_up",
                                                          "fanSpeed_down",
                                                          "temperature_up",
                                                          "temperature_down",
                                                          "action",
                                                          "channelName",
                                                          "channelNumber",
                                                          "channelNumber_up",
                                                          "channelNumber_down",
                                                          "volume",
                                                          "volume_up",
                                                          "volume_down",
                                                          "mute",
                                                          "customContent"};

// Members a scene selection must not carry.
constexpr std::array<std::string_view, 19> kAliNotForMode = {"switch",
                                                             "value",
                                                             "value_up",
                                                             "value_down",
                                                             "fanSpeed",
                                                             "temperature",
                                                             "fanSpeed_up",
                                                             "fanSpeed_down",
                                                             "temperature_up",
                                                             "temperature_down",
                                                             "action",
                                                             "channelName",
                                                             "channelNumber",
                                                             "channelNumber_up",
                                                             "channelNumber_down",
                                                             "volume",
                                                             "volume_up",
                                                             "volume_down",
                                                             "mute"};

// Media members, which no room device takes.
constexpr std::array<std::string_view, 8> kAliMedia = {
    "channelName", "channelNumber", "channelNumber_up", "channelNumber_down",
    "volume",      "volume_up",     "volume_down",      "mute"};

// Links a member of a device entry to a property. The factor carries the direction of a step, so
// the number in the request itself is not signed.
struct AliRow {
  std::string_view member;
  std::string_view property;
  bool relative;
  double factor;
};

// The rows are tried in this order, which is also the order of the changes when one entry carries
// several members. Only the "mode" row reads words; the others, "fanSpeed" included, need a
// number.
constexpr std::array kAliRows = {
    AliRow{"switch", "power", false, 1},
    AliRow{"value", "brightness", false, 1},
    AliRow{"value_up", "brightness", true, 1},
    AliRow{"value_down", "brightness", true, -1},
    AliRow{"temperature", "temperature", false, 1},
    AliRow{"temperature_up", "temperature", true, 1},
    AliRow{"temperature_down", "temperature", true, -1},
    AliRow{"fanSpeed", "fan", false, 1},
    AliRow{"fanSpeed_up", "fan", true, 1},
    AliRow{"fanSpeed_down", "fan", true, -1},
    AliRow{"mode", "mode", false, 1},
};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A member counts only when it holds something other than null.
std::string_view Present(const Members& entry, std::string_view name) {
  // An absent member and a null one both come back as an empty view, so callers need one test for
  // the two.
  std::string_view raw = Find(entry, name);
  return jsonx::KindOf(raw) == Kind::kNull ? std::string_view() : raw;
}

// Goes through Present, so a forbidden member set to null does not count as carried.
template <std::size_t N>
bool AnyPresent(const Members& entry, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return !Present(entry, name).empty(); });
}

// Checks one device entry and appends its changes to the shared list. An empty error means
// success. On failure, changes added earlier may remain in the list, which is why Ali returns the
// error and not the list.
core::Error AliDevice(const Members& entry, std::vector<Change>& changes) {
  const std::string name = protocol::TextMember(entry, "name").value_or("");
  if (!Contains(kAliDeviceNames, name)) return ErrUnsupportedControl;
  // The names are checked before the values, so an unknown member is refused even when it is null.
  for (const auto& [member, raw] : entry) {
    if (!Contains(kAliMembers, member)) return ErrUnsupportedControl;
  }
  Selector target;
  target.ID = protocol::TextMember(entry, "number").value_or("");
  target.Kind = name;

  // A scene may be chosen by its mode or its mode name, so an empty number is accepted here. A
  // mode type alone is not enough to find one.
  if (name == "Mode") {
    if (AnyPresent(entry, kAliNotForMode)) return ErrUnsupportedControl;
    target.Mode = protocol::TextMember(entry, "mode").value_or("");
    target.ModeType = protocol::TextMember(entry, "modeType").value_or("");
    target.ModeName = protocol::TextMember(entry, "modeName").value_or("");
    if (target.Mode.empty() && target.ModeName.empty()) return ErrInvalidControl;
    changes.push_back(Change{std::move(target), "power", 1, false, false});
    return {};
  }

  if (target.ID.empty()) return ErrInvalidControl;
  if (AnyPresent(entry, kAliMedia)) return ErrUnsupportedControl;
  // The list may already hold changes from earlier entries, so its size is noted to tell at the
  // end whether this entry added any.
  const std::size_t first = changes.size();
  if (std::string_view action = Present(entry, "action"); !action.empty()) {
    const bool curtain = name == "Curtain" || name == "LaceCurtain";
    // The one action accepted is "pause", and only for the two curtain kinds. It becomes the
    // "stop" property, whose value is 0.
    if (jsonx::KindOf(action) != Kind::kString || Text(action) != "pause" || !curtain) {
      return ErrUnsupportedControl;
    }
    // The target is copied, not moved, because the rows below may need it again for the same
    // entry.
    changes.push_back(Change{target, "stop", 0, false, false});
  }
  for (const AliRow& row : kAliRows) {
    const std::string_view raw = Present(entry, row.member);
    if (raw.empty()) continue;
    auto n = row.property == "mode" ? mode(raw) : number(raw);
    if (!n) return n.error();
    // As in Duer, a step must not be negative, because the member name already gives the
    // direction: "value_down" with 10 becomes -10. Absolute values are not limited here.
    if (row.relative && *n < 0) return ErrInvalidControl;
    changes.push_back(
        Change{target, std::string(row.property), *n * row.factor, row.relative, false});
  }
  // An entry may carry known members that ask for nothing, such as "roomTemperature" or
  // "deviceName". With only those it is unsupported, rather than accepted without effect.
  if (changes.size() == first) return ErrUnsupportedControl;
  return {};
}

}  // namespace

// Collects the changes in the order of the entries. The first entry that fails ends the request,
// and the changes gathered so far are dropped; a command without devices gives an empty list.
core::Result<std::vector<Change>> Ali(const protocol::AliRequest& request) {
  std::vector<Change> changes;
  for (const Members& entry : request.Command.Devices) {
    if (core::Error err = AliDevice(entry, changes)) return err;
  }
  return changes;
}

}  // namespace kavel::modules::voice::mqtt
