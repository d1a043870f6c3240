#include "internal/platform/runtime/loop.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/core/fiber.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/runtime/asio.h"

#if defined(__SANITIZE_ADDRESS__)
#define KAVEL_RUNTIME_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVEL_RUNTIME_ASAN 1
#endif
#endif
#if defined(KAVEL_RUNTIME_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace kavel::platform::runtime {

namespace asio = boost::asio;
namespace bctx = boost::context;
using Clock = std::chrono::steady_clock;

namespace {

// Stacks a loop keeps for its next coroutines, so that a request maps and unmaps none.
constexpr std::size_t kSpareStacks = 32;
// How often a stack given back is measured (a look at which of its pages were ever touched).
constexpr unsigned kMeasureEvery = 64;
// Waits a coroutine is let through at once while its loop is torn down; past them it is left
// suspended.
constexpr int kTeardownWaits = 1000;

std::atomic<std::size_t> high_water{0};

thread_local const Running* running = nullptr;

// Coroutines left suspended for good: kept reachable, never resumed nor destroyed, since
// destroying one would unwind its stack through handlers that catch everything.
std::mutex abandoned_mu;
std::vector<void*>& Abandoned() {
  static auto* kept = new std::vector<void*>;  // never freed, by design
  return *kept;
}

std::size_t PageSize() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The pages of a stack that were ever touched, counted from its top: the deepest it went.
void Measure(const bctx::stack_context& sc) {
  const std::size_t page = PageSize();
  char* base = static_cast<char*>(sc.sp) - sc.size + page;  // above the guard page
  const std::size_t usable = sc.size - page;
  std::vector<unsigned char> resident(usable / page);
  if (::mincore(base, usable, resident.data()) != 0) return;
  std::size_t deepest = 0;
  for (std::size_t i = 0; i < resident.size(); ++i) {
    if ((resident[i] & 1) != 0) {
      deepest = usable - i * page;
      break;
    }
  }
  std::size_t seen = high_water.load(std::memory_order_relaxed);
  while (deepest > seen) {
    if (high_water.compare_exchange_weak(seen, deepest)) {
      metrics::SetCoroutineStackHighWater(deepest);
      break;
    }
  }
}

}  // namespace

struct Coroutine;
class WatchImpl;

// One awaited Asio operation's cancellation; on the loop's thread.
struct Cancellation::State {
  std::shared_ptr<Loop::State> loop;
  asio::cancellation_signal signal;
  bool done = false;
  bool timed_out = false;
  bool context_ended = false;
  void End(bool by_timer) {
    if (done) return;
    done = true;
    (by_timer ? timed_out : context_ended) = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

struct Loop::State : std::enable_shared_from_this<Loop::State> {
  State(asio::io_context& c, std::size_t bytes)
      : ioc(c),
        stack_bytes((std::max<std::size_t>(bytes, PageSize()) * kStackFactor + PageSize() - 1) /
                    PageSize() * PageSize()) {}
  ~State() {
    for (bctx::stack_context& sc : spare)
      bctx::protected_fixedsize_stack(stack_bytes).deallocate(sc);
  }

  asio::io_context& ioc;
  const std::size_t stack_bytes;

  // On the loop's thread only.
  std::vector<bctx::stack_context> spare;
  unsigned given_back = 0;
  bool tearing_down = false;
  std::unordered_set<Coroutine*> live;
  std::unordered_set<Cancellation::State*> awaiting;  // Asio operations awaited

  // What other threads post to; closed with the loop.
  std::mutex mail_mu;
  bool open = true;  // guarded by mail_mu

  // The sockets registered with the loop; they let go of it before it goes.
  std::mutex watch_mu;
  bool watching = true;                    // guarded by watch_mu
  std::unordered_set<WatchImpl*> watches;  // guarded by watch_mu

  bool OnLoop() const { return ioc.get_executor().running_in_this_thread(); }

  template <class F>
  void Post(F&& f) {
    if (OnLoop()) {
      asio::post(ioc, std::forward<F>(f));
      return;
    }
    std::lock_guard lock(mail_mu);
    if (open) asio::post(ioc, std::forward<F>(f));
  }

  void Start(std::function<void()> fn);
  void BeginTeardown();

  bctx::stack_context TakeStack() {
    if (!spare.empty()) {
      bctx::stack_context sc = spare.back();
      spare.pop_back();
      return sc;
    }
    return bctx::protected_fixedsize_stack(stack_bytes).allocate();
  }

  void GiveBack(bctx::stack_context& sc) {
    if (given_back++ % kMeasureEvery == 0 || spare.size() >= kSpareStacks) Measure(sc);
    if (spare.size() < kSpareStacks) {
      spare.push_back(sc);
    } else {
      bctx::protected_fixedsize_stack(stack_bytes).deallocate(sc);
    }
  }
};

// One coroutine as its waits see it. Its timer lives on its stack: this record may outlive
// the loop in a wake held elsewhere, the timer may not.
struct Coroutine final : core::fiber::Host, std::enable_shared_from_this<Coroutine> {
  explicit Coroutine(std::shared_ptr<Loop::State> l) : loop(std::move(l)) {}

  std::shared_ptr<Loop::State> loop;
  // While it runs, on the loop's thread only:
  const asio::yield_context* yield = nullptr;
  asio::steady_timer* timer = nullptr;
  bctx::stack_context stack{};
  std::uint64_t gen = 0;  // of the latest wake prepared
  bool waiting = false;   // suspended in Suspend for the wake of `gen`
  int teardown_waits = 0;

  // Resumes the suspension of `of` if it still waits; on the loop's thread.
  void WakeUp(std::uint64_t of) {
    if (waiting && gen == of && timer != nullptr) timer->cancel();
  }

  // Gives the loop back while `start` begins what resumes the coroutine.
  template <class F>
  void Yielding(F&& start) {
    const Running* saved = running;
    running = nullptr;
    {
      core::fiber::ScopedHost outside(nullptr);
      std::forward<F>(start)();
    }
    running = saved;
  }

  std::shared_ptr<core::fiber::Wake> PrepareWake() override;
  bool Suspend(const std::shared_ptr<core::fiber::Wake>& wake, Clock::time_point deadline) override;
  std::unique_ptr<core::fiber::Watched> Watch(int fd) override;
  const void* LoopId() const override { return loop.get(); }
  void Spawn(std::function<void()> fn) override {
    loop->Post([l = loop, fn = std::move(fn)]() mutable { l->Start(std::move(fn)); });
  }

  bool TeardownYield();
};

namespace {

// Guard-paged stacks, reused by the loop that made them.
struct CachedStack {
  std::shared_ptr<Loop::State> loop;
  Coroutine* co;
  bctx::stack_context allocate() {
    co->stack = loop->TakeStack();
    return co->stack;
  }
  void deallocate(bctx::stack_context& sc) noexcept { loop->GiveBack(sc); }
};

struct CoWake final : core::fiber::Wake {
  CoWake(std::shared_ptr<Coroutine> c, std::uint64_t g) : co(std::move(c)), gen(g) {}
  void Fire() override {
    if (fired.exchange(true)) return;
    if (co->loop->OnLoop()) return co->WakeUp(gen);
    co->loop->Post([c = co, g = gen] { c->WakeUp(g); });
  }
  std::shared_ptr<Coroutine> co;
  const std::uint64_t gen;
  std::atomic<bool> fired{false};
};

}  // namespace

std::shared_ptr<core::fiber::Wake> Coroutine::PrepareWake() {
  return std::make_shared<CoWake>(shared_from_this(), ++gen);
}

bool Coroutine::Suspend(const std::shared_ptr<core::fiber::Wake>& wake,
                        Clock::time_point deadline) {
  auto& w = static_cast<CoWake&>(*wake);
  if (w.fired.load()) return true;
  if (loop->tearing_down) return TeardownYield();
  waiting = gen == w.gen;
  timer->expires_at(deadline);
  boost::system::error_code ec;
  Yielding([&] { timer->async_wait((*yield)[ec]); });
  waiting = false;
  return w.fired.load();
}

bool Coroutine::TeardownYield() {
  if (++teardown_waits <= kTeardownWaits) {
    // Through the loop, so the coroutine it may wait for gets its turn.
    boost::system::error_code ec;
    Yielding([&] { asio::post(loop->ioc, (*yield)[ec]); });
    return false;
  }
  loop->live.erase(this);
  {
    std::lock_guard lock(abandoned_mu);
    Abandoned().push_back(new std::shared_ptr<Coroutine>(shared_from_this()));
  }
#if defined(KAVEL_RUNTIME_ASAN)
  // What the stack points to is still in use: the leak checker looks there too.
  __lsan_register_root_region(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
  Yielding([&] {
    asio::async_initiate<const asio::yield_context&, void()>(
        [](auto handler) {
          using H = std::decay_t<decltype(handler)>;
          std::lock_guard lock(abandoned_mu);
          Abandoned().push_back(new H(std::move(handler)));
        },
        *yield);
  });
  return false;  // never reached
}

// ---- sockets ------------------------------------------------------------------------------

class WatchImpl final : public core::fiber::Watched {
 public:
  WatchImpl(std::shared_ptr<Loop::State> loop, asio::posix::stream_descriptor d)
      : loop_(std::move(loop)), d_(std::move(d)), seen_(std::make_shared<Readiness>()) {}

  ~WatchImpl() override {
    std::lock_guard lock(loop_->watch_mu);
    if (!d_) return;
    LetGo();
    loop_->watches.erase(this);
  }

  WatchImpl(const WatchImpl&) = delete;
  WatchImpl& operator=(const WatchImpl&) = delete;

  void Arm(short events, const std::shared_ptr<core::fiber::Wake>& wake) override {
    seen_->events = 0;
    const std::uint64_t gen = ++seen_->gen;
    armed_ = true;
    const bool out = (events & POLLOUT) != 0;
    const short ready = out ? POLLOUT : POLLIN;
    d_->async_wait(
        out ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
        [seen = seen_, gen, ready, wake](const boost::system::error_code& ec) {
          if (seen->gen != gen || ec == asio::error::operation_aborted) return;
          seen->events = ec ? static_cast<short>(POLLERR) : ready;
          wake->Fire();
        });
  }

  void Disarm() override {
    if (!armed_) return;
    armed_ = false;
    if (seen_->events == 0) {
      boost::system::error_code ignored;
      d_->cancel(ignored);
    }
    ++seen_->gen;
  }

  short Seen() const override { return seen_->events; }

  // With the loop's watch_mu held: the loop forgets the socket, which stays open.
  void LetGo() {
    (void)d_->release();
    d_.reset();
  }

 private:
  struct Readiness {
    short events = 0;
    std::uint64_t gen = 0;
  };
  std::shared_ptr<Loop::State> loop_;
  std::optional<asio::posix::stream_descriptor> d_;
  std::shared_ptr<Readiness> seen_;
  bool armed_ = false;
};

std::unique_ptr<core::fiber::Watched> Coroutine::Watch(int fd) {
  std::lock_guard lock(loop->watch_mu);
  if (!loop->watching) return nullptr;
  asio::posix::stream_descriptor d(loop->ioc);
  boost::system::error_code ec;
  d.assign(fd, ec);
  if (ec) {
    (void)d.release();
    return nullptr;
  }
  auto w = std::make_unique<WatchImpl>(loop, std::move(d));
  loop->watches.insert(w.get());
  return w;
}

// ---- the loop -----------------------------------------------------------------------------

void Loop::State::Start(std::function<void()> fn) {
  auto co = std::make_shared<Coroutine>(shared_from_this());
  live.insert(co.get());
  asio::spawn(
      asio::any_io_executor(ioc.get_executor()), std::allocator_arg,
      CachedStack{shared_from_this(), co.get()},
      [co, fn = std::move(fn)](asio::yield_context yield) mutable {
        asio::steady_timer timer(co->loop->ioc);
        const Running view{co->loop->ioc, yield};
        co->yield = &yield;
        co->timer = &timer;
        running = &view;
        {
          core::fiber::ScopedHost host(co.get());
          fn();
          fn = nullptr;
        }
        running = nullptr;
        co->timer = nullptr;
        co->yield = nullptr;
        co->loop->live.erase(co.get());
      },
      asio::detached);
}

void Loop::State::BeginTeardown() {
  tearing_down = true;
  for (Coroutine* co : std::vector<Coroutine*>(live.begin(), live.end())) co->WakeUp(co->gen);
  for (Cancellation::State* c :
       std::vector<Cancellation::State*>(awaiting.begin(), awaiting.end())) {
    c->End(false);
  }
}

Loop::Loop(asio::io_context& ioc, std::size_t stack_bytes)
    : state_(std::make_shared<State>(ioc, stack_bytes)) {}

Loop::~Loop() {
  {
    std::lock_guard lock(state_->mail_mu);
    state_->open = false;
  }
  std::lock_guard lock(state_->watch_mu);
  state_->watching = false;
  for (WatchImpl* w : state_->watches) w->LetGo();
  state_->watches.clear();
}

void Loop::Spawn(std::function<void()> fn) {
  state_->Post([s = state_, fn = std::move(fn)]() mutable { s->Start(std::move(fn)); });
}

void Loop::Teardown() {
  state_->Post([s = state_] { s->BeginTeardown(); });
}

std::size_t StackHighWater() { return high_water.load(std::memory_order_relaxed); }

const Running* Current() { return running; }

// ---- awaiting Asio operations -------------------------------------------------------------

namespace {

struct CancelWake final : core::fiber::Wake {
  explicit CancelWake(std::shared_ptr<Cancellation::State> s) : state(std::move(s)) {}
  void Fire() override {
    if (fired.exchange(true)) return;
    if (state->loop->OnLoop()) return state->End(false);
    state->loop->Post([s = state] { s->End(false); });
  }
  std::shared_ptr<Cancellation::State> state;
  std::atomic<bool> fired{false};
};

}  // namespace

Cancellation::Cancellation(const core::Context& ctx, Clock::time_point deadline)
    : state_(std::make_shared<State>()) {
  auto* co = static_cast<Coroutine*>(core::fiber::Current());
  state_->loop = co->loop;
  // A loop being torn down ends every operation awaited on it, and each new one at once.
  if (co->loop->tearing_down) state_->End(false);
  co->loop->awaiting.insert(state_.get());
  timer_.emplace(co->loop->ioc, deadline);
  timer_->async_wait([s = state_](const boost::system::error_code& ec) {
    if (!ec) s->End(true);
  });
  hook_ = std::make_unique<core::Context::EndHook>(ctx, std::make_shared<CancelWake>(state_));
}

Cancellation::~Cancellation() {
  hook_.reset();
  state_->loop->awaiting.erase(state_.get());
  state_->done = true;
  timer_->cancel();
}

asio::cancellation_slot Cancellation::slot() { return state_->signal.slot(); }
bool Cancellation::timed_out() const { return state_->timed_out; }
bool Cancellation::context_ended() const { return state_->context_ended; }

namespace detail {

void Yielding(void (*start)(void*), void* arg) {
  static_cast<Coroutine*>(core::fiber::Current())->Yielding([&] { start(arg); });
}

}  // namespace detail

}  // namespace kavel::platform::runtime
