#include "internal/platform/web/fibers.h"

#include <sys/epoll.h>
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
#include <system_error>
#include <unordered_map>
#include <utility>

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
// How long a timer set for a wait over may still run once no fiber waits.
constexpr auto kIdleTimerSlack = std::chrono::milliseconds(20);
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

// The socket waits of a loop's fibers. Sockets are watched through an epoll set of the loop's
// own, which the loop's reactor watches in turn: a wait re-arms its socket there with one call
// and the registration stays until the socket closes, where a registration with the reactor
// would cost two calls and a reset per wait. Every wait's deadline goes to one timer.
struct Fibers::Watch {
  struct Wait {
    Fiber* fiber;
    std::array<short, kMaxPollFds> revents{};
    bool done = false;
  };
  using Deadline = std::pair<core::fiber::Clock::time_point, std::uint64_t>;

  explicit Watch(asio::io_context& ioc) : ready(ioc), timer(ioc) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    ready.assign(fd);
  }

  // Once the loop is released, both are armed only while a wait needs them: the loop ends
  // when nothing is left to do.
  asio::posix::stream_descriptor ready;  // the epoll set; readable when a socket in it is
  bool ready_armed = false;
  bool releasing = false;  // the loop is to end once idle
  asio::steady_timer timer;
  core::fiber::Clock::time_point armed = core::fiber::Clock::time_point::max();
  std::vector<Deadline> deadlines;  // a heap, earliest first; stale entries leave when due
  // The waits in progress by id; an event or deadline of an id not here is stale.
  std::unordered_map<std::uint64_t, Wait*> waits;
  std::uint64_t next_id = 1;
};

Fibers::Fibers(asio::io_context& ioc)
    : ioc_(ioc),
      mailbox_(std::make_shared<Mailbox>()),
      stacks_(std::make_unique<Stacks>()),
      watch_(std::make_unique<Watch>(ioc)) {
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

namespace {

// Long deadlines of waits long over would pile up: past a size, the stale ones go at once.
void AddDeadline(Fibers::Watch& w, core::fiber::Clock::time_point deadline, std::uint64_t id) {
  constexpr std::size_t kPrune = 1024;
  if (w.deadlines.size() >= kPrune && w.deadlines.size() >= 4 * w.waits.size()) {
    std::erase_if(w.deadlines,
                  [&w](const Fibers::Watch::Deadline& d) { return !w.waits.contains(d.second); });
    std::make_heap(w.deadlines.begin(), w.deadlines.end(), std::greater<>());
  }
  w.deadlines.emplace_back(deadline, id);
  std::push_heap(w.deadlines.begin(), w.deadlines.end(), std::greater<>());
}

}  // namespace

int Fibers::Poll(pollfd* fds, nfds_t n, int timeout_ms) {
  if (finishing_ || n > kMaxPollFds) {
    errno = finishing_ ? ECANCELED : EINVAL;
    return -1;
  }
  Fiber& me = *running_;
  me.interrupted = false;
  Watch& w = *watch_;
  Watch::Wait wait{&me};
  const std::uint64_t id = w.next_id++;
  const int epfd = w.ready.native_handle();
  int failed = 0;
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLONESHOT | ((fds[i].events & POLLIN) != 0 ? EPOLLIN : 0u) |
                ((fds[i].events & POLLOUT) != 0 ? EPOLLOUT : 0u);
    ev.data.u64 = id * kMaxPollFds + i;
    if (::epoll_ctl(epfd, EPOLL_CTL_MOD, fds[i].fd, &ev) != 0 &&
        (errno != ENOENT || ::epoll_ctl(epfd, EPOLL_CTL_ADD, fds[i].fd, &ev) != 0)) {
      fds[i].revents = POLLNVAL;
      ++failed;
    }
  }
  if (failed == 0) {
    w.waits.emplace(id, &wait);
    if (!w.ready_armed) WaitReady();
    if (timeout_ms >= 0) {
      const auto deadline = core::fiber::Clock::now() + std::chrono::milliseconds(timeout_ms);
      AddDeadline(w, deadline, id);
      ArmTimer(deadline);
    }
    Yield();
    w.waits.erase(id);
    if (w.waits.empty()) Idle();
  }
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = static_cast<short>(fds[i].revents | wait.revents[i]);
    if (fds[i].revents != 0) ++ready;
  }
  if (ready == 0 && me.interrupted) {
    errno = ECANCELED;
    return -1;
  }
  return ready;
}

void Fibers::WaitReady() {
  watch_->ready_armed = true;
  watch_->ready.async_wait(asio::posix::descriptor_base::wait_read,
                           [this](const boost::system::error_code& ec) {
                             // A cancelled wait was disarmed by whoever cancelled it.
                             if (ec == asio::error::operation_aborted) return;
                             watch_->ready_armed = false;
                             OnReady();
                           });
}

void Fibers::Release() {
  watch_->releasing = true;
  if (watch_->waits.empty()) Idle();
}

void Fibers::Idle() {
  Watch& w = *watch_;
  // The epoll set stays watched while the loop is meant to run: a watch set up again for
  // each wait would cost a call every time.
  if (w.ready_armed && w.releasing) {
    w.ready.cancel();
    w.ready_armed = false;
  }
  // A timer due soon is left to fire, so that the next waits need not set it again; one due
  // later would hold the loop's end back.
  if (w.armed != core::fiber::Clock::time_point::max() &&
      w.armed - core::fiber::Clock::now() > kIdleTimerSlack) {
    w.timer.cancel();
    w.armed = core::fiber::Clock::time_point::max();
    w.deadlines.clear();
  }
}

void Fibers::OnReady() {
  Watch& w = *watch_;
  constexpr int kBatch = 64;
  std::array<epoll_event, kBatch> events;
  std::vector<Fiber*> due;
  for (;;) {
    const int n = ::epoll_wait(w.ready.native_handle(), events.data(), kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      const std::uint64_t id = events[k].data.u64 / kMaxPollFds;
      const std::size_t i = events[k].data.u64 % kMaxPollFds;
      auto found = w.waits.find(id);
      if (found == w.waits.end()) continue;
      Watch::Wait& wait = *found->second;
      const std::uint32_t e = events[k].events;
      wait.revents[i] = static_cast<short>(wait.revents[i] | ((e & EPOLLIN) != 0 ? POLLIN : 0) |
                                           ((e & EPOLLOUT) != 0 ? POLLOUT : 0) |
                                           ((e & EPOLLERR) != 0 ? POLLERR : 0) |
                                           ((e & EPOLLHUP) != 0 ? POLLHUP : 0));
      if (!wait.done) {
        wait.done = true;
        due.push_back(wait.fiber);
      }
    }
    if (n < kBatch) break;
  }
  for (Fiber* f : due) Resume(*f);
  // The set is empty now; the reactor tells of its next event only to a wait already there.
  if (!w.waits.empty() && !w.ready_armed) WaitReady();
}

void Fibers::ArmTimer(core::fiber::Clock::time_point deadline) {
  Watch& w = *watch_;
  if (deadline >= w.armed) return;
  w.armed = deadline;
  w.timer.expires_at(deadline);
  w.timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) OnTimer();
  });
}

void Fibers::OnTimer() {
  Watch& w = *watch_;
  w.armed = core::fiber::Clock::time_point::max();
  const auto now = core::fiber::Clock::now();
  std::vector<Fiber*> due;
  while (!w.deadlines.empty() && w.deadlines.front().first <= now) {
    const std::uint64_t id = w.deadlines.front().second;
    std::pop_heap(w.deadlines.begin(), w.deadlines.end(), std::greater<>());
    w.deadlines.pop_back();
    auto found = w.waits.find(id);
    if (found == w.waits.end() || found->second->done) continue;
    found->second->done = true;
    due.push_back(found->second->fiber);
  }
  if (w.waits.empty()) {
    w.deadlines.clear();
  } else if (!w.deadlines.empty()) {
    ArmTimer(w.deadlines.front().first);
  }
  for (Fiber* f : due) Resume(*f);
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
