#pragma once

// The allocator that serves malloc in this process, and what is asked of it: its figures, a
// trim, its tuning. The service binary links jemalloc, a sanitizer build brings its own, and
// any other binary (the tests) has glibc's; each call asks the one that is there, so this
// library links none of them.

#include <cstdint>

namespace kavel::platform::allocator {

enum class Kind { kGlibc, kJemalloc, kSanitizer };

Kind Active();

// What the allocator holds.
struct Usage {
  std::uint64_t heap_bytes = 0;  // live allocations
  std::uint64_t sys_bytes = 0;   // obtained from the operating system, at least heap_bytes
};
Usage ReadUsage();

// Resident set size of this process from /proc/self/statm; 0 when it cannot be read.
std::uint64_t ResidentBytes();

// Hands the free pages of every arena back to the kernel.
void Trim();

// Leaves the returning of freed memory to Trim. Left to itself glibc's allocator gives the top
// of a thread's heap back whenever a free leaves enough there, and takes it again on the next
// allocation: under load, a TLS record buffer freed and allocated per call then costs a
// page-table flush on every CPU each time. jemalloc keeps freed pages for a while by itself
// and is left as it is.
void KeepFreedMemory();

}  // namespace kavel::platform::allocator
