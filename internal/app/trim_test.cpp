#include "internal/app/trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace kavel::app {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1u << 20;

// One tick as a test writes it: requests finished during it, resident size at its end.
struct Step {
  std::uint64_t load = 0;
  std::uint64_t resident_mib = 100;
};

std::vector<Step> Repeat(int n, Step step) { return std::vector<Step>(n, step); }

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The ticks (counted from 1 after the base reading) at which the schedule trims.
std::vector<int> TrimTicks(const std::vector<Step>& steps) {
  TrimSchedule schedule;
  LoadReading reading{.requests = 0, .resident_bytes = 100 * kMiB};
  EXPECT_FALSE(schedule.Tick(reading));
  std::vector<int> trims;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    reading.requests += steps[i].load;
    reading.resident_bytes = steps[i].resident_mib * kMiB;
    if (schedule.Tick(reading)) trims.push_back(static_cast<int>(i) + 1);
  }
  return trims;
}

TEST(TrimScheduleTest, TrimsAfterLoadFallsOrMemoryGrowsAndNeverWhileBusy) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<int> trims;
  };
  const std::vector<Case> cases = {
      {"nothing happens", Repeat(60, {}), {}},
      {"probe traffic only", Repeat(60, {.load = 3}), {}},
      {"steady load after warming up",
       Join({{{1000, 120}, {1000, 140}, {1000, 160}}, Repeat(60, {1000, 160})}),
       {}},
      // Falls at tick 4; trims 1, 3, 7, 15 and 31 ticks later, then nothing more.
      {"burst then quiet",
       Join({{{5000, 130}, {5000, 160}, {5000, 190}}, Repeat(60, {0, 190})}),
       {5, 7, 11, 19, 35}},
      // Connections that never send a request still show as new memory.
      {"silent connections", Join({{{0, 250}}, Repeat(60, {0, 250})}), {2, 4, 8, 16, 32}},
      {"light traffic after a burst counts as quiet",
       Join({{{5000, 160}}, Repeat(60, {8, 160})}),
       {3, 5, 9, 17, 33}},
      // Half the burst's rate is quiet beside it, until the burst leaves the window at tick
      // 16; from then on the same rate is steady load and the trim due at 19 waits.
      {"steady load resumes at a lower rate",
       Join({Repeat(3, {5000, 160}), Repeat(60, {1000, 160})}),
       {5, 7, 11}},
      // A second burst starts the schedule over from its own fall.
      {"second burst",
       Join({Repeat(3, {5000, 160}), Repeat(7, {0, 160}), Repeat(2, {5000, 170}),
             Repeat(40, {0, 170})}),
       {5, 7, 14, 16, 20, 28, 44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimTicks(c.steps), c.trims);
  }
}

TEST(IdleTrimmerTest, TrimsOnItsOwnThreadAndStopsAtOnce) {
  // A burst of requests, then none.
  std::atomic<int> reads{0};
  std::atomic<int> trims{0};
  std::promise<void> trimmed;
  {
    IdleTrimmer trimmer(
        [&] {
          const int n = reads.fetch_add(1);
          return LoadReading{.requests = n < 3 ? 5000u * n : 10'000u, .resident_bytes = 100 * kMiB};
        },
        [&] {
          if (trims.fetch_add(1) == 0) trimmed.set_value();
        },
        1ms);
    EXPECT_EQ(trimmed.get_future().wait_for(10s), std::future_status::ready);
  }
  const int after_stop = trims.load();
  EXPECT_GE(after_stop, 1);
  EXPECT_LE(after_stop, TrimSchedule::kTrims);

  // A stop does not wait for the next tick.
  IdleTrimmer idle([] { return LoadReading{}; }, [] {}, std::chrono::hours(1));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
constexpr bool kOwnAllocator = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(TrimAllocatorTest, GivesBackFreedChunksThatLiveOnesHoldInPlace) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
  // Below the mmap threshold, so the blocks live in the arena; a small live allocation
  // after each keeps the freed blocks from merging into the top of the heap.
  constexpr int kBlocks = 2048;
  constexpr std::size_t kBlock = 64u << 10;  // 128 MiB in all
  std::vector<void*> blocks, pins;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kBlock));
    std::memset(blocks.back(), 1, kBlock);
    pins.push_back(std::malloc(64));
  }
  const std::uint64_t holding = ResidentBytes();
  for (void* b : blocks) std::free(b);
  const std::uint64_t freed = ResidentBytes();
  TrimAllocator();
  const std::uint64_t trimmed = ResidentBytes();
  for (void* p : pins) std::free(p);

  EXPECT_GT(holding, 128 * kMiB);
  // Freeing alone keeps the pages; the trim returns all but the pages a pin or a chunk
  // header shares, at most two of each block's seventeen.
  EXPECT_GT(freed, holding - 16 * kMiB);
  EXPECT_LT(trimmed, freed - 100 * kMiB);
}

}  // namespace
}  // namespace kavel::app
