#include "internal/platform/allocator/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

// Sanitizer builds replace malloc with their own allocator, which glibc's statistics do not
// see; its own counters stand in there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVEL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVEL_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef KAVEL_SANITIZER_ALLOCATOR
// The sanitizer runtime's own names.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_heap_size();
// NOLINTEND(bugprone-reserved-identifier)
#endif

// jemalloc's control call: bound at load time in a binary that links jemalloc, null in any
// other.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace kavel::platform::allocator {

Kind Active() {
#ifdef KAVEL_SANITIZER_ALLOCATOR
  return Kind::kSanitizer;
#else
  return ::mallctl != nullptr ? Kind::kJemalloc : Kind::kGlibc;
#endif
}

Usage ReadUsage() {
  Usage usage;
#ifdef KAVEL_SANITIZER_ALLOCATOR
  // Live bytes handed out, and everything the sanitizer's allocator has mapped.
  usage.heap_bytes = __sanitizer_get_current_allocated_bytes();
  usage.sys_bytes = __sanitizer_get_heap_size();
#else
  if (Active() == Kind::kJemalloc) {
    // Its figures are a snapshot taken when the epoch moves. resident counts the pages of
    // live allocations, of the allocator's own records and the freed pages it still holds.
    std::uint64_t epoch = 1;
    std::size_t size = sizeof epoch;
    ::mallctl("epoch", &epoch, &size, &epoch, size);
    const auto figure = [](const char* name) -> std::uint64_t {
      std::size_t value = 0;
      std::size_t len = sizeof value;
      return ::mallctl(name, &value, &len, nullptr, 0) == 0 ? value : 0;
    };
    usage.heap_bytes = figure("stats.allocated");
    usage.sys_bytes = figure("stats.resident");
    return usage;
  }
  // glibc's allocator, summed over all its arenas. uordblks counts the bytes of allocated
  // chunks in the arenas; allocations above the mmap threshold live outside the arenas in
  // chunks of their own, counted by hblkhd, and are just as live, so both make the heap.
  // arena is what the arenas took from the kernel (brk and the thread arenas' mappings),
  // so arena + hblkhd is all the allocator holds from the operating system.
  const struct mallinfo2 info = ::mallinfo2();
  usage.heap_bytes = info.uordblks + info.hblkhd;
  usage.sys_bytes = info.arena + info.hblkhd;
#endif
  return usage;
}

std::uint64_t ResidentBytes() {
  // "size resident shared text lib data dt", in pages; the kernel keeps these as counters,
  // so reading them costs the same however the heap looks.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void Trim() {
  if (Active() == Kind::kJemalloc) {
    // Every arena (4096 is MALLCTL_ARENAS_ALL): freed pages otherwise wait for a decay that
    // only moves while the process allocates.
    ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

void KeepFreedMemory() {
  if (Active() == Kind::kJemalloc) return;
  // Fixed thresholds: with their defaults the allocator also moves them as it sees fit.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace kavel::platform::allocator
