#include "internal/platform/workpool/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <vector>

namespace kavel::platform::workpool {
namespace {

TEST(PoolTest, RefusesWorkOnceEveryWorkerIsBusyAndTakesItAgainAfter) {
  Pool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch running(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&running, released] {
      running.count_down();
      released.wait();
    }));
  }
  running.wait();
  bool ran = false;
  EXPECT_FALSE(pool.TrySubmit([&ran] { ran = true; }));
  EXPECT_EQ(pool.Workers(), 2U);

  release.set_value();
  // A worker that finished takes new work: no third thread is ever started.
  std::promise<void> done;
  while (!pool.TrySubmit([&done] { done.set_value(); })) std::this_thread::yield();
  done.get_future().wait();
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.Workers(), 2U);
}

TEST(PoolTest, KeepsItsWorkersAcrossManyTasks) {
  Pool pool(1);
  std::atomic<int> count{0};
  for (int i = 0; i < 100; ++i) {
    std::promise<void> done;
    // Waiting for `done` means the worker is free: the next task is never refused.
    ASSERT_TRUE(pool.TrySubmit([&] { count.fetch_add(1); }, [&] { done.set_value(); }));
    done.get_future().wait();
  }
  EXPECT_EQ(count.load(), 100);
  EXPECT_EQ(pool.Workers(), 1U);
}

TEST(PoolTest, WithoutWorkersEverythingIsRefused) {
  Pool pool(0);
  EXPECT_FALSE(pool.TrySubmit([] {}));
}

}  // namespace
}  // namespace kavel::platform::workpool
