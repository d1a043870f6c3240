#include "internal/app/trim.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace kavel::app {

bool TrimSchedule::Tick(const LoadReading& now) {
  if (!started_) {
    started_ = true;
    last_ = now;
    return false;
  }
  const std::uint64_t load = now.requests > last_.requests ? now.requests - last_.requests : 0;
  const bool grew = now.resident_bytes > last_.resident_bytes + kGrowthBytes;
  last_ = now;

  const std::uint64_t peak = *std::max_element(loads_.begin(), loads_.end());
  const bool busy = load > kQuietRequests && 2 * load >= peak;
  loads_[ticks_ % kPeakTicks] = load;
  ++ticks_;

  if (grew || (was_busy_ && !busy)) {
    trims_left_ = kTrims;
    gap_ = 1;
    next_due_ = ticks_ + 1;
  }
  was_busy_ = busy;

  if (trims_left_ == 0 || ticks_ < next_due_ || busy) return false;
  --trims_left_;
  gap_ *= 2;
  next_due_ = ticks_ + gap_;
  return true;
}

std::uint64_t ResidentBytes() {
  // "size resident shared text lib data dt", in pages; the kernel keeps these as counters,
  // so reading them costs the same however the heap looks.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void TrimAllocator() { ::malloc_trim(0); }

void KeepFreedMemory() {
  // Fixed thresholds: with their defaults the allocator also moves them as it sees fit.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

IdleTrimmer::IdleTrimmer(Read read, Trim trim, core::Duration tick)
    : thread_([this, read = std::move(read), trim = std::move(trim), tick] {
        Loop(read, trim, tick);
      }) {}

IdleTrimmer::~IdleTrimmer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void IdleTrimmer::Loop(Read read, Trim trim, core::Duration tick) {
  TrimSchedule schedule;
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, tick, [this] { return stop_; })) {
    lock.unlock();
    if (schedule.Tick(read())) trim();
    lock.lock();
  }
}

}  // namespace kavel::app
