#include "internal/platform/runtime/outside.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "internal/platform/runtime/asio.h"
#include "internal/platform/runtime/loop.h"

namespace kavel::platform::runtime {

namespace {

// The handlers' default: what the outbound client and the record store need on any loop.
constexpr std::size_t kStackBytes = 256 * 1024;

// Started on first use and never stopped: it serves until the process exits, so nothing it
// holds is torn down under a thread that still calls.
struct OutsideLoop {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  Loop loop{ioc, kStackBytes};
  std::thread thread{[this] { ioc.run(); }};
};

OutsideLoop& Outside() {
  static auto* outside = new OutsideLoop;  // never freed, by design
  return *outside;
}

}  // namespace

void InCoroutine(const std::function<void()>& fn) {
  if (Current() != nullptr) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Outside().loop.Spawn([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace kavel::platform::runtime
