/*
 * Runs OutboundDirectory through a real backend client against a fake backend that is started
 * afresh for each test. The fixture binds two speakers to one unit under two providers, and the
 * tests then read the target back or inject a fault into the outbound endpoint. What is checked is
 * the voice error a caller sees for a refusal, a broken connection, an invalid answer or an absent
 * client.
 */
#include "internal/bootstrap/outbound_directory.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/matchers.h"

namespace kavel::bootstrap {
namespace {

namespace kavelfake = testsupport::kavelfake;
namespace voice = modules::voice;
using kavelfake::Endpoint;
using kavelfake::Fault;

class OutboundDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavelfake::Backend::Start();
    ASSERT_TRUE(started) << started.error().Message();
    backend_ = std::move(started).value();
    auto client = clients::kavel::Client::New(backend_->BaseURL());
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::make_shared<const clients::kavel::Client>(std::move(client).value());
    backend_->AddUnit({.hotel_id = "h1", .device_id = "d1"});
    // Both speakers share one unit, so a single lookup must list c1 and c2. Nothing is bound under
    // "tmall", which MissingBindingAndMissingClient relies on for its 404.
    for (const char* cuid : {"c1", "c2"}) {
      for (const char* provider : {"xiaodu", "tcl"}) {
        backend_->AddBinding({.provider = provider,
                              .cuid = cuid,
                              .hotel_id = "h1",
                              .room_id = "r1",
                              .device_id = "d1",
                              .deployment_id = "dep1",
                              .skill_id = "skill-1"});
      }
    }
  }

  // Token and source are the fake's own, so a refusal in a test comes from its fault or its data
  // and not from the identity.
  OutboundDirectory Directory() const {
    return OutboundDirectory(client_, {.Token = backend_->Token(), .Source = backend_->Source()});
  }

  std::unique_ptr<kavelfake::Backend> backend_;
  std::shared_ptr<const clients::kavel::Client> client_;
};

TEST_F(OutboundDirectoryTest, TargetFromTheBackend) {
  auto target = Directory().Resolve(core::Context::Background(), "tcl", "h1", "d1");
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_FALSE(target->BindingFingerprint.empty());
  EXPECT_EQ(target->RoomID, "r1");
  EXPECT_EQ(target->DeploymentID, "dep1");
  EXPECT_EQ(target->HotelID, "h1");
  EXPECT_EQ(target->DeviceID, "d1");
  // The fixture sets no protocol, so this value is supplied by the fake.
  EXPECT_EQ(target->Protocol, "mqtt");
  EXPECT_EQ(target->CUIDs, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(target->SkillID, "skill-1");
  // Resolve leaves these two at their defaults.
  EXPECT_TRUE(target->ExternalHotelID.empty());
  EXPECT_TRUE(target->RoomNo.empty());
}

TEST_F(OutboundDirectoryTest, BackendAnswersBecomeVoiceErrors) {
  // The answer still arrives as a success with altered data, so these cases reach the checks
  // Resolve makes after the client has returned.
  auto edit_data = [](std::function<void(platform::jsonx::Value&)> edit) {
    return Fault{.edit = std::move(edit)};
  };
  struct Case {
    std::string name;
    std::string provider;
    Fault fault;
    std::vector<core::Error> is;  // every one must hold
  };
  // 404 and 409 list two sentinels because ErrNoBinding() must match both: code that only knows
  // ErrNotConfigured still recognises it, and code that asks for ErrNoActiveBinding can tell it
  // apart.
  const std::vector<Case> cases = {
      {"401", "xiaodu", {.status = 401}, {voice::ErrAccessDenied}},
      {"403", "xiaodu", {.status = 403}, {voice::ErrAccessDenied}},
      {"404", "xiaodu", {.status = 404}, {voice::ErrNotConfigured, voice::ErrNoActiveBinding}},
      {"409", "xiaodu", {.status = 409}, {voice::ErrNotConfigured, voice::ErrNoActiveBinding}},
      {"400", "xiaodu", {.status = 400}, {voice::ErrNotConfigured}},
      {"500", "xiaodu", {.status = 500}, {voice::ErrNotConfigured}},
      {"cut connection", "xiaodu", {.cut = true}, {voice::ErrNotConfigured}},
      {"duplicate CUIDs",
       "xiaodu",
       edit_data([](platform::jsonx::Value& data) {
         testsupport::SetMember(data, "cuids", platform::jsonx::Value::Array{"c1", "c1"});
       }),
       {voice::ErrInvalidRequest}},
      {"CUID with trailing space",
       "xiaodu",
       edit_data([](platform::jsonx::Value& data) {
         testsupport::SetMember(data, "cuids", platform::jsonx::Value::Array{"c1 "});
       }),
       {voice::ErrInvalidRequest}},
      {"tcl without skill",
       "tcl",
       edit_data(
           [](platform::jsonx::Value& data) { testsupport::SetMember(data, "skill_id", ""); }),
       {voice::ErrInvalidRequest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->SetFault(Endpoint::kOutboundTarget, c.fault);
    auto target = Directory().Resolve(core::Context::Background(), c.provider, "h1", "d1");
    ASSERT_FALSE(target);
    for (const core::Error& sentinel : c.is) {
      EXPECT_THAT(target.error(), testsupport::IsError(sentinel))
          << target.error().Message() << " is not " << sentinel.Message();
    }
    // An access or validation error must not pass for a missing configuration as well. The 404 and
    // 409 cases have two sentinels and are left out, since they match ErrNotConfigured on purpose.
    if (c.is.size() == 1 && c.is[0] != voice::ErrNotConfigured) {
      EXPECT_THAT(target.error(), ::testing::Not(testsupport::IsError(voice::ErrNotConfigured)));
    }
    backend_->ClearFaults();
  }
}

// The same empty skill id that is refused for "tcl" above passes for "xiaodu" and is handed on
// empty.
TEST_F(OutboundDirectoryTest, SkillIDIsOnlyRequiredForTCL) {
  backend_->SetFault(Endpoint::kOutboundTarget, {.edit = [](platform::jsonx::Value& data) {
                       testsupport::SetMember(data, "skill_id", "");
                     }});
  auto target = Directory().Resolve(core::Context::Background(), "xiaodu", "h1", "d1");
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_TRUE(target->SkillID.empty());
}

TEST_F(OutboundDirectoryTest, MissingBindingAndMissingClient) {
  auto none = Directory().Resolve(core::Context::Background(), "tmall", "h1", "d1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), voice::ErrNoBinding()) << "the fake answers 404 without binding";
  // Counted after the "tmall" lookup, which did reach the backend, so the comparison below covers
  // the "huawei" call alone.
  const std::size_t sent = backend_->RequestCount();
  auto refused = Directory().Resolve(core::Context::Background(), "huawei", "h1", "d1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), voice::ErrNotConfigured);
  EXPECT_EQ(backend_->RequestCount(), sent) << "refused by the client before sending";

  OutboundDirectory without(nullptr, {});
  auto missing = without.Resolve(core::Context::Background(), "xiaodu", "h1", "d1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), voice::ErrNotConfigured);
}

}  // namespace
}  // namespace kavel::bootstrap
