#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The Redis binaries the tests start, as children of the test process.
namespace kavel::testsupport {

// Starts argv[0] with `argv`, its standard streams on /dev/null, in `dir` (an empty one: /tmp);
// the child's pid, or -1 when it could not be forked.
pid_t SpawnQuiet(std::vector<std::string> argv, const std::string& dir);

enum class Started { kAnswered, kExited, kTimedOut };
// Polls `answers` until it holds, the child exits (it is then reaped and `pid` set to -1) or
// `limit` passes.
Started AwaitStart(pid_t& pid, const std::function<bool()>& answers,
                   std::chrono::milliseconds limit);

// Kills and reaps a running child; `pid` is -1 afterwards.
void KillAndReap(pid_t& pid);

}  // namespace kavel::testsupport
