/*
 * Pins the verdicts of the parsers, the records they return, the signature check and the one-pass
 * inbound parse. The larger tests are tables: a row names a body, or an edit to a good one, with
 * the outcome it must give, and the loop runs it under SCOPED_TRACE so that a failure names its
 * row. Small builders join JSON by plain concatenation, which lets a row carry unknown, duplicate
 * or malformed members. Tests share only constants and builders, so they can run in any order.
 */
#include "internal/modules/voice/protocol/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/core/error.h"
#include "internal/modules/voice/protocol/inbound.h"
#include "internal/modules/voice/voice.h"
#include "internal/platform/jsonx/encode.h"
#include "internal/testsupport/matchers.h"

namespace kavel::modules::voice::protocol {
namespace {

namespace jsonx = platform::jsonx;

// What a parse came to: accepted, or which of the two voice errors.
enum class Want { kOK, kInvalid, kUnsupported };

// Turns the expected outcome into one assertion. The two errors are told apart by sentinel, so a
// body refused for the wrong reason still fails its row.
template <class T>
void ExpectOutcome(const core::Result<T>& got, Want want) {
  switch (want) {
    case Want::kOK:
      // The streamed text is evaluated only when the assertion fails, which is exactly when there
      // is an error to read.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      break;
    case Want::kInvalid:
      EXPECT_THAT(got.error(), testsupport::IsError(ErrInvalidRequest)) << got.error().Message();
      break;
    case Want::kUnsupported:
      EXPECT_THAT(got.error(), testsupport::IsError(ErrUnsupportedOperation))
          << got.error().Message();
      break;
  }
}

// A table row: `name` feeds the failure trace, `body` is the complete request text.
struct Case {
  std::string name;
  std::string body;
  Want want;
};

// `header` is a member list without braces, whereas `payload` is a whole JSON value, so a row can
// pass "null" or "[]". `extra` lands after the payload at the top level and must bring its own
// leading comma.
std::string Duer(std::string_view header, std::string_view payload, std::string_view extra = "") {
  return "{\"header\":{" + std::string(header) + "},\"payload\":" + std::string(payload) +
         std::string(extra) + "}";
}

// Kept without braces so that a row can append a further header member to it.
constexpr std::string_view kHeader =
    R"("messageId":"m-1","namespace":"DuerOS.ConnectedHome.Discovery",)"
    R"("name":"DiscoverAppliancesRequest","payloadVersion":"1")";

// The arguments are pasted in unescaped, so they must not hold quotes or backslashes that JSON
// would read differently.
std::string HeaderWith(std::string_view ns, std::string_view message_id = "m-1",
                       bool with_version = true) {
  std::string h = "\"messageId\":\"" + std::string(message_id) + "\",\"namespace\":\"" +
                  std::string(ns) + "\",\"name\":\"TurnOnRequest\"";
  // The comma is added together with the member, so leaving the version out still gives valid JSON
  // and the row tests the missing member, not a syntax error.
  if (with_version) h += ",\"payloadVersion\":\"1\"";
  return h;
}

// Rows with two faults fix the order of the checks in CheckDuer. A foreign namespace without
// payloadVersion is invalid, because required members are tested first; a foreign namespace with a
// blank cuid is unsupported, because the namespace is tested before the cuid. Member names match
// in any letter case in the header and at the top level, but "Cuid" in the free-form payload is
// not "cuid".
TEST(ParseDuer, Table) {
  // These lengths lie on either side of kMaxMessageIDBytes: the check refuses sizes above 127, so
  // 127 passes and 128 does not. Being written as numbers, they also catch a change to the
  // constant.
  const std::string id127(127, 'm');
  const std::string id128(128, 'm');
  const Case cases[] = {
      {"discovery", Duer(kHeader, R"({"cuid":"c-1","accessToken":"t"})"), Want::kOK},
      {"all four namespaces: X2BOS control",
       Duer(HeaderWith("X2BOS.ConnectedHome.Control"), R"({"cuid":"c"})"), Want::kOK},
      {"X2BOS discovery", Duer(HeaderWith("X2BOS.ConnectedHome.Discovery"), R"({"cuid":"c"})"),
       Want::kOK},
      {"DuerOS control", Duer(HeaderWith("DuerOS.ConnectedHome.Control"), R"({"cuid":"c"})"),
       Want::kOK},
      {"member names matched case-insensitively",
       R"({"Header":{"MessageId":"m","NAMESPACE":"DuerOS.ConnectedHome.Control","name":"n","payloadversion":"1"},"PAYLOAD":{"cuid":"c"}})",
       Want::kOK},
      {"other payload members ignored",
       Duer(kHeader, R"({"cuid":"c","appliance":{"applianceId":"1"},"x":[1,null]})"), Want::kOK},
      {"extra top-level member", Duer(kHeader, R"({"cuid":"c"})", R"(,"extra":1)"), Want::kInvalid},
      {"extra header member", Duer(std::string(kHeader) + R"(,"x":"y")", R"({"cuid":"c"})"),
       Want::kInvalid},
      {"header and Header both", R"({"header":{},"Header":{},"payload":{"cuid":"c"}})",
       Want::kInvalid},
      {"messageId of 127 bytes",
       Duer(HeaderWith("DuerOS.ConnectedHome.Control", id127), R"({"cuid":"c"})"), Want::kOK},
      {"messageId of 128 bytes",
       Duer(HeaderWith("DuerOS.ConnectedHome.Control", id128), R"({"cuid":"c"})"), Want::kInvalid},
      {"empty messageId", Duer(HeaderWith("DuerOS.ConnectedHome.Control", ""), R"({"cuid":"c"})"),
       Want::kInvalid},
      {"other namespace", Duer(HeaderWith("DuerOS.ConnectedHome.Query"), R"({"cuid":"c"})"),
       Want::kUnsupported},
      {"namespace in other case",
       Duer(HeaderWith("duerOS.ConnectedHome.Control"), R"({"cuid":"c"})"), Want::kUnsupported},
      {"other namespace and no payloadVersion: required members first",
       Duer(HeaderWith("DuerOS.ConnectedHome.Query", "m-1", false), R"({"cuid":"c"})"),
       Want::kInvalid},
      {"other namespace and blank cuid: namespace first",
       Duer(HeaderWith("Other"), R"({"cuid":"  "})"), Want::kUnsupported},
      {"number for a header text",
       R"({"header":{"messageId":1,"namespace":"DuerOS.ConnectedHome.Control","name":"n","payloadVersion":"1"},"payload":{"cuid":"c"}})",
       Want::kInvalid},
      {"payload null", Duer(kHeader, "null"), Want::kInvalid},
      {"payload missing", "{\"header\":{" + std::string(kHeader) + "}}", Want::kInvalid},
      {"payload an array", Duer(kHeader, "[]"), Want::kInvalid},
      {"cuid missing", Duer(kHeader, R"({"accessToken":"t"})"), Want::kInvalid},
      {"cuid blank", Duer(kHeader, R"({"cuid":"   "})"), Want::kInvalid},
      {"cuid of Unicode white space", Duer(kHeader, R"({"cuid":"\u3000\u00a0"})"), Want::kInvalid},
      {"cuid a number", Duer(kHeader, R"({"cuid":123})"), Want::kInvalid},
      {"cuid null", Duer(kHeader, R"({"cuid":null})"), Want::kInvalid},
      {"cuid with spaces around", Duer(kHeader, R"({"cuid":" c "})"), Want::kOK},
      {"cuid given as Cuid is another member", Duer(kHeader, R"({"Cuid":"c"})"), Want::kInvalid},
      {"payload members differing in case", Duer(kHeader, R"({"cuid":"c","CUID":"d"})"),
       Want::kInvalid},
      {"not an object", "[]", Want::kInvalid},
      {"empty body", "", Want::kInvalid},
      {"invalid UTF-8", Duer(kHeader, "{\"cuid\":\"\xff\"}"), Want::kInvalid},
      {"trailing text", Duer(kHeader, R"({"cuid":"c"})") + "x", Want::kInvalid},
  };
  // The helper uses EXPECT macros, so one failing row does not stop the rows after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(ParseDuer(c.body), c.want);
  }
}

// CheckDuer trims only a view of the cuid to see whether it is blank. This guards against the
// trimmed text ever replacing what was received.
TEST(ParseDuer, KeepsTheRequestAsReceived) {
  auto got = ParseDuer(Duer(kHeader, R"({"cuid":" c-1 ","appliance":{"applianceId":"a"}})"));
  // Must be an ASSERT: the lines below read through `got`, which holds no record on failure.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Header,
            (Header{"m-1", "DuerOS.ConnectedHome.Discovery", "DiscoverAppliancesRequest", "1"}));
  ASSERT_TRUE(got->Payload.has_value());
  // Payload values are undecoded JSON text, so the quotes belong to the expected value along with
  // the inner spaces.
  EXPECT_EQ(got->Payload->at("cuid").text, R"(" c-1 ")");
  EXPECT_EQ(got->Payload->at("appliance").text, R"({"applianceId":"a"})");
  // An echoed header keeps the wire order, not the alphabetical one.
  EXPECT_EQ(jsonx::Marshal(got->Header),
            R"({"messageId":"m-1","namespace":"DuerOS.ConnectedHome.Discovery",)"
            R"("name":"DiscoverAppliancesRequest","payloadVersion":"1"})");
}

// Both arguments are member lists without braces. An empty `command` gives "command":{}, which
// decodes to an empty type and so reaches the unsupported answer.
std::string Ali(std::string_view base, std::string_view command) {
  return "{\"baseInfo\":{" + std::string(base) + "},\"command\":{" + std::string(command) + "}}";
}

// The token is no real digest, and need not be: ParseAli requires only hotel, room and request id
// to be non-empty and leaves the signature to VerifyAliBase.
constexpr std::string_view kBase =
    R"("appName":"app","authType":"MD5","hotelId":"h1","requestId":"r1",)"
    R"("requestTime":1700000000000,"roomNo":"101","token":"00")";

// Missing base fields are reported before the command type is considered, so a lost request id
// with type "OTHER" is invalid, not unsupported. QUERYALL returns before the devices are examined,
// hence `[{}]` passes there while CONTROL refuses an entry without a name. The request time must
// fit a signed 64-bit integer: 9223372036854775808 is 2^63, one more than the largest value.
TEST(ParseAli, Table) {
  const Case cases[] = {
      {"query all", Ali(kBase, R"("commandType":"QUERYALL")"), Want::kOK},
      {"query all in lower case", Ali(kBase, R"("commandType":"queryall")"), Want::kOK},
      {"control in mixed case",
       Ali(kBase, R"("commandType":"Control","devices":[{"name":"light","switch":"on"}])"),
       Want::kOK},
      {"query all ignores devices", Ali(kBase, R"("commandType":"QUERYALL","devices":[{}])"),
       Want::kOK},
      {"only hotel, room and request id required",
       Ali(R"("hotelId":"h","roomNo":"1","requestId":"r")", R"("commandType":"QUERYALL")"),
       Want::kOK},
      {"other command type", Ali(kBase, R"("commandType":"QUERY")"), Want::kUnsupported},
      {"no command type", Ali(kBase, ""), Want::kUnsupported},
      {"missing request id before command type",
       Ali(R"("hotelId":"h","roomNo":"1")", R"("commandType":"OTHER")"), Want::kInvalid},
      {"empty hotel id",
       Ali(R"("hotelId":"","roomNo":"1","requestId":"r")", R"("commandType":"QUERYALL")"),
       Want::kInvalid},
      {"empty room",
       Ali(R"("hotelId":"h","roomNo":"","requestId":"r")", R"("commandType":"QUERYALL")"),
       Want::kInvalid},
      {"control without devices", Ali(kBase, R"("commandType":"CONTROL","devices":[])"),
       Want::kInvalid},
      {"control with devices null", Ali(kBase, R"("commandType":"CONTROL","devices":null)"),
       Want::kInvalid},
      {"device name empty",
       Ali(kBase, R"("commandType":"CONTROL","devices":[{"name":"a"},{"name":""}])"),
       Want::kInvalid},
      {"device name null", Ali(kBase, R"("commandType":"CONTROL","devices":[{"name":null}])"),
       Want::kInvalid},
      {"device name a number", Ali(kBase, R"("commandType":"CONTROL","devices":[{"name":1}])"),
       Want::kInvalid},
      {"device without name", Ali(kBase, R"("commandType":"CONTROL","devices":[{"n":"a"}])"),
       Want::kInvalid},
      {"device entry null", Ali(kBase, R"("commandType":"CONTROL","devices":[null])"),
       Want::kInvalid},
      {"request time as text",
       Ali(R"("hotelId":"h","roomNo":"1","requestId":"r","requestTime":"1")",
           R"("commandType":"QUERYALL")"),
       Want::kInvalid},
      {"request time with a fraction",
       Ali(R"("hotelId":"h","roomNo":"1","requestId":"r","requestTime":1.5)",
           R"("commandType":"QUERYALL")"),
       Want::kInvalid},
      {"request time beyond 64 bits",
       Ali(R"("hotelId":"h","roomNo":"1","requestId":"r","requestTime":9223372036854775808)",
           R"("commandType":"QUERYALL")"),
       Want::kInvalid},
      {"unknown member in baseInfo",
       Ali(std::string(kBase) + R"(,"sign":"x")", R"("commandType":"QUERYALL")"), Want::kInvalid},
      {"unknown member in command", Ali(kBase, R"("commandType":"QUERYALL","extra":1)"),
       Want::kInvalid},
  };
  // Rows go through ParseAli as a whole, so a refusal by the decoder and one by CheckAli look the
  // same here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(ParseAli(c.body), c.want);
  }
}

// CheckAli compares an upper-cased copy of the type, so accepting "control" must not rewrite the
// record.
TEST(ParseAli, KeepsTheRequestAsReceived) {
  auto got = ParseAli(Ali(kBase, R"("commandType":"control","devices":[{"name":"Light"}])"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Base, (AliBase{"app", "MD5", "h1", "r1", 1700000000000, "101", "00"}));
  EXPECT_EQ(got->Command.Type, "control") << "the command type is kept as sent";
  // Stops the test before the index below could reach into an empty vector.
  ASSERT_EQ(got->Command.Devices.size(), 1u);
  EXPECT_EQ(got->Command.Devices[0].at("name").text, R"("Light")");
}

// With `data` empty the member is left out altogether, which differs from passing "[]": the first
// decodes to an absent list, the second to a present list without entries.
std::string TCL(std::string_view info, std::string_view data = "") {
  std::string s = R"({"code":"","msg":"","info":{)" + std::string(info) + "}";
  if (!data.empty()) s += ",\"data\":" + std::string(data);
  return s + "}";
}

constexpr std::string_view kInfo = R"("hotel":"h","room":"101","mac":"aa:bb")";

// The info fields are checked before the action, so an unserved action with an empty room is
// invalid rather than unsupported. Device contents matter only to the set actions: a blank
// deviceID passes on a query. Strict decoding still applies to both, so an unknown member or a
// number in place of text is refused whatever the action.
TEST(ParseTCL, Table) {
  // Carries the action as well, because it comes from the route and not from the body, and
  // CheckTCL chooses its rules by it.
  struct TCLCase {
    std::string name;
    std::string action;
    std::string body;
    Want want;
  };
  const TCLCase cases[] = {
      {"query", "GetDevicesForTCL", TCL(kInfo), Want::kOK},
      {"status query with empty data", "GetDevicesStatusForTV", TCL(kInfo, "[]"), Want::kOK},
      {"query ignores device contents", "GetDevicesForTV", TCL(kInfo, R"([{"deviceID":""}])"),
       Want::kOK},
      {"status query for TCL", "GetDevicesStatusForTCL", TCL(kInfo), Want::kOK},
      {"set", "SetDevicesForTCL",
       TCL(kInfo, R"([{"deviceID":"1","deviceType":"light","deviceName":"L","value":"on"}])"),
       Want::kOK},
      {"scene without value", "SetDevicesForTV",
       TCL(kInfo, R"([{"deviceID":"1","deviceType":"scene","value":""}])"), Want::kOK},
      {"light without value", "SetDevicesForTCL",
       TCL(kInfo, R"([{"deviceID":"1","deviceType":"light","value":""}])"), Want::kInvalid},
      {"Scene is not scene", "SetDevicesForTCL",
       TCL(kInfo, R"([{"deviceID":"1","deviceType":"Scene","value":""}])"), Want::kInvalid},
      {"device without id", "SetDevicesForTCL",
       TCL(kInfo, R"([{"deviceType":"light","value":"on"}])"), Want::kInvalid},
      {"device without type", "SetDevicesForTCL", TCL(kInfo, R"([{"deviceID":"1","value":"on"}])"),
       Want::kInvalid},
      {"set with empty data", "SetDevicesForTCL", TCL(kInfo, "[]"), Want::kInvalid},
      {"set without data", "SetDevicesForTCL", TCL(kInfo), Want::kInvalid},
      {"value as a number", "SetDevicesForTCL",
       TCL(kInfo, R"([{"deviceID":"1","deviceType":"air#temp","value":26}])"), Want::kInvalid},
      {"unknown device member", "SetDevicesForTCL",
       TCL(kInfo, R"([{"deviceID":"1","deviceType":"light","value":"on","x":1}])"), Want::kInvalid},
      {"unknown info member", "GetDevicesForTCL", TCL(std::string(kInfo) + R"(,"floor":"1")"),
       Want::kInvalid},
      {"empty room", "GetDevicesForTCL", TCL(R"("hotel":"h","room":"")"), Want::kInvalid},
      {"no hotel", "GetDevicesForTCL", TCL(R"("room":"1")"), Want::kInvalid},
      {"other action", "XiaoDu", TCL(kInfo), Want::kUnsupported},
      {"action in other case", "getdevicesfortcl", TCL(kInfo), Want::kUnsupported},
      {"other action and empty room: room first", "XiaoDu", TCL(R"("hotel":"h","room":"")"),
       Want::kInvalid},
      {"code as a number", "GetDevicesForTCL", R"({"code":0,"info":{"hotel":"h","room":"r"}})",
       Want::kInvalid},
  };
  // The action passes through exactly as the row spells it, which is what makes "getdevicesfortcl"
  // unsupported.
  for (const TCLCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(ParseTCL(c.action, c.body), c.want);
  }
}

// The same record type serves as request and answer, so the output must not depend on how the
// caller ordered or omitted members. Missing texts come out as "" and a missing list as null.
TEST(ParseTCL, WritesEveryMemberInWireOrder) {
  auto got = ParseTCL("GetDevicesForTCL", R"({"info":{"room":"101","hotel":"h"}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Data.has_value());
  EXPECT_EQ(jsonx::Marshal(*got),
            R"({"code":"","msg":"","info":{"hotel":"h","room":"101","mac":""},"data":null})");

  // Reordering is checked one level down too: the device arrives as value, deviceType, deviceID
  // and must leave as deviceID, deviceType, deviceName, value, with the absent name filled in as
  // "".
  got =
      ParseTCL("SetDevicesForTV", R"({"data":[{"value":"on","deviceType":"light","deviceID":"1"}],)"
                                  R"("info":{"hotel":"h","room":"1"}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(jsonx::Marshal(*got),
            R"({"code":"","msg":"","info":{"hotel":"h","room":"1","mac":""},)"
            R"("data":[{"deviceID":"1","deviceType":"light","deviceName":"","value":"on"}]})");

  // The optional around the vector keeps two cases apart: no list is written as null, as in the
  // first part, and a present but empty one as [].
  got = ParseTCL("GetDevicesStatusForTV", TCL(kInfo, "[]"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(jsonx::Marshal(got->Data), "[]") << "an empty list stays a list";
}

TEST(Parsers, RefuseOversizedAndDeepBodies) {
  // A body one byte over the cap, padded with white space after a valid document.
  std::string big = TCL(kInfo);
  // Pads to kMaxBodyBytes + 1, that is 65537 bytes. The subtraction is unsigned, so the document
  // must be shorter than the cap or the count would wrap round.
  big.append(kMaxBodyBytes + 1 - big.size(), ' ');
  ExpectOutcome(ParseTCL("GetDevicesForTCL", big), Want::kInvalid);
  // Taking one space away leaves 65536 bytes, the largest size admitted. The document itself is
  // unchanged, so its acceptance shows that length alone caused the refusal above.
  big.pop_back();
  ExpectOutcome(ParseTCL("GetDevicesForTCL", big), Want::kOK);

  // Deep nesting inside the free-form payload is refused by the reader, not the checks.
  std::string deep =
      R"({"cuid":"c","x":)" + std::string(64, '[') + "1" + std::string(64, ']') + "}";
  // The body object, the payload object and 64 arrays put the number 1 inside 66 containers. The
  // cuid and header are good, so the nesting is the only ground for refusal.
  ExpectOutcome(ParseDuer(Duer(kHeader, deep)), Want::kInvalid);
}

// Covers the difference between absent and empty that the checks rely on: nullopt means there was
// no text to read, "" that null or an empty string was sent.
TEST(TextMember, ReadsOnlyJsonStrings) {
  const RawMap map = {{"s", {R"("a\u0062")"}}, {"n", {"null"}}, {"i", {"1"}}, {"o", {"{}"}}};
  EXPECT_EQ(TextMember(map, "s"), "ab");
  // Because null succeeds with "", callers that need a real value must test for emptiness too, as
  // CheckDuer and CheckAli do.
  EXPECT_EQ(TextMember(map, "n"), "");
  EXPECT_EQ(TextMember(map, "i"), std::nullopt);
  EXPECT_EQ(TextMember(map, "o"), std::nullopt);
  EXPECT_EQ(TextMember(map, "missing"), std::nullopt);
  EXPECT_EQ(TextMember(map, "S"), std::nullopt) << "names match exactly";
}

TEST(IsTCLAction, TheSixActionsExactly) {
  for (const char* a : {"GetDevicesForTV", "SetDevicesForTV", "GetDevicesForTCL",
                        "SetDevicesForTCL", "GetDevicesStatusForTV", "GetDevicesStatusForTCL"}) {
    EXPECT_TRUE(IsTCLAction(a)) << a;
  }
  // Near misses: names of the other routes, a different letter case, a trailing space and nothing
  // at all. The lookup neither trims nor folds, so each of them must fail.
  for (const char* a : {"XiaoDu", "aligenie", "getdevicesfortv", "GetDevicesForTV ", ""}) {
    EXPECT_FALSE(IsTCLAction(a)) << a;
  }
}

// Signatures computed with an independent MD5 (Python's hashlib) over
// appName|hotelId|requestId|requestTime|roomNo followed by the key.
constexpr std::string_view kSignedDigest = "00cca946d8a06c60d9ec1c6a424dcea1";

// Builds a fresh, correctly signed record for each row to alter. The text behind its digest is
// hotel-skill|h1|r-1|1700000000000|101 with the default app_key of SigCase joined on without a
// separator, so changing any of these values here means computing a new digest. Designated
// initializers must keep the declaration order of AliBase.
AliBase SignedBase() {
  return {.AppName = "hotel-skill",
          .AuthType = "MD5",
          .HotelID = "h1",
          .RequestID = "r-1",
          .RequestTime = 1700000000000,
          .RoomNo = "101",
          .Token = std::string(kSignedDigest)};
}

// A row either alters the signed record and expects refusal, or alters it and supplies the digest
// that belongs to the new fields. The letter case of the hex digits must not matter, while that of
// the application name, the key and the auth type must.
TEST(VerifyAliBase, Table) {
  // `edit` changes the record, and the last two members stand for the configured side. They come
  // after `ok` with defaults so that a row lists them only when the configuration itself varies.
  struct SigCase {
    std::string name;
    std::function<void(AliBase&)> edit;
    bool ok;
    std::string app_name = "hotel-skill";
    std::string app_key = "k3y";
  };
  // Token edits index into 32 digits. The digest starts with 0 and ends with 1, so writing 'f' at
  // 0 or '0' at 31 really changes it. The explicit length 4 in the NUL row keeps the bytes after
  // the NUL: r, NUL, - and 1.
  const SigCase cases[] = {
      {"signed", [](AliBase&) {}, true},
      {"upper-case hex", [](AliBase& b) { b.Token = "00CCA946D8A06C60D9EC1C6A424DCEA1"; }, true},
      {"mixed-case hex", [](AliBase& b) { b.Token = "00cCa946D8a06c60d9ec1c6a424dcea1"; }, true},
      {"request time 1",
       [](AliBase& b) {
         // The time is part of the signed text, so this row needs a digest of its own; with the
         // old one it would be refused like the "other request time" row.
         b.RequestTime = 1;
         b.Token = "73eba33de82984068d3cd9d23f8b6101";
       },
       true},
      {"non-ASCII fields",
       [](AliBase& b) {
         // The configured name given at the end of the row must equal this one, or the record
         // would be refused whatever its digest.
         b.AppName = "app";
         b.HotelID = "酒店";
         b.RequestID = "r";
         b.RequestTime = 42;
         b.RoomNo = "房间";
         b.Token = "c9885b5ffa6263579ec6f0ee09e177c4";
       },
       true, "app", "密钥"},
      {"one digit off", [](AliBase& b) { b.Token[31] = '0'; }, false},
      {"first byte off", [](AliBase& b) { b.Token[0] = 'f'; }, false},
      {"30 digits", [](AliBase& b) { b.Token.resize(30); }, false},
      {"34 digits", [](AliBase& b) { b.Token += "00"; }, false},
      {"not hex", [](AliBase& b) { b.Token[5] = 'g'; }, false},
      {"empty token", [](AliBase& b) { b.Token.clear(); }, false},
      {"md5 in lower case", [](AliBase& b) { b.AuthType = "md5"; }, false},
      {"other auth type", [](AliBase& b) { b.AuthType = "SHA256"; }, false},
      {"request time 0", [](AliBase& b) { b.RequestTime = 0; }, false},
      {"request time negative", [](AliBase& b) { b.RequestTime = -1700000000000; }, false},
      {"other request time", [](AliBase& b) { b.RequestTime += 1; }, false},
      {"other room", [](AliBase& b) { b.RoomNo = "102"; }, false},
      {"other app name", [](AliBase& b) { b.AppName = "other"; }, false},
      {"app name in other case", [](AliBase& b) { b.AppName = "Hotel-skill"; }, false},
      {"wrong key", [](AliBase&) {}, false, "hotel-skill", "k3Y"},
      {"no configured key", [](AliBase&) {}, false, "hotel-skill", ""},
      {"no configured name", [](AliBase& b) { b.AppName = ""; }, false, "", "k3y"},
      {"empty request id", [](AliBase& b) { b.RequestID = ""; }, false},
      // The digest is right for these fields joined with "|", yet the field holds one.
      {"pipe in room",
       [](AliBase& b) {
         // A separator inside a field makes the joined text ambiguous: "1|01" could equally be two
         // fields, "1" and "01". A matching digest then no longer proves which values were signed.
         b.RoomNo = "1|01";
         b.Token = "b959a91596e638a88bc4e35ee505d9c6";
       },
       false},
      {"line feed in hotel", [](AliBase& b) { b.HotelID = "h\n1"; }, false},
      {"NUL in request id", [](AliBase& b) { b.RequestID = std::string("r\0-1", 4); }, false},
  };
  for (const SigCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that no edit carries over into the next.
    AliBase base = SignedBase();
    c.edit(base);
    EXPECT_EQ(VerifyAliBase(c.app_name, c.app_key, base), c.ok);
  }
}

// `once` comes from the one-pass parse, `alone` from the dedicated parser, which serves as the
// reference.
template <class T>
void ExpectSame(const core::Result<T>& once, const core::Result<T>& alone) {
  // Both sides must agree on success before either is read: otherwise the code below would take a
  // record, or an error, from a result that holds the other. The ASSERT leaves only this helper,
  // so the calling loop goes on.
  ASSERT_EQ(once.has_value(), alone.has_value());
  if (alone) {
    EXPECT_EQ(*once, *alone);
  } else {
    EXPECT_EQ(once.error(), alone.error());
  }
}

// The one-pass parse the ingress makes: the parsers' own verdicts and records, and the claim
// members read by their exact names.
TEST(ParseInbound, AgreesWithTheParsersAndReadsClaimsExactly) {
  // Three bodies that their own parsers accept. The faulty rows are derived from them, so each
  // differs from a good call in one known place.
  const std::string duer =
      R"({"header":{"messageId":"m1","namespace":"DuerOS.ConnectedHome.Control","name":"TurnOnRequest","payloadVersion":"1"},)"
      R"("payload":{"cuid":"c1","accessToken":"t1","appliance":{"applianceId":"l1"}}})";
  const std::string ali =
      R"({"baseInfo":{"appName":"a","authType":"MD5","hotelId":"h","requestId":"r","requestTime":1,"roomNo":"101","token":"t"},)"
      R"("command":{"commandType":"CONTROL","devices":[{"name":"light"}]}})";
  const std::string tcl =
      R"({"code":"","msg":"","info":{"hotel":"h","room":"101","mac":""},"data":[{"deviceID":"1","deviceType":"scene","deviceName":"","value":""}]})";
  // Replaces the first occurrence in a copy, leaving the base text as it was. `from` must occur in
  // the text: with no match, replace gets npos as its position and throws. The null payload row
  // cuts from {"cuid" to the end, closing brace of the body included, which is why its replacement
  // is "null}".
  auto swap = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // `claim` is independent of the verdict on the whole body. An extra top-level member makes
  // ParseDuer refuse the directive, yet its cuid must still be read. "HEADER" is the reverse: the
  // parser matches names in any case and accepts the body, but the claim members must be absent.
  const struct {
    std::string name;
    std::string action;
    std::string body;
    bool claim;  // the claim members are read
  } cases[] = {
      {"directive", "XiaoDu", duer, true},
      {"directive with an extra member", "XiaoDu", swap(duer, "{\"header\"", "{\"x\":1,\"header\""),
       true},
      {"directive header in capitals", "XiaoDu", swap(duer, "\"header\"", "\"HEADER\""), false},
      {"directive payload in capitals", "XiaoDu", swap(duer, "\"payload\"", "\"Payload\""), false},
      {"directive payload null", "XiaoDu", swap(duer, duer.substr(duer.find("{\"cuid\"")), "null}"),
       false},
      {"directive header member unknown", "XiaoDu",
       swap(duer, "\"messageId\"", "\"x\":1,\"messageId\""), true},
      {"directive duplicate", "XiaoDu", swap(duer, "{\"header\"", "{\"Header\":{},\"header\""),
       false},
      {"not an object", "XiaoDu", "[1]", false},
      {"aligenie", "aligenie", ali, true},
      {"aligenie base in capitals", "aligenie", swap(ali, "\"baseInfo\"", "\"BaseInfo\""), false},
      {"aligenie text request time", "aligenie",
       swap(ali, "\"requestTime\":1", "\"requestTime\":\"1\""), true},
      {"aligenie command malformed", "aligenie",
       swap(ali, "\"commandType\":\"CONTROL\"", "\"commandType\":5"), true},
      {"tcl", "SetDevicesForTCL", tcl, true},
      {"tcl query", "GetDevicesStatusForTV", swap(tcl, "[{", "[{\"x\":1,"), true},
      {"tcl info in capitals", "GetDevicesForTV", swap(tcl, "\"info\"", "\"INFO\""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Inbound in = ParseInbound(c.action, c.body);
    if (c.action == "XiaoDu") {
      // The action alone selects the alternative. Should ParseInbound return another one, std::get
      // throws instead of comparing unrelated data.
      const auto& duer_in = std::get<DuerInbound>(in);
      const auto alone = ParseDuer(c.body);
      ExpectSame(duer_in.Parsed, alone);
      EXPECT_EQ(duer_in.CUID.has_value(), c.claim);
      if (c.claim) {
        // Rows that expect a claim leave the access token untouched, so one literal fits them all.
        EXPECT_EQ(*duer_in.AccessToken, "t1");
      }
    } else if (c.action == "aligenie") {
      const auto& ali_in = std::get<AliInbound>(in);
      const auto alone = ParseAli(c.body);
      ExpectSame(ali_in.Parsed, alone);
      EXPECT_EQ(ali_in.RoomNo.has_value(), c.claim);
      // The signature reads "baseInfo" strictly: a text request time leaves nothing to verify.
      EXPECT_EQ(ali_in.SignedBase.has_value(), c.claim && c.name != "aligenie text request time");
    } else {
      // The remaining rows all use TCL actions, so no further branch is needed.
      const auto& tcl_in = std::get<TCLInbound>(in);
      const auto alone = ParseTCL(c.action, c.body);
      ExpectSame(tcl_in.Parsed, alone);
      EXPECT_EQ(tcl_in.Room.has_value(), c.claim);
    }
  }
  // The body is a valid directive, which shows that the route name decides and the content is not
  // used to guess a platform.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ParseInbound("login", duer)));
}

}  // namespace
}  // namespace kavel::modules::voice::protocol
