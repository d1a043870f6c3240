/*
 * Supplies time either from the standard clocks or from two counters that move only on request.
 * ManualTime keeps each clock as an atomic tick count since its epoch and rebuilds a time point on
 * every read.
 */
#include "internal/core/clock.h"

namespace kavel::core {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

class Real final : public TimeSource {
 public:
  steady_clock::time_point SteadyNow() const override { return steady_clock::now(); }
  system_clock::time_point SystemNow() const override { return system_clock::now(); }
};

}  // namespace

std::shared_ptr<const TimeSource> RealTime() {
  // Initialised once, even under concurrent first calls, and shared by all callers.
  static const std::shared_ptr<const TimeSource> kReal = std::make_shared<const Real>();
  return kReal;
}

ManualTime::ManualTime() : ManualTime(steady_clock::now(), system_clock::now()) {}

ManualTime::ManualTime(steady_clock::time_point steady, system_clock::time_point system)
    : steady_(steady.time_since_epoch().count()), system_(system.time_since_epoch().count()) {}

steady_clock::time_point ManualTime::SteadyNow() const {
  return steady_clock::time_point(steady_clock::duration(steady_.load()));
}

system_clock::time_point ManualTime::SystemNow() const {
  return system_clock::time_point(system_clock::duration(system_.load()));
}

void ManualTime::Advance(std::chrono::nanoseconds d) {
  // Each addition is atomic by itself, but the pair is not: a concurrent reader may see the steady
  // clock moved and the system clock not yet.
  steady_ += std::chrono::duration_cast<steady_clock::duration>(d).count();
  system_ += std::chrono::duration_cast<system_clock::duration>(d).count();
}

}  // namespace kavel::core
