/*
 * Checks that errors match by identity through wrapping and joining, that a typed value can be
 * found inside such a chain, and that Result holds either a value or an error.
 */
#include "internal/core/error.h"

#include <gtest/gtest.h>

#include "internal/core/result.h"

namespace kavel::core {
namespace {

const Error kSentinelA = Error::New("a failed");
const Error kSentinelB = Error::New("b failed");

struct StatusError {
  int status = 0;
};

TEST(Error, IdentityNotMessage) {
  // Carries the same text as kSentinelA but has a node of its own, so Is must tell them apart.
  Error same_text = Error::New("a failed");
  EXPECT_TRUE(Is(kSentinelA, kSentinelA));
  EXPECT_FALSE(Is(same_text, kSentinelA));
  EXPECT_TRUE(Error().ok());
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), kSentinelA));
}

TEST(Error, WrapKeepsCauseReachable) {
  Error wrapped = WrapPrefix("serve http: ", kSentinelA);
  EXPECT_EQ(wrapped.Message(), "serve http: a failed");
  EXPECT_TRUE(Is(wrapped, kSentinelA));
  EXPECT_FALSE(Is(wrapped, kSentinelB));
  Error twice = Wrap(wrapped, "outer");
  EXPECT_EQ(twice.Message(), "outer");
  EXPECT_TRUE(Is(twice, kSentinelA));
  EXPECT_TRUE(Wrap(Error(), "nothing").ok());
}

TEST(Error, JoinIsBoth) {
  Error joined = Join(kSentinelA, kSentinelB);
  EXPECT_EQ(joined.Message(), "a failed\nb failed");
  EXPECT_TRUE(Is(joined, kSentinelA));
  EXPECT_TRUE(Is(joined, kSentinelB));
  EXPECT_TRUE(Is(WrapPrefix("x: ", joined), kSentinelB));
  EXPECT_EQ(Join(Error(), kSentinelB), kSentinelB);
  EXPECT_EQ(Join(kSentinelA, Error()), kSentinelA);
}

TEST(Error, AsFindsTypedValueThroughWrapping) {
  Error typed = MakeTyped(StatusError{503}, "request rejected", kSentinelA);
  // The typed error sits below a prefix and a join whose first side holds no value, so As has to
  // come back from kSentinelB and go on to the second side.
  Error wrapped = WrapPrefix("call: ", Join(kSentinelB, typed));
  const StatusError* found = As<StatusError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 503);
  EXPECT_TRUE(Is(wrapped, kSentinelA));
  EXPECT_EQ(As<StatusError>(kSentinelA), nullptr);
  // As matches the stored type itself: a StatusError that contains an int does not count as an
  // int.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Result, ValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = kSentinelA;
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), kSentinelA);
  EXPECT_EQ(bad.value_or(3), 3);
  Result<std::string> moved = std::string("text");
  std::string taken = std::move(moved).value();
  EXPECT_EQ(taken, "text");
}

}  // namespace
}  // namespace kavel::core
