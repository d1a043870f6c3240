#include "internal/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include "internal/modules/voice/ingress/ingress.h"

namespace kavel::bootstrap {
namespace {

TEST(ModulesTest, VoiceOffGivesAnIngressThatIsNeverReady) {
  auto modules = Modules(config::Config{});
  ASSERT_TRUE(modules.has_value()) << modules.error().Message();
  ASSERT_EQ(modules->size(), 1u);
  EXPECT_EQ((*modules)[0]->Name(), "voice-ingress");
  EXPECT_TRUE(core::Is((*modules)[0]->Ready(core::Context::Background()),
                       modules::voice::ingress::ErrRouteSourceNotReady));
  EXPECT_TRUE(platform::Validate(*modules).ok());
}

}  // namespace
}  // namespace kavel::bootstrap
