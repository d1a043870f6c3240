#pragma once

// A small bounded pool of worker threads for blocking calls a request fans out, so that no
// request starts threads of its own. Workers are started as work first needs them, up to a
// fixed number, and then kept; work is never queued behind busy workers: a pool without a
// free worker refuses it, and the caller answers that it is busy.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kavel::platform::workpool {

class Pool {
 public:
  explicit Pool(std::size_t max_workers);
  // Waits for the work taken so far, then stops the workers.
  ~Pool();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Hands `task` to a free worker (starting one if the bound allows). False, and `task` is
  // not run, when every worker is busy and no other can be started. `done`, when given, runs
  // after `task` once its worker already counts as free again, so a caller that waits for it
  // and submits again at once is never refused for this task. Neither may throw.
  [[nodiscard]] bool TrySubmit(std::function<void()> task, std::function<void()> done = nullptr);

  // Workers started so far.
  std::size_t Workers() const;

 private:
  void Work();

  const std::size_t max_workers_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> tasks_;
  std::size_t idle_ = 0;  // workers not running a task, the ones about to take one included
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kavel::platform::workpool
