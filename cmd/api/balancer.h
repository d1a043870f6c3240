#pragma once

// nginx as a round-robin balancer in front of several kavel-api instances, for the e2e tests
// of instances that share their records.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kavel::e2e {

inline std::string NginxBinary() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// nginx in the foreground, as the current user, with everything it writes under `dir`.
class Balancer {
 public:
  Balancer(const std::filesystem::path& dir, int port, const std::vector<int>& upstreams) {
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << " warn;\n"
         << "events { worker_connections 256; }\nhttp {\n"
         << "  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << (dir / temp).string() << ";\n";
    }
    // Never marked down, so the turns alternate strictly; a refused connection goes on to
    // the next instance (nothing was sent), anything later is not retried.
    conf << "  upstream kavel {\n";
    for (int upstream : upstreams) {
      conf << "    server 127.0.0.1:" << upstream << " max_fails=0;\n";
    }
    conf << "  }\n  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location / {\n      proxy_pass http://kavel;\n"
         << "      proxy_next_upstream error;\n      proxy_read_timeout 30s;\n"
         << "      add_header X-Upstream $upstream_addr always;\n    }\n  }\n}\n";
    conf.close();

    const std::string binary = NginxBinary();
    std::vector<std::string> args = {binary,       "-e", (dir / "error.log").string(), "-p",
                                     dir.string(), "-c", (dir / "nginx.conf").string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Balancer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kavel::e2e
