/*
 * Runs the two backend adapters through a real client against a fake backend, and checks both what
 * they return and what they sent. The fixture starts the fake, builds a client on its base URL and
 * holds a ready route decision; a test then adds the unit "h1"/"u1" that the decision names.
 * Covered are the copying of records, the refusals that must happen before a request, the mapping
 * of control outcomes, and errors of the client passing through.
 */
#include "internal/modules/voice/mqtt/dialogue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/matchers.h"

namespace kavel::modules::voice::mqtt {
namespace {

namespace jsonx = platform::jsonx;
namespace kavelfake = testsupport::kavelfake;
using kavelfake::Endpoint;

// Gives each test its own fake backend, so recorded requests, faults and responders do not carry
// over from one test to the next.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = kavelfake::Backend::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use fake_ and
    // client_ without checking them.
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    auto client = clients::kavel::Client::New(fake_->BaseURL());
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::make_shared<const clients::kavel::Client>(std::move(*client));
    // The identity is taken from the fake itself, so the adapters present the token and source
    // that belong to this backend.
    identity_ = {fake_->Token(), fake_->Source()};
  }

  std::unique_ptr<kavelfake::Backend> fake_;
  std::shared_ptr<const clients::kavel::Client> client_;
  clients::kavel::Identity identity_;
  // The protocol is "udp" here, which covers the second of the two accepted protocols; the ids
  // must equal those given to AddUnit.
  ingress::Decision decision_{.CUID = "c-1", .Protocol = "udp", .HotelID = "h1", .DeviceID = "u1"};
  const core::Context ctx_ = core::Context::Background();
};

TEST_F(AdapterTest, CatalogCopiedMemberByMember) {
  // The texts of the first device all differ, so two members swapped in the copy would show. The
  // three devices cover the cases of Power: known with a value, unavailable without one, and not
  // reported.
  fake_->AddUnit(
      {.hotel_id = "h1",
       .device_id = "u1",
       .protocol = "udp",
       .devices = {{.id = "l1",
                    .name = "Lamp",
                    .description = "desk",
                    .model = "M",
                    .kind = "light",
                    .group = "G",
                    .aliases = {"a", "b"},
                    .capabilities = {"power", "brightness"},
                    .reachable = false,
                    .power = kavelfake::Power{"known", true}},
                   {.id = "l2", .name = "Other", .power = kavelfake::Power{"unavailable", {}}},
                   {.id = "l3", .name = "Bare"}}});
  auto got = RemoteCatalog(client_, identity_).ReadCatalog(ctx_, decision_, "tmall");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->HotelID, "h1");
  EXPECT_EQ(got->DeviceID, "u1");
  EXPECT_EQ(got->Protocol, "udp");
  EXPECT_TRUE(got->Allowed);
  ASSERT_EQ(got->Devices.size(), 3u);
  const CatalogDevice& d = got->Devices[0];
  EXPECT_EQ(d.ID, "l1");
  EXPECT_EQ(d.Name, "Lamp");
  EXPECT_EQ(d.Description, "desk");
  EXPECT_EQ(d.Model, "M");
  EXPECT_EQ(d.Kind, "light");
  EXPECT_EQ(d.Group, "G");
  EXPECT_EQ(d.Aliases, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.Capabilities, (std::vector<std::string>{"power", "brightness"}));
  EXPECT_FALSE(d.Reachable);
  ASSERT_TRUE(d.Power);
  EXPECT_EQ(d.Power->Status, "known");
  // Compares an optional with a plain bool, so an empty Value fails here as well as false.
  EXPECT_EQ(d.Power->Value, true);
  ASSERT_TRUE(got->Devices[1].Power);
  EXPECT_EQ(got->Devices[1].Power->Status, "unavailable");
  EXPECT_FALSE(got->Devices[1].Power->Value);
  EXPECT_FALSE(got->Devices[2].Power);

  auto asked = fake_->Requests(Endpoint::kCatalog);
  ASSERT_EQ(asked.size(), 1u);
  // The query proves that the CUID comes from the decision and the provider from the argument.
  EXPECT_EQ(asked[0].query, "cuid=c-1&provider=tmall");
}

// A unit without devices is a successful read with an empty list, not an error.
TEST_F(AdapterTest, EmptyCatalogIsAnEmptyList) {
  fake_->AddUnit({.hotel_id = "h1", .device_id = "u1", .protocol = "udp"});
  auto got = RemoteCatalog(client_, identity_).ReadCatalog(ctx_, decision_, "xiaodu");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Devices.empty());
}

// Both adapters must refuse with the same error for the same cause, and must do so before they
// contact the backend.
TEST_F(AdapterTest, NoClientOrNoMQTTRouteSendsNothing) {
  fake_->AddUnit({.hotel_id = "h1", .device_id = "u1"});
  const std::vector<Change> on = {Change{{"l1", "", "", "", ""}, "power", 1, false, false}};
  struct Case {
    const char* name;
    std::shared_ptr<const clients::kavel::Client> client;
    std::string protocol;
    core::Error want;
  };
  // The case without a client uses the valid protocol "mqtt", so its error can come from the
  // missing client alone. The other two have a client and fail on the protocol.
  const std::vector<Case> cases = {
      {"no client", nullptr, "mqtt", ErrControlContextNotReady},
      {"http route", client_, "http", ErrInvalidControl},
      {"empty protocol", client_, "", ErrInvalidControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ingress::Decision decision = decision_;
    decision.Protocol = c.protocol;
    EXPECT_THAT(RemoteCatalog(c.client, identity_).ReadCatalog(ctx_, decision, "tcl").error(),
                testsupport::IsError(c.want));
    EXPECT_THAT(RemoteController(c.client, identity_)
                    .Control(ctx_, decision, "tcl", on, "key-00000001")
                    .error(),
                testsupport::IsError(c.want));
  }
  // Checked once after the loop: one request from any of the three cases, by either adapter, would
  // make the count non-zero.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(AdapterTest, ControlRequestAndResult) {
  fake_->AddUnit({.hotel_id = "h1", .device_id = "u1"});
  struct Case {
    const char* name;
    kavelfake::ControlReply reply;
    // An empty error means that the case expects a result, which is then compared with the outcome
    // and values below.
    core::Error err;
    std::string outcome;
    std::optional<double> value;
    std::optional<double> previous;
  };
  // The "processing" case carries the code STATE_UNAVAILABLE on purpose: a code must turn into an
  // error just when the outcome is "rejected". "BUSY" shows the reverse, a rejection whose code is
  // not mapped and which stays a result.
  const std::vector<Case> cases = {
      {"state unavailable",
       {.outcome = "rejected", .error_code = "STATE_UNAVAILABLE"},
       ErrFreshStateRequired},
      {"unsupported",
       {.outcome = "rejected", .error_code = "UNSUPPORTED_CONTROL"},
       ErrUnsupportedControl},
      {"other reason stays a result",
       {.outcome = "rejected", .error_code = "BUSY"},
       {},
       "rejected"},
      {"processing",
       {.outcome = "processing", .error_code = "STATE_UNAVAILABLE"},
       {},
       "processing"},
      {"value without previous", {.outcome = "acknowledged", .value = 26}, {}, "acknowledged", 26},
      {"value and previous",
       {.outcome = "acknowledged", .value = 26, .previous = 24},
       {},
       "acknowledged",
       26,
       24},
  };
  // Each member differs from its default, so one left out of the request would be missed in the
  // JSON below. The step of -1.5 also shows that the sign and the fraction survive.
  Change change{{"a1", "air#temp", "m", "t", "n"}, "temperature", -1.5, true, true};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so the fake answers with the reply of the current one.
    fake_->SetControlResponder([&](const kavelfake::ControlCall&) { return c.reply; });
    // The counter makes the key differ per case, "key-1-abcdefgh" and then "key-2-abcdefgh", so
    // the check on the sent key cannot be met by an earlier call.
    const std::string key = "key-" + std::to_string(++n) + "-abcdefgh";
    auto got =
        RemoteController(client_, identity_).Control(ctx_, decision_, "tcl-x2bos", {change}, key);
    if (c.err) {
      EXPECT_THAT(got.error(), testsupport::IsError(c.err)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->HotelID, "h1");
      EXPECT_EQ(got->DeviceID, "u1");
      EXPECT_EQ(got->Outcome, c.outcome);
      EXPECT_EQ(got->Value.has_value(), c.value.has_value());
      if (got->Value) {
        EXPECT_EQ(got->Value->Value, *c.value);
        EXPECT_EQ(got->Value->Previous, c.previous);
      }
    }
    // The last recorded control is the one just sent; it is checked for the error cases too, since
    // those requests did reach the backend.
    auto sent = fake_->Controls().back();
    EXPECT_EQ(sent.provider, "tcl-x2bos");
    EXPECT_EQ(sent.cuid, "c-1");
    EXPECT_EQ(sent.idempotency_key, key);
    // Compared as JSON text, which pins the member names and their order as well as the values.
    EXPECT_EQ(
        jsonx::Marshal(sent.changes),
        R"([{"target":{"id":"a1","kind":"air#temp","mode":"m","mode_type":"t","mode_name":"n"},)"
        R"("property":"temperature","value":-1.5,"relative":true,"power_on":true}])");
  }
}

// The adapters add no meaning of their own to a failed call: the client's 503 on the catalog
// arrives as ErrDeliveryUnknown, and the 404 on the control as an HTTPError that still holds its
// status.
TEST_F(AdapterTest, BackendErrorsPassThrough) {
  fake_->AddUnit({.hotel_id = "h1", .device_id = "u1"});
  fake_->SetFault(Endpoint::kCatalog, {.status = 503});
  fake_->SetFault(Endpoint::kControls, {.status = 404});
  auto catalog = RemoteCatalog(client_, identity_).ReadCatalog(ctx_, decision_, "tcl");
  EXPECT_THAT(catalog.error(), testsupport::IsError(clients::kavel::ErrDeliveryUnknown));
  auto control =
      RemoteController(client_, identity_)
          .Control(ctx_, decision_, "tcl",
                   {Change{{"l1", "", "", "", ""}, "power", 1, false, false}}, "key-00000001");
  const auto* refused = core::As<clients::kavel::HTTPError>(control.error());
  // Must be fatal, because the next line reads through the pointer.
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Status, 404);
}

}  // namespace
}  // namespace kavel::modules::voice::mqtt
