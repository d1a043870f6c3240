#pragma once

// The pieces the end-to-end suites share: the binary under test as a child process, raw
// loopback sockets, and one HTTP/1.1 exchange per connection. Header only, for the e2e test
// executables (they link GoogleTest and define KAVEL_API_BINARY).
//
// With KAVEL_E2E_RECORD_DIR set, every exchange is also written there as one JSON file
// (request and answer), so that the answers can be checked against docs/openapi.yaml.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testsupport/loopback.h"

#ifndef KAVEL_API_BINARY
#error "KAVEL_API_BINARY must name the binary under test"
#endif

namespace kavel::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

// One run of the binary with its standard output and error collected.
class Process {
 public:
  Process(std::vector<std::string> args, const Env& env) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);

    args.insert(args.begin(), KAVEL_API_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only what the test sets: nothing of the caller's environment leaks into the run.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << KAVEL_API_BINARY;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, stdout_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, stderr_); });
  }

  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    for (auto& t : readers_) t.join();
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nullopt when the process is still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto until = Clock::now() + limit;
    while (true) {
      int raw = 0;
      pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits until standard output holds `text`.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stdout_.find(text) != std::string::npos; });
  }

  std::string Stdout() {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  // Standard output once the process has closed it.
  std::string FinalStdout() {
    for (auto& t : readers_) t.join();
    readers_.clear();
    return Stdout();
  }
  std::string FinalStderr() {
    for (auto& t : readers_) t.join();
    readers_.clear();
    return Stderr();
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_;
  std::string stderr_;
  std::vector<std::thread> readers_;
};

using Socket = testsupport::LoopbackSocket;
using testsupport::FreePort;
using testsupport::WaitAccepting;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

// Parses one answer from everything the server sent on a "Connection: close" exchange.
inline Response Parse(std::string raw) {
  Response r;
  r.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    std::size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
    at = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// A JSON string of arbitrary bytes: control characters escaped, the rest as it is.
inline std::string RecordString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes one exchange into KAVEL_E2E_RECORD_DIR, when it is set.
inline void Record(std::string_view method, std::string_view target,
                   const std::vector<std::string>& request_headers, std::string_view request_body,
                   const Response& r) {
  const char* dir = std::getenv("KAVEL_E2E_RECORD_DIR");
  if (dir == nullptr || *dir == '\0') return;
  static std::atomic<int> next{0};
  const std::string path = std::string(dir) + "/" + std::to_string(::getpid()) + "-" +
                           std::to_string(next.fetch_add(1)) + ".json";
  std::string headers = "[";
  for (const std::string& h : request_headers) {
    headers += (headers.size() > 1 ? "," : "") + RecordString(h);
  }
  std::string answer_headers = "{";
  for (const auto& [k, v] : r.headers) {
    std::string name = k;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer_headers +=
        (answer_headers.size() > 1 ? "," : "") + RecordString(name) + ":" + RecordString(v);
  }
  const char* test = ::testing::UnitTest::GetInstance()->current_test_info() != nullptr
                         ? ::testing::UnitTest::GetInstance()->current_test_info()->name()
                         : "";
  std::ofstream out(path);
  out << "{\"test\":" << RecordString(test) << ",\"method\":" << RecordString(method)
      << ",\"target\":" << RecordString(target) << ",\"request_headers\":" << headers
      << "],\"request_body\":" << RecordString(request_body) << ",\"status\":" << r.status
      << ",\"headers\":" << answer_headers << "},\"body\":" << RecordString(r.body) << "}\n";
}

// One request on its own connection.
inline Response Exchange(int port, std::string_view method, std::string_view target,
                         std::vector<std::string> extra_headers = {}, std::string_view body = {}) {
  Socket s;
  if (!s.Connect(port)) return {};
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& h : extra_headers) req += h + "\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  s.Send(req);
  Response r = Parse(s.ReadAll());
  Record(method, target, extra_headers, body, r);
  return r;
}

// The lines of `log` that hold the value of a credential among the settings in `env` (names
// ending in TOKEN, SECRET, _KEY or _URL with a password), each with the setting it leaks; empty
// when none does. Values shorter than 6 bytes are too common to look for.
inline std::string LeakedSecrets(const std::string& log, const Env& env) {
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& [name, value] : env) {
    const bool credential = name.ends_with("TOKEN") || name.ends_with("SECRET") ||
                            name.ends_with("_KEY") ||
                            (name.ends_with("_URL") && value.find('@') != std::string::npos);
    if (credential && value.size() >= 6) secrets.emplace_back(name, value);
  }
  std::string found;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    for (const auto& [name, value] : secrets) {
      if (line.find(value) != std::string_view::npos) {
        found += name + " in: " + std::string(line) + "\n";
      }
    }
    at = end + 1;
  }
  return found;
}

// The log records of `log` (one JSON object per line) whose "msg" is `msg`.
inline std::vector<std::string> LogRecords(const std::string& log, std::string_view msg) {
  std::vector<std::string> out;
  const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find(key) != std::string::npos) out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

}  // namespace kavel::e2e
