#include "internal/platform/web/fibers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cerrno>
#include <new>
#include <optional>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVEL_FIBERS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KAVEL_FIBERS_ASAN 1
#endif

#if defined(KAVEL_FIBERS_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kavel::platform::web {

namespace asio = boost::asio;
namespace bctx = boost::context;

namespace {

// Room for a handler's calls down to the TLS library; the sanitizer's own frames need more.
#if defined(KAVEL_FIBERS_ASAN)
constexpr std::size_t kStackBytes = 1024 * 1024;
#else
constexpr std::size_t kStackBytes = 256 * 1024;
#endif
// Stacks a loop keeps for its next fibers, so that a request maps and unmaps none.
constexpr std::size_t kSpareStacks = 32;
// Sockets one wait may watch; a transfer has one, two while it tries two addresses.
constexpr std::size_t kMaxPollFds = 8;
// Rounds of resuming that Finish gives the fibers it finds.
constexpr int kFinishRounds = 1000;

// Announce each switch of stacks to AddressSanitizer, which otherwise takes the new stack for a
// wild one.
void StartSwitch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                 [[maybe_unused]] std::size_t size) {
#if defined(KAVEL_FIBERS_ASAN)
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}

void FinishSwitch([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** bottom_old,
                  [[maybe_unused]] std::size_t* size_old) {
#if defined(KAVEL_FIBERS_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, bottom_old, size_old);
#endif
}

}  // namespace

// Stacks with a guard page below each, kept for reuse.
struct Fibers::Stacks {
  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> spare;  // the usable tops of unused stacks

  Stacks() = default;
  Stacks(const Stacks&) = delete;
  Stacks& operator=(const Stacks&) = delete;
  ~Stacks() {
    for (void* sp : spare) Unmap(sp);
  }

  bctx::stack_context Allocate() {
    bctx::stack_context sc;
    sc.size = kStackBytes;
    if (!spare.empty()) {
      sc.sp = spare.back();
      spare.pop_back();
      return sc;
    }
    void* base = ::mmap(nullptr, kStackBytes + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // A handler that runs past its stack faults here instead of writing over another's.
    if (::mprotect(base, page, PROT_NONE) != 0) {
      ::munmap(base, kStackBytes + page);
      throw std::bad_alloc();
    }
    sc.sp = static_cast<char*>(base) + page + kStackBytes;
    return sc;
  }

  void Deallocate(bctx::stack_context& sc) {
    if (spare.size() < kSpareStacks) {
      spare.push_back(sc.sp);
    } else {
      Unmap(sc.sp);
    }
  }

  void Unmap(void* sp) const {
    ::munmap(static_cast<char*>(sp) - kStackBytes - page, kStackBytes + page);
  }
};

struct Fibers::Fiber {
  bctx::fiber self;  // resumes the fiber; empty while it runs
  bctx::fiber back;  // inside the fiber: resumes whoever resumed it
  std::function<void()> fn;
  bool finished = false;
  // Set when Finish resumed the fiber instead of the event its wait was for.
  bool interrupted = false;
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
};

namespace {

struct PooledStack {
  Fibers::Stacks* stacks;
  Fibers::Fiber* fiber;
  bctx::stack_context allocate() {
    bctx::stack_context sc = stacks->Allocate();
    fiber->stack_bottom = static_cast<char*>(sc.sp) - sc.size;
    fiber->stack_size = sc.size;
    return sc;
  }
  void deallocate(bctx::stack_context& sc) noexcept { stacks->Deallocate(sc); }
};

}  // namespace

// One suspension waiting for a wake; its fields but `fired_` belong to the loop's thread.
struct Fibers::FiberWake final : core::fiber::Wake, std::enable_shared_from_this<FiberWake> {
  FiberWake(Fibers* host, Fiber* fiber) : host_(host), mailbox_(host->mailbox_), fiber_(fiber) {}

  void Fire() override {
    if (fired_.exchange(true)) return;
    std::lock_guard lock(mailbox_->mu);
    if (mailbox_->ioc == nullptr) return;
    asio::post(*mailbox_->ioc, [self = shared_from_this()] { self->Wakeup(false); });
  }

  bool fired() const { return fired_.load(); }
  bool waiting = false;
  bool timed_out = false;

  // On the loop's thread: resumes the fiber if this suspension still waits.
  void Wakeup(bool by_timer) {
    if (!waiting) return;
    waiting = false;
    timed_out = by_timer;
    host_->Resume(*fiber_);
  }

 private:
  Fibers* host_;
  std::shared_ptr<Mailbox> mailbox_;
  Fiber* fiber_;
  std::atomic<bool> fired_{false};
};

Fibers::Fibers(asio::io_context& ioc)
    : ioc_(ioc), mailbox_(std::make_shared<Mailbox>()), stacks_(std::make_unique<Stacks>()) {
  mailbox_->ioc = &ioc_;
}

Fibers::~Fibers() {
  Finish();
  std::lock_guard lock(mailbox_->mu);
  mailbox_->ioc = nullptr;
}

void Fibers::Spawn(std::function<void()> fn) {
  if (running_ != nullptr) {
    // Never one fiber inside another: a fiber's wait returns to the loop, not to its parent.
    asio::post(ioc_, [this, fn = std::move(fn)]() mutable { Spawn(std::move(fn)); });
    return;
  }
  auto* f = new Fiber;
  f->fn = std::move(fn);
  f->self =
      bctx::fiber(std::allocator_arg, PooledStack{stacks_.get(), f}, [this, f](bctx::fiber&& back) {
        f->back = std::move(back);
        FinishSwitch(nullptr, &loop_stack_, &loop_stack_size_);
        f->fn();
        f->fn = nullptr;
        f->finished = true;
        StartSwitch(nullptr, loop_stack_, loop_stack_size_);
        return std::move(f->back);
      });
  live_.push_back(f);
  Resume(*f);
}

void Fibers::Resume(Fiber& f) {
  running_ = &f;
  {
    core::fiber::ScopedHost host(this);
    StartSwitch(&loop_fake_stack_, f.stack_bottom, f.stack_size);
    f.self = std::move(f.self).resume();
    FinishSwitch(loop_fake_stack_, nullptr, nullptr);
  }
  running_ = nullptr;
  if (!f.finished) return;
  live_.erase(std::find(live_.begin(), live_.end(), &f));
  delete &f;
}

void Fibers::Yield() {
  Fiber& f = *running_;
  StartSwitch(&f.fake_stack, loop_stack_, loop_stack_size_);
  f.back = std::move(f.back).resume();
  FinishSwitch(f.fake_stack, &loop_stack_, &loop_stack_size_);
}

void Fibers::Finish() {
  finishing_ = true;
  for (int round = 0; round < kFinishRounds && !live_.empty(); ++round) {
    const std::vector<Fiber*> now = live_;
    // Outside any fiber, every live one is suspended.
    for (Fiber* f : now) {
      f->interrupted = true;
      Resume(*f);
    }
  }
  // What is left waits for ever; its stack stays mapped, as a stack in use must.
  live_.clear();
}

int Fibers::Poll(pollfd* fds, nfds_t n, int timeout_ms) {
  if (finishing_ || n > kMaxPollFds) {
    errno = finishing_ ? ECANCELED : EINVAL;
    return -1;
  }
  struct State {
    Fibers* host;
    Fiber* fiber;
    bool done = false;
    std::array<short, kMaxPollFds> revents{};
    void Ready(std::size_t i, short events) {
      if (i < kMaxPollFds) revents[i] = static_cast<short>(revents[i] | events);
      if (done) return;
      done = true;
      host->Resume(*fiber);
    }
  };
  Fiber& me = *running_;
  me.interrupted = false;
  auto state = std::make_shared<State>(State{this, &me});
  std::array<std::optional<asio::posix::stream_descriptor>, kMaxPollFds> watched;
  int failed = 0;
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    auto& d = watched[i].emplace(ioc_);
    boost::system::error_code ec;
    d.assign(fds[i].fd, ec);
    if (ec) {
      watched[i].reset();
      fds[i].revents = POLLNVAL;
      ++failed;
      continue;
    }
    auto on = [state, i](short events) {
      return [state, i, events](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        state->Ready(i, ec ? static_cast<short>(POLLERR) : events);
      };
    };
    if ((fds[i].events & POLLIN) != 0) {
      d.async_wait(asio::posix::descriptor_base::wait_read, on(POLLIN));
    }
    if ((fds[i].events & POLLOUT) != 0) {
      d.async_wait(asio::posix::descriptor_base::wait_write, on(POLLOUT));
    }
  }
  std::optional<asio::steady_timer> timer;
  if (failed == 0) {
    if (timeout_ms >= 0) {
      timer.emplace(ioc_, std::chrono::milliseconds(timeout_ms));
      timer->async_wait([state](const boost::system::error_code& ec) {
        if (!ec) state->Ready(kMaxPollFds, 0);
      });
    }
    Yield();
  }
  state->done = true;
  if (timer) timer->cancel();
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    if (watched[i]) {
      // Handed back, not closed: the socket belongs to the caller.
      (void)watched[i]->release();
      fds[i].revents = static_cast<short>(fds[i].revents | state->revents[i]);
    }
    if (fds[i].revents != 0) ++ready;
  }
  if (ready == 0 && me.interrupted) {
    errno = ECANCELED;
    return -1;
  }
  return ready;
}

std::shared_ptr<core::fiber::Wake> Fibers::PrepareWake() {
  return std::make_shared<FiberWake>(this, running_);
}

bool Fibers::Suspend(const std::shared_ptr<core::fiber::Wake>& wake,
                     core::fiber::Clock::time_point deadline) {
  auto w = std::static_pointer_cast<FiberWake>(wake);
  if (w->fired()) return true;
  w->waiting = true;
  std::optional<asio::steady_timer> timer;
  if (deadline != core::fiber::Clock::time_point::max()) {
    timer.emplace(ioc_, deadline);
    timer->async_wait([w](const boost::system::error_code& ec) {
      if (!ec) w->Wakeup(true);
    });
  }
  Yield();
  w->waiting = false;
  if (timer) timer->cancel();
  return w->fired() && !w->timed_out;
}

}  // namespace kavel::platform::web
