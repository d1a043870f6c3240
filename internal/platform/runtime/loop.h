#pragma once

// The coroutines of one event loop: handlers that wait, and the children they start, run as
// Asio's stackful coroutines on the loop's io_context, each on a stack of its own with a guard
// page below it. Their waits go through core::fiber, which this implements for them.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>

namespace kavel::platform::runtime {

// Builds with a sanitizer, and unoptimised builds, give every stack this many times the size
// asked for: the sanitizer's red zones and unoptimised frames take several times the room
// (a 512-deep answer's decoding needs about 900 bytes a level unoptimised).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVEL_RUNTIME_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVEL_RUNTIME_SANITIZED 1
#endif
#endif
#if defined(KAVEL_RUNTIME_SANITIZED)
inline constexpr std::size_t kStackFactor = 8;
#elif !defined(__OPTIMIZE__)
inline constexpr std::size_t kStackFactor = 4;
#else
inline constexpr std::size_t kStackFactor = 1;
#endif

class Loop {
 public:
  // Each coroutine's stack holds `stack_bytes`, rounded up to whole pages.
  Loop(boost::asio::io_context& ioc, std::size_t stack_bytes);
  // After the loop's thread has stopped: the sockets registered with it let go of it.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts `fn` as a coroutine of this loop, from the loop's next turn; from any thread. `fn`
  // must not throw.
  void Spawn(std::function<void()> fn);

  // From any thread, while the loop's thread still runs: every wait of its coroutines ends
  // now, and every later one at once, so that they run to their end. A coroutine that keeps
  // waiting regardless is left suspended for good, with its stack, and no longer counts as
  // the loop's work.
  void Teardown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The most stack any coroutine has been seen to use, in bytes, to whole pages; measured
// when stacks are given back.
std::size_t StackHighWater();

}  // namespace kavel::platform::runtime
