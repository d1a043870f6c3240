/*
 * Feeds whole module lists to Validate, so the name rules are tested through it and not by calling
 * ValidModuleName directly. Every refusal must give the same error, whatever its cause.
 */
#include "internal/platform/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testsupport/matchers.h"

namespace kavel::platform {
namespace {

// Smallest module that can stand in a list: only its name matters, as Validate calls neither Ready
// nor Register.
class NamedModule : public Module {
 public:
  explicit NamedModule(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  core::Error Ready(const core::Context&) const override { return {}; }
  core::Error Register(web::Router&) const override { return {}; }

 private:
  std::string name_;
};

ModulePtr Named(std::string name) { return std::make_shared<NamedModule>(std::move(name)); }

TEST(ValidateTest, ModuleLists) {
  struct Case {
    std::string what;
    ModuleList modules;
    bool ok;
  };
  // Lengths are tested on both sides of the limit, 32 and 33 characters. The NUL case passes its
  // length, 7, because a plain literal would end at the NUL and become the valid name voice. The
  // non-ASCII literal is split because the hex escape would otherwise swallow the following c and
  // e as digits.
  const std::vector<Case> cases = {
      {"empty list", {}, true},
      {"the service's modules",
       {Named("voice-management"), Named("voice-ingress"), Named("voice")},
       true},
      {"one letter", {Named("a")}, true},
      {"32 characters", {Named("a" + std::string(31, '-'))}, true},
      {"digits and hyphens after the letter", {Named("a0-9z")}, true},
      {"33 characters", {Named("a" + std::string(32, 'b'))}, false},
      {"empty name", {Named("")}, false},
      {"capital letter", {Named("Voice")}, false},
      {"capital letter inside", {Named("voIce")}, false},
      {"leading digit", {Named("1voice")}, false},
      {"leading hyphen", {Named("-voice")}, false},
      {"underscore", {Named("voice_ingress")}, false},
      {"space", {Named("voice ")}, false},
      {"non-ASCII letter",
       {Named("vo\xC3\xAF"
              "ce")},
       false},
      {"NUL inside", {Named(std::string("voice\0x", 7))}, false},
      {"absent entry", {Named("voice"), nullptr}, false},
      {"duplicate", {Named("voice"), Named("voice")}, false},
      {"duplicate not adjacent", {Named("voice"), Named("voice-ingress"), Named("voice")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::Error err = Validate(c.modules);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_THAT(err, testsupport::IsError(ErrInvalidModule));
      EXPECT_EQ(err.Message(), "invalid or duplicate API module");
    }
  }
}

}  // namespace
}  // namespace kavel::platform
