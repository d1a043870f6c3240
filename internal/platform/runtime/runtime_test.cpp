#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/fiber.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/jsonx/jsonx.h"
#include "internal/platform/runtime/asio.h"
#include "internal/platform/runtime/loop.h"
#include "internal/testsupport/fake_server.h"

namespace kavel::platform::runtime {
namespace {

namespace asio = boost::asio;
namespace fiber = core::fiber;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStack = 256 * 1024;

// One event loop on a thread of its own, as the server runs them.
class RunningLoop {
 public:
  RunningLoop() : thread_([this] { ioc_.run(); }) {}
  ~RunningLoop() {
    loop.Teardown();
    keep_.reset();
    thread_.join();
  }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

  // Runs `fn` as a coroutine of the loop; true once it ended, false if it did not in `limit`.
  bool Run(std::function<void()> fn, std::chrono::milliseconds limit = 10s) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    loop.Spawn([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    return ended.wait_for(limit) == std::future_status::ready;
  }

 private:
  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_{
      asio::make_work_guard(ioc_)};

 public:
  Loop loop{ioc_, kStack};

 private:
  std::thread thread_;
};

// A flag a test thread waits for, set from a coroutine without blocking it.
class Signal {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A wake that fires after its wait has ended must not resume the coroutine's next wait: that
// one would return as if woken, and the coroutine go on while what it waits for is not there.
TEST(FacadeTest, LateWakeDoesNotResumeALaterWait) {
  RunningLoop l;
  std::shared_ptr<fiber::Wake> first;
  std::shared_ptr<fiber::Wake> second;
  Signal second_waits;
  std::atomic<bool> resumed{false};
  bool fired = false;
  std::mutex mu;
  auto waits = std::async(std::launch::async, [&] {
    return l.Run([&] {
      {
        std::lock_guard lock(mu);
        first = fiber::PrepareWake();
      }
      EXPECT_FALSE(fiber::Suspend(first, Clock::now() + 1ms)) << "timed out, not woken";
      {
        std::lock_guard lock(mu);
        second = fiber::PrepareWake();
      }
      second_waits.Set();
      fired = fiber::Suspend(second, Clock::now() + 10s);
      resumed = true;
    });
  });
  ASSERT_TRUE(second_waits.Wait());
  {
    std::lock_guard lock(mu);
    first->Fire();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(resumed.load()) << "the first wait's wake resumed the second wait";
  {
    std::lock_guard lock(mu);
    second->Fire();
  }
  ASSERT_TRUE(waits.get());
  EXPECT_TRUE(fired);
}

// NotifyOne reaches a coroutine waiting on the condition, from a plain thread.
TEST(FacadeTest, NotifyOneWakesAWaitingCoroutine) {
  RunningLoop l;
  std::mutex mu;
  fiber::Condition cv;
  bool waiting = false, ready = false;
  auto waits = std::async(std::launch::async, [&] {
    return l.Run([&] {
      std::unique_lock lock(mu);
      waiting = true;
      cv.Wait(lock, [&] { return ready; });
    });
  });
  // The coroutine holds the mutex until its wait is queued.
  for (;;) {
    std::lock_guard lock(mu);
    if (waiting) {
      ready = true;
      break;
    }
  }
  cv.NotifyOne();
  EXPECT_EQ(waits.wait_for(5s), std::future_status::ready) << "the notification was lost";
  if (waits.valid()) {
    EXPECT_TRUE(waits.get());
  }
}

// A waiter that timed out left the queue: the next notification goes to one still waiting.
TEST(FacadeTest, WaiterThatTimedOutTakesNoLaterNotification) {
  RunningLoop l;
  std::mutex mu;
  fiber::Condition cv;
  Signal first_gave_up;
  bool second_waiting = false, ready = false;
  ASSERT_TRUE(l.Run([&] {
    std::unique_lock lock(mu);
    cv.WaitUntil(lock, Clock::now() + 20ms);
    first_gave_up.Set();
  }));
  ASSERT_TRUE(first_gave_up.Wait());
  auto second = std::async(std::launch::async, [&] {
    return l.Run([&] {
      std::unique_lock lock(mu);
      second_waiting = true;
      cv.Wait(lock, [&] { return ready; });
    });
  });
  for (;;) {
    std::lock_guard lock(mu);
    if (second_waiting) {
      ready = true;
      break;
    }
  }
  cv.NotifyOne();
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready)
      << "the notification went to the waiter that had given up";
  if (second.valid()) {
    EXPECT_TRUE(second.get());
  }
}

// A wait on a descriptor the loop cannot watch answers at once instead of holding its caller
// until the deadline: a number that is no descriptor, or a socket of another loop, fails; a regular
// file, whose reads never block, is ready.
TEST(FacadeTest, WaitOnASocketThatCannotBeWatchedAnswersAtOnce) {
  RunningLoop l;
  RunningLoop other;
  char path[] = "/tmp/kavel-runtime-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // No process has this many open: a number no descriptor has.
  constexpr int kNoDescriptor = 1 << 24;
  std::optional<fiber::Socket> on_other;
  ASSERT_TRUE(other.Run([&] { on_other.emplace(pair[0]); }));
  struct Case {
    const char* name;
    std::function<fiber::Waited(Clock::time_point)> wait;
    fiber::Waited want;
  };
  const Case cases[] = {
      {"a number that is no descriptor",
       [&](Clock::time_point until) {
         fiber::Socket s(kNoDescriptor);
         return s.Wait(POLLIN, until, core::Context::Background());
       },
       fiber::Waited::kFailed},
      {"a socket of another loop",
       [&](Clock::time_point until) {
         return on_other->Wait(POLLIN, until, core::Context::Background());
       },
       fiber::Waited::kFailed},
      {"a regular file",
       [&](Clock::time_point until) {
         fiber::Socket s(file);
         return s.Wait(POLLIN, until, core::Context::Background());
       },
       fiber::Waited::kReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fiber::Waited waited = fiber::Waited::kTimedOut;
    Clock::duration took{};
    ASSERT_TRUE(l.Run([&] {
      const auto start = Clock::now();
      waited = c.wait(start + 10s);
      took = Clock::now() - start;
    }));
    EXPECT_EQ(waited, c.want);
    EXPECT_LT(took, 5s);
  }
  ASSERT_TRUE(other.Run([&] { on_other.reset(); }));
  ::close(file);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A cancel wakes a wait that has no deadline at once, in a coroutine and on a plain thread;
// nothing looks at the context now and then, so a cancel that did not reach the wait would
// leave it waiting for good.
TEST(FacadeTest, CancelWakesAWaitAtOnce) {
  RunningLoop l;
  for (const bool in_coroutine : {true, false}) {
    SCOPED_TRACE(in_coroutine ? "coroutine" : "thread");
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    std::mutex mu;
    fiber::Condition cv;
    Signal waiting;
    std::atomic<Clock::rep> woke{0};
    core::Error err;
    auto wait = [&, ctx = ctx] {
      std::unique_lock lock(mu);
      waiting.Set();
      err = ctx.WaitOn(lock, cv, [] { return false; });
      woke = Clock::now().time_since_epoch().count();
    };
    auto waited = std::async(std::launch::async, [&] {
      if (in_coroutine) return l.Run(wait);
      wait();
      return true;
    });
    ASSERT_TRUE(waiting.Wait());
    std::this_thread::sleep_for(20ms);
    const auto cancelled = Clock::now();
    cancel();
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "the cancel did not wake it";
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(err, core::Canceled);
    const auto latency = Clock::time_point(Clock::duration(woke.load())) - cancelled;
    RecordProperty(
        in_coroutine ? "coroutine_wake_us" : "thread_wake_us",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(latency).count()));
    // Loose on purpose: a loaded machine may be slow to run the woken one.
    EXPECT_LT(latency, 1s);
  }
}

// Child coroutines run beside their parent on its loop, and Join waits for each.
TEST(FacadeTest, ChildrenRunBesideTheirParentAndAreJoined) {
  RunningLoop l;
  std::mutex mu;
  fiber::Condition cv;
  int inside = 0;
  std::set<std::thread::id> threads;
  bool all_in_coroutines = true;
  auto enter = [&] {
    std::unique_lock lock(mu);
    ++inside;
    threads.insert(std::this_thread::get_id());
    all_in_coroutines = all_in_coroutines && fiber::Current() != nullptr;
    cv.NotifyAll();
    // Each waits for the other two: run one after the other, they would never get here.
    while (inside < 3) cv.WaitUntil(lock, Clock::now() + 10s);
  };
  ASSERT_TRUE(l.Run([&] {
    fiber::Child a(enter);
    fiber::Child b(enter);
    enter();
    a.Join();
    b.Join();
  }));
  EXPECT_EQ(inside, 3);
  EXPECT_EQ(threads.size(), 1U);
  EXPECT_TRUE(all_in_coroutines);
}

// An Asio operation awaited under a context ends when the context is cancelled or its
// deadline passes, and completes as usual otherwise.
TEST(AwaitTest, EndsTheOperationWithItsContext) {
  RunningLoop l;
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::milliseconds deadline;
    bool write;
    boost::system::error_code want;
  };
  const Case cases[] = {
      {"cancelled", true, 10'000ms, false, asio::error::operation_aborted},
      {"deadline passed", false, 50ms, false, asio::error::operation_aborted},
      {"completed", false, 10'000ms, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    Signal started;
    boost::system::error_code ec;
    auto done = std::async(std::launch::async, [&, ctx = ctx] {
      return l.Run([&] {
        asio::posix::stream_descriptor d(Current()->ioc, ::dup(pair[0]));
        char byte = 0;
        started.Set();
        ec = Await(ctx, Clock::now() + c.deadline, [&](auto token) {
          d.async_read_some(asio::buffer(&byte, 1), std::move(token));
        });
      });
    });
    ASSERT_TRUE(started.Wait());
    std::this_thread::sleep_for(20ms);
    if (c.cancel) cancel();
    if (c.write) {
      ASSERT_EQ(::write(pair[1], "x", 1), 1);
    }
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(ec, c.want) << ec.message();
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// The deepest answer the decoder takes, and a TLS handshake, fit the configured stack; the
// deepest use seen is what the high-water mark reports.
TEST(StackTest, DeepAnswerAndTLSHandshakeFitTheConfiguredStack) {
  RunningLoop l;
  std::string deep;
  for (int i = 0; i < jsonx::kMaxUnmarshalDepth - 1; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < jsonx::kMaxUnmarshalDepth - 1; ++i) deep += "]";
  auto server = testsupport::FakeServer::Start({.tls = true});
  ASSERT_TRUE(server) << server.error().Message();
  server->On("GET", "/deep", testsupport::Answer::JSON(200, "{\"data\":" + deep + "}"));
  auto client = httpx::Client::New({.timeout = 5s, .ca_file = server->CAFile()});
  ASSERT_TRUE(client) << client.error().Message();
  core::Error decode_err;
  int status = 0;
  ASSERT_TRUE(l.Run([&] {
    const httpx::Request request{.method = "GET", .url = server->BaseURL() + "/deep"};
    auto sent = client->Send(core::Context::Background(), request, httpx::kMaxResponseBytes);
    if (!sent) {
      decode_err = sent.error();
      return;
    }
    status = sent->status;
    jsonx::Value value;
    decode_err = jsonx::Unmarshal(sent->body, value);
  }));
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(decode_err.ok()) << decode_err.Message();
  // Measured as the stack is given back, just after the coroutine's last step.
  for (int i = 0; i < 200 && StackHighWater() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(StackHighWater(), 0U);
  EXPECT_LE(StackHighWater(), kStack * kStackFactor);
  RecordProperty("stack_high_water_bytes", std::to_string(StackHighWater()));
}

}  // namespace
}  // namespace kavel::platform::runtime
