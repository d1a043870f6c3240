#pragma once

// Private to the web package: the fibers of one event loop.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/core/fiber.h"

namespace kavel::platform::web {

// ThreadSanitizer cannot follow a switch of stacks it is not told of, and this Boost does not tell
// it: under it, handlers meant for fibers run on handler threads.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kFibersRun = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kFibersRun = false;
#else
inline constexpr bool kFibersRun = true;
#endif
#else
inline constexpr bool kFibersRun = true;
#endif

// Handlers that wait run in fibers on their loop: a wait (a socket, a condition) suspends the
// handler and the loop's thread goes on serving its other connections. Everything here runs on
// the loop's thread, but for Wake::Fire and for Finish after the thread has stopped.
class Fibers final : public core::fiber::Host {
 public:
  explicit Fibers(boost::asio::io_context& ioc);
  ~Fibers() override;
  Fibers(const Fibers&) = delete;
  Fibers& operator=(const Fibers&) = delete;

  // Runs `fn` in a fiber of its own, from now until its first wait. `fn` must not throw.
  void Spawn(std::function<void()> fn);

  // Once the loop's thread has stopped, on the thread tearing it down: every wait ends at once,
  // so the suspended fibers run to their end here. One that still waits after many rounds is
  // left as it is, with its stack.
  void Finish();

  int Poll(pollfd* fds, nfds_t n, int timeout_ms) override;
  std::shared_ptr<core::fiber::Wake> PrepareWake() override;
  bool Suspend(const std::shared_ptr<core::fiber::Wake>& wake,
               core::fiber::Clock::time_point deadline) override;

  struct Fiber;
  struct Stacks;
  struct FiberWake;
  // What a wake fired from another thread posts to; gone with the loop.
  struct Mailbox {
    std::mutex mu;
    boost::asio::io_context* ioc = nullptr;  // guarded by mu; null once the loop is gone
  };

 private:
  // From the loop to `f`, until it waits or ends.
  void Resume(Fiber& f);
  // From the running fiber back to the loop.
  void Yield();

  boost::asio::io_context& ioc_;
  std::shared_ptr<Mailbox> mailbox_;
  std::unique_ptr<Stacks> stacks_;
  std::vector<Fiber*> live_;
  Fiber* running_ = nullptr;
  bool finishing_ = false;
  // The stack the fibers return to, as AddressSanitizer needs to be told.
  const void* loop_stack_ = nullptr;
  std::size_t loop_stack_size_ = 0;
  void* loop_fake_stack_ = nullptr;
};

}  // namespace kavel::platform::web
