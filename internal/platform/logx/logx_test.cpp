/*
 * Tests the logger from its text outwards: level names, times, records and the refusal line first,
 * then threshold filtering and whole-line delivery, and last the real standard output sinks.
 * Formatting tests compare exact bytes with tables of cases, and those that depend on the time
 * zone run on a fixture that sets TZ and puts it back. Logger tests pass in a sink that gathers
 * lines in memory. Tests of the real sinks point file descriptor 1 at a pipe or a temporary file
 * and put it back before checking the text, because gtest reports on that same descriptor.
 */
#include "internal/platform/logx/logx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavel::platform::logx {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-05-01T02:00:00Z
const system_clock::time_point kNoonish = system_clock::time_point(1714528800s);

// Pins the local time zone; POSIX zone strings need no zone database.
class LocalZone : public testing::Test {
 protected:
  // An unset TZ leaves saved_ without a value, which TearDown tells apart from a TZ set to the
  // empty string.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library goes on using the zone it last read, so the restored TZ counts for later tests
    // only after tzset.
    tzset();
  }
  // POSIX zone strings count hours west of Greenwich as positive: "CST-8" is eight hours ahead of
  // UTC (+08:00) and "EST5" is five hours behind.
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Gathers lines without a lock, so it suits tests that log from one thread. The sink points back
// at this object, which must therefore outlive the last record sent through it.
class Capture {
 public:
  Sink sink() {
    // The line is copied because the view promises nothing about its bytes once the call is over.
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// A level is named after the nearest named level at or below it, and after DEBUG when it lies
// below all four: -1 is DEBUG+3, while -8 is DEBUG-4. The two extremes check the offset
// arithmetic, which stays within 64 bits: the minimum plus 4 ends in 804, and the maximum minus 8
// ends in 799.
TEST(LevelString, NamesLikeSlog) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {-8, "DEBUG-4"},
      {-5, "DEBUG-1"},
      {-4, "DEBUG"},
      {-3, "DEBUG+1"},
      {-1, "DEBUG+3"},
      {0, "INFO"},
      {2, "INFO+2"},
      {3, "INFO+3"},
      {4, "WARN"},
      {7, "WARN+3"},
      {8, "ERROR"},
      {12, "ERROR+4"},
      {std::numeric_limits<Level>::min(), "DEBUG-9223372036854775804"},
      {std::numeric_limits<Level>::max(), "ERROR+9223372036854775799"},
  };
  for (const auto& [level, want] : cases) {
    SCOPED_TRACE(level);
    EXPECT_EQ(LevelString(level), want);
  }
}

TEST_F(LocalZone, TimeIsRFC3339NanoInLocalZone) {
  struct Case {
    const char* zone;
    system_clock::time_point time;
    std::string want;
  };
  // Trailing zeros of the fraction go but leading ones stay: 5 ms prints .005 and 120 us prints
  // .00012. One nanosecond before the epoch must round down to the earlier second, giving
  // 23:59:59.999999999 and no negative fraction. The nanosecond cases compile only where
  // system_clock ticks at least that finely, as in libstdc++.
  const std::vector<Case> cases = {
      {"UTC0", kNoonish, "2024-05-01T02:00:00Z"},
      {"UTC0", kNoonish + 123ms, "2024-05-01T02:00:00.123Z"},
      {"UTC0", kNoonish + 100ms, "2024-05-01T02:00:00.1Z"},
      {"UTC0", kNoonish + 1ns, "2024-05-01T02:00:00.000000001Z"},
      {"UTC0", kNoonish + 123456789ns, "2024-05-01T02:00:00.123456789Z"},
      {"UTC0", kNoonish + 120us, "2024-05-01T02:00:00.00012Z"},
      {"UTC0", system_clock::time_point(-1ns), "1969-12-31T23:59:59.999999999Z"},
      {"CST-8", kNoonish + 5ms, "2024-05-01T10:00:00.005+08:00"},
      {"EST5", kNoonish, "2024-04-30T21:00:00-05:00"},
      {"IST-5:30", kNoonish, "2024-05-01T07:30:00+05:30"},
      {"<-0330>3:30", kNoonish, "2024-04-30T22:30:00-03:30"},
      // A zone that is not named UTC but sits at offset zero still prints Z.
      {"GMT0", kNoonish, "2024-05-01T02:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Use(c.zone);
    std::string out;
    AppendTime(out, c.time);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(LocalZone, RecordHoldsTimeLevelMessageThenAttributesInOrder) {
  Use("CST-8");
  struct Case {
    std::string name;
    std::vector<Attr> attrs;
    std::string want_tail;  // everything after "msg"
  };
  // The integer cases take both ends of the 64-bit range; the unsigned maximum does not fit a
  // signed integer, so Attr has to keep the two kinds apart. NaN and the infinities become
  // strings, which keeps the line valid JSON.
  const std::vector<Case> cases = {
      {"no attributes", {}, ""},
      {"strings keep order and are escaped",
       {Attr("b", "2"), Attr("a", "<x & \"y\">\n")},
       R"(,"b":"2","a":"\u003cx \u0026 \"y\"\u003e\n")"},
      {"signed and unsigned integers",
       {Attr("min", std::numeric_limits<std::int64_t>::min()),
        Attr("max", std::numeric_limits<std::uint64_t>::max()), Attr("port", 8080),
        Attr("count", std::size_t{3})},
       R"(,"min":-9223372036854775808,"max":18446744073709551615,"port":8080,"count":3)"},
      {"doubles as Go writes float64",
       {Attr("half", 0.5), Attr("big", 1e21), Attr("small", 1e-7), Attr("whole", 3.0)},
       R"(,"half":0.5,"big":1e+21,"small":1e-7,"whole":3)"},
      {"floats JSON cannot carry",
       {Attr("nan", std::nan("")), Attr("inf", std::numeric_limits<double>::infinity()),
        Attr("ninf", -std::numeric_limits<double>::infinity())},
       R"(,"nan":"!ERROR:json: unsupported value: NaN","inf":"!ERROR:json: unsupported value: +Inf",)"
       R"("ninf":"!ERROR:json: unsupported value: -Inf")"},
      {"flags", {Attr("on", true), Attr("off", false)}, R"(,"on":true,"off":false)"},
      {"durations in nanoseconds",
       {Attr("elapsed", 1500ms), Attr("timeout", std::chrono::nanoseconds(15'000'000'000))},
       R"(,"elapsed":1500000000,"timeout":15000000000)"},
      {"errors as their message",
       {Err(core::Error::New("serve http: address in use")), Attr("cause", core::Error())},
       R"(,"error":"serve http: address in use","cause":null)"},
      {"keys are escaped too", {Attr("a\"b", 1)}, R"(,"a\"b":1)"},
      {"repeated keys are kept", {Attr("k", 1), Attr("k", 2)}, R"(,"k":1,"k":2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The head is the same for each case: 02:00 UTC is 10:00 in CST-8, and 250 ms prints as .25.
    AppendRecord(out, kNoonish + 250ms, kLevelInfo, "api listening", c.attrs);
    EXPECT_EQ(out,
              R"({"time":"2024-05-01T10:00:00.25+08:00","level":"INFO","msg":"api listening")" +
                  c.want_tail + "}\n");
  }
}

TEST(AppendRecord, MessageAndLevelBetweenNames) {
  std::string out;
  AppendRecord(out, kNoonish, 2, "a<b>\xFF", {});
  EXPECT_NE(out.find(R"("level":"INFO+2","msg":"a\u003cb\u003e\ufffd"})"), std::string::npos)
      << out;
}

TEST(Logger, DropsRecordsBelowThreshold) {
  struct Case {
    Level threshold;
    std::vector<std::string> want_levels;
  };
  // A record passes when its level is at least the threshold. At threshold 2 the record of level 3
  // is kept and INFO, at 0, is dropped; kLevelError + 1 is 9 and drops all five.
  const std::vector<Case> cases = {
      {kLevelDebug, {"DEBUG", "INFO", "INFO+3", "WARN", "ERROR"}},
      {kLevelInfo, {"INFO", "INFO+3", "WARN", "ERROR"}},
      {2, {"INFO+3", "WARN", "ERROR"}},
      {kLevelWarn, {"WARN", "ERROR"}},
      {kLevelError + 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    Capture capture;
    Logger logger(c.threshold, capture.sink());
    logger.Debug("d");
    logger.Info("i", Attr("k", "v"));
    // Log is called directly here, past the check in Emit, so it has to apply the threshold
    // itself: at kLevelWarn this record must not reach the sink.
    logger.Log(3, "between");
    logger.Warn("w");
    logger.Error("e", Err(core::Error::New("boom")));
    // A fatal check, because the loop below indexes the captured lines by the wanted ones.
    ASSERT_EQ(capture.lines().size(), c.want_levels.size());
    for (std::size_t i = 0; i < c.want_levels.size(); ++i) {
      const std::string& line = capture.lines()[i];
      EXPECT_NE(line.find(",\"level\":\"" + c.want_levels[i] + "\","), std::string::npos) << line;
      // The first newline is also the last byte, so one call of the sink carried one line.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
  }
}

// Copies share the sink and its lock, so concurrent records never interleave.
TEST(Logger, ConcurrentRecordsStayWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  int in_sink = 0;
  bool overlapped = false;
  // in_sink counts the calls now inside the sink. The test's own lock is released between entry
  // and exit on purpose: held throughout, it would keep a second call out and hide the very
  // overlap being looked for.
  Logger logger(kLevelInfo, [&](std::string_view line) {
    {
      std::lock_guard lock(mu);
      overlapped = overlapped || in_sink > 0;
      ++in_sink;
    }
    std::string copy(line);
    // Gives another thread the chance to enter while this call is still counted as inside.
    std::this_thread::yield();
    std::lock_guard lock(mu);
    --in_sink;
    lines.push_back(std::move(copy));
  });
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the logger, so the calls stay apart only if copies
    // share one lock.
    threads.emplace_back([logger, t] {
      for (int i = 0; i < kRecords; ++i) logger.Info("tick", Attr("thread", t), Attr("i", i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kRecords});
  for (const std::string& line : lines) {
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.find('\n'), line.size() - 1);
  }
}

// The real sink: one whole line on file descriptor 1.
TEST(Logger, WritesLinesToStandardOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  Logger().Info("api listening", Attr("address", ":8080"));
  // Below the default INFO threshold, so it must add nothing to the pipe.
  Logger().Debug("hidden at the default threshold");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // Descriptor 1 was put back above and this closes the last write end. With one still open, the
  // read loop would wait for more instead of seeing the end.
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  close(fds[0]);
  // Empty output would pass here too, with npos on both sides, so the search below is needed as
  // well.
  ASSERT_EQ(got.find('\n'), got.size() - 1) << got;
  EXPECT_NE(got.find(R"(,"level":"INFO","msg":"api listening","address":":8080"})"),
            std::string::npos)
      << got;
}

TEST(Default, HelpersWriteThroughTheInstalledLogger) {
  const Logger before = Default();
  Capture capture;
  SetDefault(Logger(kLevelWarn, capture.sink()));
  Info("api listening");
  Warn("token cache refresh failed", Attr("provider", "xiaodu"));
  Error("api server stopped", Err(core::Error::New("context deadline exceeded")));
  EXPECT_EQ(Default().Threshold(), kLevelWarn);
  // Runs before the checks, which may leave the test early, and before capture is destroyed,
  // because the installed sink points into it.
  SetDefault(before);

  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_NE(capture.lines()[0].find(R"("msg":"token cache refresh failed","provider":"xiaodu"})"),
            std::string::npos);
  EXPECT_NE(
      capture.lines()[1].find(R"("msg":"api server stopped","error":"context deadline exceeded"})"),
      std::string::npos);
}

TEST_F(LocalZone, ConfigFailureLineQuotesAsSlogTextDoes) {
  Use("CST-8");
  struct Case {
    std::string message;
    std::string want_value;
  };
  const std::vector<Case> cases = {
      {"invalid HTTP_ADDR", R"("invalid HTTP_ADDR")"},
      {"invalid or missing KAVEL_BASE_URL", R"("invalid or missing KAVEL_BASE_URL")"},
      {"plain", "plain"},
      {"", R"("")"},
      {"a=b", R"("a=b")"},
      {"say\"hi\"", R"("say\"hi\"")"},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"back\\slash and space", R"("back\\slash and space")"},
      {"tab\there", R"("tab\there")"},
      {"bell\a\b\f\v", R"("bell\a\b\f\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", "del\x7f"},  // slog counts DEL as safe
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"emoji\xF0\x9F\x98\x80", "emoji\xF0\x9F\x98\x80"},
      {"nbsp\xC2\xA0", R"("nbsp\u00a0")"},
      {"zwsp\xE2\x80\x8B", R"("zwsp\u200b")"},
      {"private\xEE\x80\x80", R"("private\ue000")"},
      {"plane16\xF4\x8F\xBF\xBF", R"("plane16\U0010ffff")"},
      {"bad\xFF", R"("bad\xff")"},
      {"surrogate\xED\xA0\x80", R"("surrogate\xed\xa0\x80")"},
      {"replacement\xEF\xBF\xBD", "\"replacement\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.message));
    // The 999 ms must be cut off, not rounded up to 10:00:01.
    EXPECT_EQ(ConfigFailureLine(kNoonish + 999ms, c.message),
              "2024/05/01 10:00:00 ERROR load configuration error=" + c.want_value + "\n");
  }
}

TEST_F(LocalZone, ConfigFailureLineUsesLocalDate) {
  Use("EST5");
  // 946684800 is midnight UTC on 1 January 2000. Five hours earlier it is still 1999, so year,
  // month and day must all come from local time.
  EXPECT_EQ(ConfigFailureLine(system_clock::time_point(946684800s), "x"),
            "1999/12/31 19:00:00 ERROR load configuration error=x\n");
}

// Standard output pointed at a file for the life of the object.
class StdoutToFile {
 public:
  StdoutToFile() {
    char name[] = "/tmp/logx-stdout-XXXXXX";
    fd_ = mkstemp(name);
    // Taken after mkstemp, which replaces the X's in the buffer with the real name.
    path_ = name;
    // Text still in stdio's buffer belongs to the old output and would otherwise end up in the
    // file.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutToFile() {
    Restore();
    close(fd_);
    unlink(path_.c_str());
  }
  // A saved_ of -1 marks the work as done, so a test can restore early and the destructor's call
  // then does nothing.
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string Read() const {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      // fd_ shares its file offset with the duplicate that was written to, so a plain read would
      // start at the end. pread takes its own position.
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(BatchedStdout, EveryLineOnceAndInOrderPerThread) {
  StdoutToFile out;
  const Logger logger(kLevelInfo, BatchedStdoutSink());
  constexpr int kThreads = 8;
  // At about 90 bytes a line, 8 * 5000 lines come to some 3.6 MB. That is under the 4 MiB backlog,
  // so nothing is dropped even if the writer falls behind; much larger numbers would lose that
  // margin.
  constexpr int kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.Info("line", Attr("t", t), Attr("i", i));
    });
  }
  for (auto& th : threads) th.join();
  // Must come before Restore, or lines still waiting would go to the original output.
  FlushStdout();
  out.Restore();

  const std::string text = out.Read();
  // next[t] is the number thread t must show next. Order is promised within a thread only, so
  // lines of different threads may mix, while a lost, repeated or swapped line breaks the match.
  std::vector<int> next(kThreads, 0);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t t_at = line.find("\"t\":");
    const std::size_t i_at = line.find(",\"i\":");
    ASSERT_NE(t_at, std::string::npos) << line;
    ASSERT_NE(i_at, std::string::npos) << line;
    const int t = std::stoi(line.substr(t_at + 4));
    const int i = std::stoi(line.substr(i_at + 5));
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

// Standard output that nobody reads: the writer thread blocks on the stream. Callers must
// still return at once, dropping what does not fit, and the first batch once the stream is read
// again reports how many lines were lost.
TEST(BatchedStdout, AStalledStreamDropsLinesInsteadOfStallingCallers) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);

  const Logger logger(kLevelInfo, BatchedStdoutSink());
  // The count covers the whole process, so the test works with the difference.
  const std::uint64_t dropped_before = DroppedLines();
  const std::string filler(200, 'x');
  // Far more than the backlog holds; with callers writing their own lines this never returns.
  auto logging = std::async(std::launch::async, [&] {
    // Each line is close to 290 bytes, so 40,000 of them make over 11 MB against a backlog of 4
    // MiB.
    for (int i = 0; i < 40'000; ++i) logger.Info("line", Attr("filler", filler));
  });
  // The limit turns a stuck caller into a failed test. The result is only stored here: leaving now
  // would wait in the future's destructor with nobody reading the pipe.
  const bool returned = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

  // Read the stream again, so that whatever waits (and a blocked caller) can finish.
  std::string text;
  // Needs its own thread, because FlushStdout below waits for the pipe to be emptied.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  logging.wait();
  // Once what waited is written, the backlog has room again.
  FlushStdout();
  logger.Info("after");
  FlushStdout();
  // Both write ends have to go before the join, since the reader stops only when read finds none
  // left. Its text is looked at only after the join.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);

  EXPECT_TRUE(returned) << "a caller waited for the stream";
  const std::uint64_t dropped = DroppedLines() - dropped_before;
  EXPECT_GT(dropped, 0u);
  // The whole difference is expected in one report line.
  const std::string report =
      "\"msg\":\"log lines dropped\",\"count\":" + std::to_string(dropped) + "}";
  EXPECT_NE(text.find(report), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find("\"msg\":\"after\""), std::string::npos);
}

}  // namespace
}  // namespace kavel::platform::logx
