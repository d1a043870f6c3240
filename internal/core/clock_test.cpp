/*
 * Checks that manual time moves only through Advance, that concurrent advances are not lost, and
 * that the real source follows the standard clocks.
 */
#include "internal/core/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavel::core {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

TEST(ManualTime, StandsStillUntilAdvancedThenMovesBothClocks) {
  const steady_clock::time_point steady{100s};
  const system_clock::time_point system{std::chrono::seconds(1'700'000'000)};
  ManualTime t(steady, system);
  EXPECT_EQ(t.SteadyNow(), steady);
  EXPECT_EQ(t.SystemNow(), system);
  t.Advance(1500ms);
  // One nanosecond survives only if the clock's tick is that fine; duration_cast would cut it to
  // zero on a coarser one.
  t.Advance(1ns);
  EXPECT_EQ(t.SteadyNow(), steady + 1500ms + 1ns);
  EXPECT_EQ(t.SystemNow(), system + 1500ms + 1ns);
}

TEST(ManualTime, AdvancesFromSeveralThreadsAddUp) {
  ManualTime t(steady_clock::time_point{}, system_clock::time_point{});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) t.Advance(1ms);
    });
  }
  // All threads must finish before the total is read: 4 threads times 1000 steps of 1ms make 4s.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(t.SteadyNow().time_since_epoch(), 4s);
  EXPECT_EQ(t.SystemNow().time_since_epoch(), 4s);
}

TEST(RealTime, ReadsTheProcessClocks) {
  const auto real = RealTime();
  ASSERT_EQ(real, RealTime());
  const auto steady_before = steady_clock::now();
  const auto system_before = system_clock::now();
  const auto steady = real->SteadyNow();
  const auto system = real->SystemNow();
  EXPECT_GE(steady, steady_before);
  EXPECT_GE(system, system_before);
  EXPECT_LE(steady, steady_clock::now());
  // The system clock can be adjusted while the test runs, so its upper bound is a loose minute.
  EXPECT_LE(system - system_before, 1min);
}

}  // namespace
}  // namespace kavel::core
