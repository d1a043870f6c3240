/*
 * Starts a child with its standard streams on /dev/null, polls until it answers or exits, and
 * kills it. Whichever function reaps the child sets pid to -1, so a later KillAndReap does nothing
 * rather than signal a reused pid.
 */
#include "internal/testsupport/redisserver/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace kavel::testsupport {

pid_t SpawnQuiet(std::vector<std::string> argv, const std::string& dir) {
  // Built before the fork, because allocating in the child of a threaded process can deadlock.
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  if (::chdir(dir.empty() ? "/tmp" : dir.c_str()) != 0) ::_exit(126);
  ::execv(raw[0], raw.data());
  ::_exit(127);
}

Started AwaitStart(pid_t& pid, const std::function<bool()>& answers,
                   std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return Started::kExited;
    }
    if (answers()) return Started::kAnswered;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is still running and pid still set, so the caller has to end it.
  return Started::kTimedOut;
}

void KillAndReap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace kavel::testsupport
