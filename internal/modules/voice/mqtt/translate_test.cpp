/*
 * Pins down how voice platform control requests become backend changes, using tables that pair
 * each input with the exact changes or the error it must give. The reader tests come first and fix
 * how single JSON values turn into numbers. The translator tests then run whole requests for the
 * three platforms, so a changed reader rule usually shows up in both places. Make builds an
 * expected change, Changes and the two error constants wrap it as a Want, and Expect compares that
 * with the real result. Requests are decoded by jsonx or filled in by small builders, and no
 * backend or device is involved.
 */
#include "internal/modules/voice/mqtt/translate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/jsonx/decode.h"
#include "internal/testsupport/matchers.h"

namespace kavel::modules::voice::mqtt {
namespace {

namespace jsonx = platform::jsonx;

// Decodes a payload literal the way a test needs it, as a RawMap. Unmarshal returns an error that
// is false on success, hence EXPECT_FALSE. A bad literal is reported with its text but doesn't
// stop the test, so a later mismatch in the same case may only be a consequence of it.
protocol::RawMap Map(std::string_view json) {
  protocol::RawMap map;
  EXPECT_FALSE(jsonx::Unmarshal(json, map)) << json;
  return map;
}

// The two flags sit side by side and are easy to swap: false, true means an absolute value with
// PowerOn set, and true, true a relative step with PowerOn set. Of the target only ID and Kind are
// filled; a test that needs Mode, ModeName or ModeType sets them on the result.
Change Make(std::string id, std::string property, double value, bool relative = false,
            bool power_on = false, std::string kind = "") {
  Change c;
  c.Target.ID = std::move(id);
  c.Target.Kind = std::move(kind);
  c.Property = std::move(property);
  c.Value = value;
  c.Relative = relative;
  c.PowerOn = power_on;
  return c;
}

// What a translation must give: these changes, or this error.
struct Want {
  // Compared one by one and in this order; ignored when err is set.
  std::vector<Change> changes;
  // A default error tests false, which is how Expect recognises a case that should succeed.
  core::Error err;
};
// Leaves err at its default, so even an empty list would mean success with no changes rather than
// a failure.
Want Changes(std::vector<Change> changes) { return {std::move(changes), {}}; }
const Want kInvalid{{}, ErrInvalidControl};
const Want kUnsupported{{}, ErrUnsupportedControl};

// Returns void because the fatal ASSERT macros need that. A failed ASSERT leaves only this
// function, so the calling loop goes on to its next case; the caller's SCOPED_TRACE tells which
// case failed.
void Expect(const core::Result<std::vector<Change>>& got, const Want& want) {
  if (want.err) {
    // The failure message asks got for its state first, since a translation that wrongly succeeded
    // has no error message to print.
    EXPECT_THAT(got.error(), testsupport::IsError(want.err))
        << "want " << want.err.Message() << ", got " << (got ? "changes" : got.error().Message());
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  // Must be fatal: the loop indexes got by the expected size and would read past the end of a
  // shorter list.
  ASSERT_EQ(got->size(), want.changes.size());
  for (std::size_t i = 0; i < want.changes.size(); ++i) {
    const Change& g = (*got)[i];
    const Change& w = want.changes[i];
    EXPECT_EQ(g.Target, w.Target) << i;
    EXPECT_EQ(g.Property, w.Property) << i;
    // Exact comparison, without tolerance. A NaN never equals itself, so a case expecting NaN
    // can't go through here.
    EXPECT_EQ(g.Value, w.Value) << i;
    // Equality treats -0.0 and 0.0 as the same, so the sign is checked apart. The case that needs
    // it is a brightness decrement of 0, which is negated and must come out as -0.0.
    EXPECT_EQ(std::signbit(g.Value), std::signbit(w.Value)) << i;
    EXPECT_EQ(g.Relative, w.Relative) << i;
    EXPECT_EQ(g.PowerOn, w.PowerOn) << i;
  }
}

// Bare numbers and quoted ones share a table because both forms must give the same double. The
// special values stand after the loop, as NaN can't be checked with EXPECT_EQ.
TEST(Readers, Number) {
  struct Case {
    std::string_view raw;
    std::optional<double> want;  // nullopt: invalid control
  };
  // The quoted text has to be a number from first to last character, so spaces, an underscore or a
  // dangling exponent refuse it. A hexadecimal number needs its binary exponent: "0x1p4" is 1
  // times 2 to the 4th, 16, while "0x10" is refused. Range errors are not symmetric: 1e-400 is too
  // small for a double and becomes 0, but 1e400 is too large and is an error. A sign is fine
  // before digits, as in "+26", but not before nan.
  const std::vector<Case> cases = {
      {"26", 26},         {"-2.5", -2.5},    {"\"26\"", 26},        {"\"+26\"", 26},
      {"\"026\"", 26},    {"\".5\"", 0.5},   {"\"5.\"", 5},         {"\"1e3\"", 1000},
      {"\"1E-2\"", 0.01}, {"\"0x1p4\"", 16}, {"\"1e-400\"", 0},     {"1e-400", 0},
      {"\"1e400\"", {}},  {"1e400", {}},     {"\"\"", {}},          {"\" 26\"", {}},
      {"\"26 \"", {}},    {"\"2_6\"", {}},   {"\"0x10\"", {}},      {"\"1e\"", {}},
      {"\".\"", {}},      {"\"--1\"", {}},   {"\"+nan\"", {}},      {"null", {}},
      {"true", {}},       {"[1]", {}},       {"{\"value\":1}", {}}, {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = number(c.raw);
    if (!c.want) {
      EXPECT_THAT(got.error(), testsupport::IsError(ErrInvalidControl));
    } else {
      // Fatal because the next line dereferences got. Here the macro sits in the test body itself,
      // so one failure ends the test and the remaining cases don't run.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    }
  }
  // Named special values convert; the backend client refuses to send them.
  EXPECT_TRUE(std::isnan(number("\"NaN\"").value()));
  // An infinity that is spelled out converts and keeps its sign, unlike the overflowing "1e400" in
  // the table, which is refused.
  EXPECT_EQ(number("\"-Infinity\"").value(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(number("\"inf\"").value(), std::numeric_limits<double>::infinity());
}

// The readers disagree on what an unknown word means. For mode it is unsupported, and so is a bare
// number such as 1. For fan a word outside its vocabulary is read as a number, so "turbo" fails as
// invalid while "7" passes as 7, with no range check. The word auto is 4 for a fan but unsupported
// as a mode.
TEST(Readers, WordsAndFanSpeeds) {
  struct Case {
    const char* reader;
    std::string_view raw;
    std::optional<double> want;
    // Read only when want is empty.
    core::Error err;
  };
  // In the duerFan rows a filled level wins over value: level auto with value 1 gives 4. Numbers
  // are held to 1..3, so 5 becomes 3 and -4 becomes 1, but they must be whole first, which is why
  // 2.5 and Infinity are errors instead of being clamped. The word auto gives 4, outside that
  // range. Words under level match in any case, while those under value are taken only as written:
  // "auto" passes and "AUTO" is invalid.
  const std::vector<Case> cases = {
      {"mode", "\"COOL\"", 1, {}},
      {"mode", "\"cold\"", 1, {}},
      {"mode", "\"Hot\"", 2, {}},
      {"mode", "\"DRY\"", 3, {}},
      {"mode", "\"fan\"", 3, {}},
      {"mode", "\"auto\"", {}, ErrUnsupportedControl},
      {"mode", "1", {}, ErrUnsupportedControl},
      {"fan", "\"LOW\"", 1, {}},
      {"fan", "\"middle\"", 2, {}},
      {"fan", "\"Max\"", 3, {}},
      {"fan", "\"auto\"", 4, {}},
      {"fan", "2", 2, {}},
      {"fan", "\"7\"", 7, {}},
      {"fan", "\"turbo\"", {}, ErrInvalidControl},
      {"duerFan", R"({"level":"LOW"})", 1, {}},
      {"duerFan", R"({"level":"quiet"})", 1, {}},
      {"duerFan", R"({"level":"MAX"})", 3, {}},
      {"duerFan", R"({"level":"Middle"})", 2, {}},
      {"duerFan", R"({"level":"auto","value":1})", 4, {}},
      {"duerFan", R"({"level":"","value":2})", 2, {}},
      {"duerFan", R"({"value":5})", 3, {}},
      {"duerFan", R"({"value":0})", 1, {}},
      {"duerFan", R"({"value":-4})", 1, {}},
      {"duerFan", R"({"value":"2"})", 2, {}},
      {"duerFan", R"({"value":2.5})", {}, ErrInvalidControl},
      {"duerFan", R"({"value":"auto"})", 4, {}},
      {"duerFan", R"({"value":"high"})", 3, {}},
      {"duerFan", R"({"value":"AUTO"})", {}, ErrInvalidControl},
      {"duerFan", R"({"value":"Infinity"})", {}, ErrInvalidControl},
      {"duerFan", R"({"value":2,"scale":"F"})", {}, ErrUnsupportedControl},
      {"duerFan", R"({"speed":2})", {}, ErrInvalidControl},
      {"duerFan", R"("LOW")", {}, ErrInvalidControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " " + std::string(c.raw));
    // A string_view makes the comparisons below compare characters; two const char pointers would
    // compare addresses.
    const std::string_view reader = c.reader;
    // Any name other than mode or fan ends up at duerFan, so a misspelt reader in the table would
    // quietly test the wrong function.
    auto got = reader == "mode" ? mode(c.raw) : reader == "fan" ? fan(c.raw) : duerFan(c.raw);
    if (!c.want) {
      EXPECT_THAT(got.error(), testsupport::IsError(c.err)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// The member comes back as its source text, not yet interpreted, so the caller chooses which
// reader to apply to it.
TEST(Readers, ValueAndScale) {
  EXPECT_EQ(value(R"({"value":26,"scale":"CELSIUS"})").value().text, "26");
  EXPECT_EQ(value(R"({"value":{"a":1}})").value().text, R"({"a":1})");
  // A null that is present succeeds here, whereas a missing member is an error. The refusal comes
  // later, from the reader of the content: number rejects null, which is how a brightness of null
  // ends as invalid in the Duer table.
  EXPECT_EQ(value(R"({"value":null})").value().text, "null");
  // These scales don't name a unit as text, so they must not make an otherwise good value fail.
  for (std::string_view ignored : {R"("")", "5", "null", R"(["F"])"}) {
    const std::string raw = R"({"value":1,"scale":)" + std::string(ignored) + "}";
    EXPECT_TRUE(value(raw)) << raw;
  }
  // The unit is matched by case, so even the lowercase spelling of the accepted one is
  // unsupported.
  EXPECT_THAT(value(R"({"value":1,"scale":"celsius"})").error(),
              testsupport::IsError(ErrUnsupportedControl));
  // The member name is matched by case too, unlike applianceId, which the Duer table also accepts
  // in capitals.
  EXPECT_THAT(value(R"({"Value":1})").error(), testsupport::IsError(ErrInvalidControl));
  EXPECT_THAT(value("26").error(), testsupport::IsError(ErrInvalidControl));
  EXPECT_THAT(value("").error(), testsupport::IsError(ErrInvalidControl));
}

// On, off and pause leave PowerOn false, while the set, increment and decrement directives carry
// it as true. A decrement is sent as the negated step, 2 becoming -2, and so a negative step is
// refused: -2 would otherwise turn into a rise of 2. An absolute temperature may be negative, as
// the -3 case shows. The scale rule of value holds for brightness as well, which makes PERCENT
// unsupported.
TEST(Translate, Duer) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    Want want;
  };
  const std::string a = R"("appliance":{"applianceId":"a1"})";
  const std::vector<Case> cases = {
      {"TurnOnRequest", R"({"appliance":{"applianceId":"l1","x":1}})",
       Changes({Make("l1", "power", 1)})},
      {"TurnOffRequest", R"({"appliance":{"APPLIANCEID":"l1"}})",
       Changes({Make("l1", "power", 0)})},
      {"PauseRequest", R"({"appliance":{"applianceId":"c1"}})", Changes({Make("c1", "stop", 0)})},
      {"TurnOnRequest", R"({"cuid":"x"})", kInvalid},
      {"TurnOnRequest", R"({"appliance":{"applianceId":""}})", kInvalid},
      {"TurnOnRequest", R"({"appliance":{"applianceId":7}})", kInvalid},
      {"TurnOnRequest", R"({"appliance":"l1"})", kInvalid},
      {"OpenRequest", R"({"cuid":"x"})", kInvalid},  // the appliance is looked at first
      {"OpenRequest", R"({"appliance":{"applianceId":"l1"}})", kUnsupported},
      {"turnOnRequest", R"({"appliance":{"applianceId":"l1"}})", kUnsupported},
      {"SetTemperatureRequest",
       R"({"appliance":{"applianceId":"a1"},"targetTemperature":{"value":26,"scale":"CELSIUS"}})",
       Changes({Make("a1", "temperature", 26, false, true)})},
      {"SetTemperatureRequest",
       R"({"appliance":{"applianceId":"a1"},"targetTemperature":{"value":"26"}})",
       Changes({Make("a1", "temperature", 26, false, true)})},
      {"SetTemperatureRequest",
       R"({"appliance":{"applianceId":"a1"},"targetTemperature":{"value":-3}})",
       Changes({Make("a1", "temperature", -3, false, true)})},
      {"SetTemperatureRequest",
       R"({"appliance":{"applianceId":"a1"},"targetTemperature":{"value":80,"scale":"FAHRENHEIT"}})",
       kUnsupported},
      {"SetTemperatureRequest", R"({"appliance":{"applianceId":"a1"}})", kInvalid},
      {"DecrementTemperatureRequest",
       R"({"appliance":{"applianceId":"a1"},"deltaValue":{"value":2}})",
       Changes({Make("a1", "temperature", -2, true, true)})},
      {"DecrementTemperatureRequest",
       R"({"appliance":{"applianceId":"a1"},"deltaValue":{"value":-2}})", kInvalid},
      {"IncrementTemperatureRequest",
       R"({"appliance":{"applianceId":"a1"},"deltaValue":{"value":"1.5"}})",
       Changes({Make("a1", "temperature", 1.5, true, true)})},
      {"IncrementTemperatureRequest",
       R"({"appliance":{"applianceId":"a1"},"deltaValue":{"value":"warm"}})", kInvalid},
      {"IncrementTemperatureRequest", R"({"appliance":{"applianceId":"a1"},"deltaValue":null})",
       kInvalid},
      {"SetBrightnessPercentageRequest",
       R"({"appliance":{"applianceId":"l1"},"brightness":{"value":null}})", kInvalid},
      {"SetBrightnessPercentageRequest", R"({"appliance":{"applianceId":"l1"}})", kInvalid},
      {"SetBrightnessPercentageRequest",
       R"({"appliance":{"applianceId":"l1"},"brightness":{"value":40,"scale":"PERCENT"}})",
       kUnsupported},
      {"SetBrightnessPercentageRequest",
       R"({"appliance":{"applianceId":"l1"},"brightness":{"value":40}})",
       Changes({Make("l1", "brightness", 40, false, true)})},
      {"IncrementBrightnessPercentageRequest",
       R"({"appliance":{"applianceId":"l1"},"deltaPercentage":{"value":20}})",
       Changes({Make("l1", "brightness", 20, true, true)})},
      {"DecrementBrightnessPercentageRequest",
       R"({"appliance":{"applianceId":"l1"},"deltaPercentage":{"value":0}})",
       Changes({Make("l1", "brightness", -0.0, true, true)})},
      {"SetModeRequest", R"({"appliance":{"applianceId":"a1"},"mode":{"value":"COOL"}})",
       Changes({Make("a1", "mode", 1, false, true)})},
      {"SetModeRequest", R"({"appliance":{"applianceId":"a1"},"mode":{"value":"dRy"}})",
       Changes({Make("a1", "mode", 3, false, true)})},
      {"SetModeRequest", R"({"appliance":{"applianceId":"a1"},"mode":{"value":"AUTO"}})",
       kUnsupported},
      {"SetModeRequest", R"({"appliance":{"applianceId":"a1"},"mode":{"value":"SLEEP"}})",
       kUnsupported},
      {"SetModeRequest", R"({"appliance":{"applianceId":"a1"},"mode":"COOL"})", kInvalid},
      {"SetFanSpeedRequest", R"({"appliance":{"applianceId":"a1"},"fanSpeed":{"level":"LOW"}})",
       Changes({Make("a1", "fan", 1, false, true)})},
      {"SetFanSpeedRequest", R"({"appliance":{"applianceId":"a1"},"fanSpeed":{"value":5}})",
       Changes({Make("a1", "fan", 3, false, true)})},
      {"SetFanSpeedRequest", R"({"appliance":{"applianceId":"a1"}})", kInvalid},
      {"IncrementFanSpeedRequest", R"({"appliance":{"applianceId":"a1"},"deltaValue":{"value":1}})",
       Changes({Make("a1", "fan", 1, true, true)})},
      {"DecrementFanSpeedRequest", R"({"appliance":{"applianceId":"a1"},"deltaValue":{"value":2}})",
       Changes({Make("a1", "fan", -2, true, true)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.payload));
    protocol::Header header;
    // Only the name is set; the translation has to work from it and the payload, without the other
    // header fields.
    header.Name = std::string(c.name);
    Expect(Duer(header, Map(c.payload)), c.want);
  }
}

// Relative directives without a step: one unit of the device, as "a bit warmer" means.
TEST(Translate, DuerRelativeWithoutStepIsOneUnit) {
  struct Case {
    std::string_view name;
    Change want;
  };
  // Brightness is the exception with a step of 10, as it is counted in percent. The default is for
  // a missing member only: the Duer table holds a case where deltaValue is present but null, and
  // that is invalid.
  const std::vector<Case> cases = {
      {"IncrementTemperatureRequest", Make("a1", "temperature", 1, true, true)},
      {"DecrementTemperatureRequest", Make("a1", "temperature", -1, true, true)},
      {"IncrementFanSpeedRequest", Make("a1", "fan", 1, true, true)},
      {"DecrementFanSpeedRequest", Make("a1", "fan", -1, true, true)},
      {"IncrementBrightnessPercentageRequest", Make("a1", "brightness", 10, true, true)},
      {"DecrementBrightnessPercentageRequest", Make("a1", "brightness", -10, true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Header header;
    header.Name = std::string(c.name);
    // The same payload serves each directive. The translator can't tell what kind of device a1 is,
    // so it yields a brightness change as readily as a temperature one.
    Expect(Duer(header, Map(R"({"appliance":{"applianceId":"a1"}})")), Changes({c.want}));
  }
}

TEST(Translate, DuerDehumidificationIsTheDryMode) {
  protocol::Header header;
  header.Name = "SetModeRequest";
  // Two spellings, to show that this word is matched in any case like the other mode words.
  for (std::string_view word : {"DEHUMIDIFICATION", "Dehumidification"}) {
    const std::string payload =
        R"({"appliance":{"applianceId":"a1"},"mode":{"value":")" + std::string(word) + R"("}})";
    Expect(Duer(header, Map(payload)), Changes({Make("a1", "mode", 3, false, true)}));
  }
}

// Hotel and room are filled in to make a complete request, but no expected change carries them.
protocol::TCLRequest TCLBody(std::vector<protocol::TCLDevice> devices) {
  protocol::TCLRequest r;
  r.Info.Hotel = "h1";
  r.Info.Room = "101";
  r.Data = std::move(devices);
  return r;
}

// Three strings in a row: swapping type and value compiles and only shows as an unexpected error.
protocol::TCLDevice Entry(std::string id, std::string type, std::string value) {
  protocol::TCLDevice d;
  d.ID = std::move(id);
  d.Type = std::move(type);
  d.Value = std::move(value);
  return d;
}

// The entry's type decides how its value is read and is also copied into the target's Kind.
// PowerOn stays false throughout, in contrast to the Duer settings.
TEST(Translate, TCL) {
  struct Case {
    protocol::TCLDevice entry;
    Want want;
  };
  // A scene is switched on whatever its value says, even "off". For air#temp the word off is
  // looked at before the number, giving power 0 rather than an invalid temperature. Types and the
  // words on and off are matched by case, so "ON" and "Air#Wind" are unsupported, while mode words
  // are not, so "Heat" gives 2.
  const std::vector<Case> cases = {
      {Entry("s1", "scene", ""), Changes({Make("s1", "power", 1, false, false, "scene")})},
      {Entry("s1", "scene", "off"), Changes({Make("s1", "power", 1, false, false, "scene")})},
      {Entry("l1", "light", "on"), Changes({Make("l1", "power", 1, false, false, "light")})},
      {Entry("l1", "light", "ON"), kUnsupported},
      {Entry("l1", "light", "50"), kUnsupported},
      {Entry("a1", "air#switch", "off"),
       Changes({Make("a1", "power", 0, false, false, "air#switch")})},
      {Entry("a1", "air#temp", "off"), Changes({Make("a1", "power", 0, false, false, "air#temp")})},
      {Entry("a1", "air#temp", "26"),
       Changes({Make("a1", "temperature", 26, false, false, "air#temp")})},
      {Entry("a1", "air#temp", "warm"), kInvalid},
      {Entry("a1", "air#mode", "Heat"), Changes({Make("a1", "mode", 2, false, false, "air#mode")})},
      {Entry("a1", "air#mode", "auto"), kUnsupported},
      {Entry("a1", "air#wind", "middle"),
       Changes({Make("a1", "fan", 2, false, false, "air#wind")})},
      {Entry("a1", "air#wind", "3"), Changes({Make("a1", "fan", 3, false, false, "air#wind")})},
      {Entry("a1", "air#wind", "fast"), kInvalid},
      {Entry("a1", "Air#Wind", "low"), kUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.Type + " " + c.entry.Value);
    Expect(TCL(TCLBody({c.entry})), c.want);
  }
  // The first failing entry decides, and nothing of the others is kept.
  Expect(TCL(TCLBody({Entry("l1", "light", "on"), Entry("a1", "air#temp", "x"),
                      Entry("c1", "curtain", "bad")})),
         kInvalid);
  // When all entries pass, the changes keep the order of the entries.
  Expect(TCL(TCLBody({Entry("l1", "light", "on"), Entry("c1", "curtain", "off")})),
         Changes({Make("l1", "power", 1, false, false, "light"),
                  Make("c1", "power", 0, false, false, "curtain")}));
}

// Devices are decoded from JSON rather than built by hand, because the cases depend on which
// members are present, null, or of an unexpected type.
protocol::AliRequest AliBody(std::string_view devices) {
  protocol::AliRequest r;
  r.Command.Type = "CONTROL";
  EXPECT_FALSE(jsonx::Unmarshal(devices, r.Command.Devices)) << devices;
  return r;
}

// Takes kind before property, unlike Make, where kind is last, and fixes PowerOn to false since no
// Ali case expects it.
Change AliChange(std::string id, std::string kind, std::string property, double value,
                 bool relative = false) {
  return Make(std::move(id), std::move(property), value, relative, false, std::move(kind));
}

TEST(Translate, Ali) {
  // A scene can be addressed by its mode alone, so the target's ID stays empty. Make has no
  // parameter for the scene members, so they are assigned afterwards.
  Change scene = Make("", "power", 1, false, false, "Mode");
  scene.Target.Mode = "sleep";
  // Here the scene has a number and a mode name. The type is carried along but doesn't identify a
  // scene by itself: the entry holding only modeType is invalid.
  Change named_scene = Make("9", "power", 1, false, false, "Mode");
  named_scene.Target.ModeName = "睡眠";
  named_scene.Target.ModeType = "t";

  struct Case {
    std::string_view devices;
    Want want;
  };
  // One entry can give several changes, and their order is fixed by the translator, not by the
  // JSON: value stands before switch in one case, yet power comes before brightness. Likewise stop
  // precedes power, and up precedes down for the same property. A switch takes 1 or "1" but not
  // "on". A null action or switch counts as absent, but an unknown member such as volume is
  // refused even when null. fanSpeed takes numbers only, so "auto", which the fan reader would
  // accept, is invalid here.
  const std::vector<Case> cases = {
      {R"([{"name":"Light","number":"3","switch":"1"}])",
       Changes({AliChange("3", "Light", "power", 1)})},
      {R"([{"name":"Light","number":"3","switch":"on"}])", kInvalid},
      {R"([{"name":"Light","number":"3","value":80,"switch":1}])",
       Changes({AliChange("3", "Light", "power", 1), AliChange("3", "Light", "brightness", 80)})},
      {R"([{"name":"Curtain","number":"5","action":"pause"}])",
       Changes({AliChange("5", "Curtain", "stop", 0)})},
      {R"([{"name":"LaceCurtain","number":"5","action":"pause","switch":0}])",
       Changes(
           {AliChange("5", "LaceCurtain", "stop", 0), AliChange("5", "LaceCurtain", "power", 0)})},
      {R"([{"name":"Light","number":"5","action":"pause"}])", kUnsupported},
      {R"([{"name":"Curtain","number":"5","action":"open"}])", kUnsupported},
      {R"([{"name":"Curtain","number":"5","action":null,"switch":1}])",
       Changes({AliChange("5", "Curtain", "power", 1)})},
      {R"([{"name":"Light","number":"3"}])", kUnsupported},
      {R"([{"name":"Light","number":"3","volume":null}])", kUnsupported},
      {R"([{"name":"Light","number":"3","volume":5,"switch":1}])", kUnsupported},
      {R"([{"name":"Light","number":"3","brightness":5}])", kUnsupported},
      {R"([{"name":"Light","number":"","switch":1}])", kInvalid},
      {R"([{"name":"Light","number":3,"switch":1}])", kInvalid},
      {R"([{"name":"light","number":"3","switch":1}])", kUnsupported},
      {R"([{"name":"TV","number":"3","switch":1}])", kUnsupported},
      {R"([{"name":"Mode","mode":"sleep"}])", Changes({scene})},
      {R"([{"name":"Mode","number":"9","modeName":"睡眠","modeType":"t","deviceName":"x"}])",
       Changes({named_scene})},
      {R"([{"name":"Mode","modeType":"x"}])", kInvalid},
      {R"([{"name":"Mode","mode":"sleep","switch":1}])", kUnsupported},
      {R"([{"name":"Mode","mode":"sleep","switch":null}])", Changes({scene})},
      {R"([{"name":"Aircondition","number":"7","temperature_down":1}])",
       Changes({AliChange("7", "Aircondition", "temperature", -1, true)})},
      {R"([{"name":"Aircondition","number":"7","temperature_up":-1}])", kInvalid},
      {R"([{"name":"Aircondition","number":"7","temperature":"26","fanSpeed":"2","mode":"cool","roomTemperature":24}])",
       Changes({AliChange("7", "Aircondition", "temperature", 26),
                AliChange("7", "Aircondition", "fan", 2),
                AliChange("7", "Aircondition", "mode", 1)})},
      {R"([{"name":"Aircondition","number":"7","fanSpeed_up":1,"fanSpeed_down":2,"value_up":3,"value_down":4}])",
       Changes({AliChange("7", "Aircondition", "brightness", 3, true),
                AliChange("7", "Aircondition", "brightness", -4, true),
                AliChange("7", "Aircondition", "fan", 1, true),
                AliChange("7", "Aircondition", "fan", -2, true)})},
      {R"([{"name":"Aircondition","number":"7","mode":"sleep"}])", kUnsupported},
      {R"([{"name":"Aircondition","number":"7","fanSpeed":"auto"}])", kInvalid},
      // Every entry must pass, or nothing is sent for any of them.
      {R"([{"name":"Light","number":"3","switch":1},{"name":"TV","number":"4","switch":1}])",
       kUnsupported},
      {R"([{"name":"Light","number":"3","switch":"x"},{"name":"TV","number":"4","switch":1}])",
       kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    // The last two cases also fix which error wins when two entries are bad: the one from the
    // earlier entry, so a bad switch value hides the unsupported TV after it.
    Expect(Ali(AliBody(c.devices)), c.want);
  }
}

// Starts from a light entry that works and adds one member at a time, so a change in the outcome
// can only come from that member's name or value.
TEST(Translate, AliAcceptsEveryPlatformMemberAndNoOther) {
  // These names are tolerated but not used for a light. Giving each an object with an array inside
  // shows that their content isn't checked, even where text would be expected.
  for (std::string_view member :
       {"deviceName", "aliasList", "roomTemperature", "modeType", "modeName", "customContent"}) {
    SCOPED_TRACE(member);
    const std::string entry = R"([{"name":"Light","number":"3","switch":1,")" +
                              std::string(member) + R"(":{"any":["thing"]}}])";
    Expect(Ali(AliBody(entry)), Changes({AliChange("3", "Light", "power", 1)}));
  }
  // Names are matched by case, so "Switch" and "customcontent" are as unknown as "color". The null
  // value shows that the name alone is enough for refusal.
  for (std::string_view member : {"Switch", "color", "customcontent", ""}) {
    SCOPED_TRACE(member);
    const std::string entry =
        R"([{"name":"Light","number":"3","switch":1,")" + std::string(member) + R"(":null}])";
    // The valid switch in the same entry doesn't save it; no power change may come out next to the
    // error.
    Expect(Ali(AliBody(entry)), kUnsupported);
  }
}

}  // namespace
}  // namespace kavel::modules::voice::mqtt
