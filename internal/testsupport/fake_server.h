#pragma once

// A loopback HTTP/1.1 server that plays an outside party in tests: scripted answers per
// method and exact path, every request recorded, faults on demand (delays, slow bodies,
// cut connections, huge bodies).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/testsupport/test_ca.h"

namespace kavel::testsupport {

struct Header {
  std::string name{};
  std::string value{};
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path, then "?" and the raw query if any
  std::string path;
  std::string query;            // raw, without "?"
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string body;
  std::chrono::steady_clock::time_point arrived;
  std::size_t connection = 0;  // which accepted connection carried it, counted from 1

  // The first value of `name`, compared without regard to ASCII case; "" when absent.
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Filler content of generated bodies: byte i is 'a' + i % 26.
std::string FillerBytes(std::size_t offset, std::size_t count);

struct Answer {
  enum class Cut {
    kNone,
    kBeforeHead,  // read the request, then close without a byte of answer
    kMidBody,  // send the head (with the full Content-Length) and cut_after body bytes, then close
  };

  int status = 200;
  std::vector<Header> headers{};  // Content-Length and Connection are added unless given
  std::string body{};
  // When set, the body is this many filler bytes, streamed without being held.
  std::optional<std::size_t> generated_body{};
  std::chrono::milliseconds delay{0};  // before the head
  // When set, the body goes out trickle_bytes at a time with this pause in between.
  std::chrono::milliseconds trickle_every{0};
  std::size_t trickle_bytes = 1;
  Cut cut = Cut::kNone;
  std::size_t cut_after = 0;
  bool close = false;  // "Connection: close", then close

  static Answer Text(int status, std::string body);  // text/plain; charset=utf-8
  static Answer JSON(int status, std::string body);  // application/json
};

// Runs on the connection's thread, possibly several at once; a handler that waits should
// wait on FakeServer::StopContext() so that shutdown is not held up.
using Handler = std::function<Answer(const RecordedRequest&)>;

class FakeServer {
 public:
  struct Options {
    bool tls = false;
    // The authority that signs the server certificate; TestCA::Shared() when null.
    std::shared_ptr<const TestCA> ca{};
  };

  // Listens on 127.0.0.1 with a free port.
  static core::Result<FakeServer> Start(Options options);
  static core::Result<FakeServer> Start() { return Start(Options{}); }

  FakeServer(FakeServer&&) noexcept;
  FakeServer& operator=(FakeServer&&) noexcept;
  // Stops accepting, cuts every connection (idle keep-alive ones too), wakes delayed
  // answers and waits for the connection threads.
  ~FakeServer();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (the certificate also names
  // localhost).
  std::string BaseURL() const;
  std::uint16_t Port() const;
  bool TLS() const;
  // The PEM file of the authority to trust; "" without TLS.
  const std::string& CAFile() const;

  // The answer to `method` `path` (exact, query ignored); replaces an earlier one.
  void On(std::string method, std::string path, Answer answer);
  void On(std::string method, std::string path, Handler handler);
  // The answer to anything not scripted; 404 "not found" unless set.
  void OnDefault(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least `count` requests arrived; false on timeout.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t AcceptedConnections() const;

  // Ends (Canceled) when the server shuts down; handlers copy it and wait with SleepFor.
  core::Context StopContext() const;

  struct Impl;

 private:
  explicit FakeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavel::testsupport
