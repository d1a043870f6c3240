/*
 * Runs tasks on threads started on demand, with `mu_` guarding the queue, the idle count and the
 * thread list. `TrySubmit` queues a task only if a worker can be promised to it, and `Work` takes
 * it from there.
 */
#include "internal/platform/workpool/workpool.h"

#include <system_error>
#include <utility>

namespace kavel::platform::workpool {

Pool::Pool(std::size_t max_workers) : max_workers_(max_workers) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool Pool::TrySubmit(std::function<void()> task, std::function<void()> done) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Every task waiting is already promised to an idle worker.
  if (idle_ == tasks_.size()) {
    if (workers_.size() >= max_workers_) return false;
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      return false;  // the system has no thread to give: busy, not broken
    }
    ++idle_;
  }
  tasks_.emplace_back(std::move(task), std::move(done));
  ready_.notify_one();
  return true;
}

std::size_t Pool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void Pool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    // Reached only when stopping; queued tasks are drained first.
    if (tasks_.empty()) return;
    auto [task, done] = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    task();
    lock.lock();
    // Counted before `done` runs, so whoever it wakes can submit at once.
    ++idle_;
    if (done) {
      lock.unlock();
      done();
      lock.lock();
    }
  }
}

}  // namespace kavel::platform::workpool
