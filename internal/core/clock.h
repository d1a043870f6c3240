#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace kavel::core {

// Where this service reads the time: steady time for ages and expiries inside the process,
// system time where an outside party speaks Unix time. Passed in, so tests move time by hand
// instead of sleeping.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  virtual std::chrono::system_clock::time_point SystemNow() const = 0;
};

// The process's own clocks.
std::shared_ptr<const TimeSource> RealTime();

// Time that stands still until Advance moves both clocks by the same amount. Safe to read
// and move from several threads.
class ManualTime final : public TimeSource {
 public:
  // Starts at the real current times.
  ManualTime();
  ManualTime(std::chrono::steady_clock::time_point steady,
             std::chrono::system_clock::time_point system);

  std::chrono::steady_clock::time_point SteadyNow() const override;
  std::chrono::system_clock::time_point SystemNow() const override;

  void Advance(std::chrono::nanoseconds d);

 private:
  std::atomic<std::chrono::steady_clock::rep> steady_;
  std::atomic<std::chrono::system_clock::rep> system_;
};

}  // namespace kavel::core
