#pragma once

// Giving memory back to the kernel once load falls. After a burst the allocator keeps the
// freed chunks that lie between live ones (only the top of a heap is returned on free), so
// the resident size stays at the burst's peak; a trim hands their pages back.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/core/context.h"

namespace kavel::app {

// How often the trimmer looks at the load.
inline constexpr std::chrono::seconds kTrimTick{5};

// What the trimmer sees of the process at a tick.
struct LoadReading {
  std::uint64_t requests = 0;        // requests finished since start; only grows
  std::uint64_t resident_bytes = 0;  // resident set size
};

// Decides tick by tick when to trim, so that a trim follows a fall in load or new memory,
// never runs while the process is busy, and stops once nothing changes.
//
// A tick's load is the requests finished since the previous tick; it is busy when that is
// above kQuietRequests and at least half the busiest tick of the last kPeakTicks. New memory
// (the resident size up by more than kGrowthBytes since the previous tick) or a busy tick
// followed by a quiet one starts a schedule of kTrims trims, due 1, 3, 7, 15 and 31 ticks
// later (the gaps double). The later ones catch memory freed by idle connections that
// close long after their last request, as kept-alive connections do at the server's idle
// limit. A trim due on a busy tick waits for the next quiet one.
class TrimSchedule {
 public:
  static constexpr std::uint64_t kQuietRequests = 10;
  static constexpr std::size_t kPeakTicks = 12;
  static constexpr std::uint64_t kGrowthBytes = 4u << 20;
  static constexpr int kTrims = 5;

  // True when the allocator should be trimmed now. The first reading only sets the base.
  bool Tick(const LoadReading& now);

 private:
  bool started_ = false;
  LoadReading last_;
  std::array<std::uint64_t, kPeakTicks> loads_{};  // the last ticks' loads, a ring
  std::uint64_t ticks_ = 0;
  bool was_busy_ = false;
  int trims_left_ = 0;
  std::uint64_t next_due_ = 0;  // tick number of the next trim
  std::uint64_t gap_ = 1;
};

// Leaves the returning of freed memory to the trimmer. Left to itself the allocator gives the
// top of a thread's heap back whenever a free leaves enough there, and takes it again on the
// next allocation: under load, a TLS record buffer freed and allocated per call then costs a
// page-table flush on every CPU each time.
void KeepFreedMemory();

// Resident set size of this process from /proc/self/statm; 0 when it cannot be read.
std::uint64_t ResidentBytes();

// Hands the free pages of every allocator arena back to the kernel.
void TrimAllocator();

// Runs a TrimSchedule on a thread of its own: every `tick`, `read` the load and `trim` when
// the schedule says so. Destruction stops it at once.
class IdleTrimmer {
 public:
  using Read = std::function<LoadReading()>;
  using Trim = std::function<void()>;

  explicit IdleTrimmer(Read read, Trim trim = TrimAllocator, core::Duration tick = kTrimTick);
  ~IdleTrimmer();
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

 private:
  void Loop(Read read, Trim trim, core::Duration tick);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kavel::app
