#pragma once

// A raw HTTP/1.1 client for the tests: it writes exactly the bytes it is given and parses
// answers just far enough to check them.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/web/header.h"
#include "internal/platform/web/server.h"
#include "internal/testsupport/loopback.h"

namespace kavel::platform::web::testing {

struct RawResponse {
  std::string proto;
  int status = 0;
  web::Header header;
  std::string body;
};

class RawConn {
 public:
  explicit RawConn(int port) : ok_(socket_.Connect(port)) {}

  bool ok() const { return ok_; }

  bool Send(std::string_view bytes) { return socket_.Send(bytes); }
  // Hangs up at once, with a reset when `reset` is set.
  void Close(bool reset = false) { socket_.Close(reset); }
  void ShutdownWrite() { socket_.ShutdownWrite(); }

  // One answer; nullopt when the connection ends or `timeout` passes first. A 1xx answer is
  // returned on its own. `head` says the request was HEAD, so no body follows.
  std::optional<RawResponse> Read(bool head = false,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t eoh;
    while ((eoh = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    RawResponse res;
    std::string_view head_text(buf_.data(), eoh + 2);
    std::size_t line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    res.proto = std::string(status_line.substr(0, status_line.find(' ')));
    res.status = std::atoi(std::string(status_line.substr(res.proto.size() + 1, 3)).c_str());
    std::size_t pos = line_end + 2;
    while (pos < head_text.size()) {
      std::size_t end = head_text.find("\r\n", pos);
      std::string_view line = head_text.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      res.header.Add(line.substr(0, colon), value);
      pos = end + 2;
    }
    buf_.erase(0, eoh + 4);
    const bool no_body = head || res.status < 200 || res.status == 204 || res.status == 304;
    if (no_body) return res;
    if (res.header.Has("Content-Length")) {
      const std::size_t n = std::stoul(res.header.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!Fill(deadline)) return std::nullopt;
      }
      res.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return res;
    }
    while (Fill(deadline)) {
    }
    res.body = std::move(buf_);
    buf_.clear();
    return res;
  }

  // True once the peer has closed (EOF or reset) within `timeout`; bytes that arrive first
  // are kept in `unread`.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return socket_.WaitClosed(timeout, &unread);
  }

  std::string unread;

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    return socket_.ReadSome(buf_, deadline) == testsupport::LoopbackSocket::ReadStatus::kData;
  }

  testsupport::LoopbackSocket socket_;
  bool ok_;
  std::string buf_;
};

// A Server on an ephemeral loopback port, serving on its own thread until destroyed.
class TestServer {
 public:
  explicit TestServer(ServerOptions options) {
    options.addr = "127.0.0.1:0";
    server_.emplace(std::move(options));
    listen_err = server_->Listen();
    if (listen_err) return;
    thread_ = std::thread([this] { serve_err = server_->Serve(); });
  }
  ~TestServer() {
    if (!stopped_) (void)Stop();
  }

  int Port() const { return server_->Port(); }
  Server& server() { return *server_; }

  // Shuts down under `timeout` and returns what Shutdown said.
  core::Error Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    stopped_ = true;
    auto ctx = core::Context::WithTimeout(core::Context::Background(), timeout);
    core::Error err = server_->Shutdown(ctx.ctx);
    if (thread_.joinable()) thread_.join();
    return err;
  }
  // Destroys the server, whatever state it is in.
  void Destroy() {
    stopped_ = true;
    if (thread_.joinable()) {
      // Serve has returned once Shutdown began; otherwise destruction ends it.
      server_.reset();
      thread_.join();
      return;
    }
    server_.reset();
  }

  core::Error listen_err;
  core::Error serve_err;

 private:
  std::optional<Server> server_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace kavel::platform::web::testing
