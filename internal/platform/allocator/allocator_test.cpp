#include "internal/platform/allocator/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef KAVEL_TEST_JEMALLOC
// Freed pages stay until a purge, so only the trim can return them here; left to its decay,
// jemalloc gives some back during the frees already, as many as the time they take allows.
extern "C" const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:-1";
#endif

namespace kavel::platform::allocator {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVEL_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVEL_TEST_SANITIZER 1
#endif
#endif

#if defined(KAVEL_TEST_SANITIZER)
constexpr Kind kLinked = Kind::kSanitizer;
#elif defined(KAVEL_TEST_JEMALLOC)
constexpr Kind kLinked = Kind::kJemalloc;
#else
constexpr Kind kLinked = Kind::kGlibc;
#endif

// Keeps the compiler from dropping an allocation it can prove unused.
void Escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

TEST(AllocatorTest, IsTheOneTheBinaryLinks) { EXPECT_EQ(Active(), kLinked); }

TEST(AllocatorTest, UsageFollowsLiveAllocations) {
  constexpr std::size_t kBig = 40u << 20;
  const Usage before = ReadUsage();
  EXPECT_GT(before.heap_bytes, 0u);
  EXPECT_GE(before.sys_bytes, before.heap_bytes);

  void* big = std::malloc(kBig);
  ASSERT_NE(big, nullptr);
  Escape(big);
  const Usage holding = ReadUsage();
  EXPECT_GE(holding.heap_bytes, before.heap_bytes + kBig);
  EXPECT_GE(holding.sys_bytes, before.sys_bytes + kBig);
  EXPECT_GE(holding.sys_bytes, holding.heap_bytes);
  std::free(big);
  EXPECT_LT(ReadUsage().heap_bytes, holding.heap_bytes);
}

TEST(AllocatorTest, TrimGivesBackFreedMemoryThatLiveAllocationsHoldInPlace) {
  if (kLinked == Kind::kSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps its own";
  KeepFreedMemory();
  // Below glibc's mmap threshold, so the blocks live in its arena; a small live allocation
  // after each keeps the freed blocks from merging into the top of the heap. jemalloc gives
  // them pages of their own, which it keeps once freed.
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
  Trim();
  const std::uint64_t trimmed = ResidentBytes();
  for (void* p : pins) std::free(p);

  EXPECT_GT(holding, 128 * kMiB);
  // Freeing alone keeps the pages; the trim returns all but the pages a pin or a chunk
  // header shares, at most two of each block's seventeen.
  EXPECT_GT(freed, holding - 16 * kMiB);
  EXPECT_LT(trimmed, freed - 100 * kMiB);
}

}  // namespace
}  // namespace kavel::platform::allocator
