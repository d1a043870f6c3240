#pragma once

// Private to the web package: one connection.

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/web/server_core.h"

namespace kavel::platform::web {

// The body of the request a session is handling, read on demand from the connection.
class NetBody;
// A body that arrived with its header, handed to the handler as it is.
class MemoryBody;

// A connection. Its steps run on its strand, on its loop's one thread. A handler that answers
// without waiting runs there too, inside the strand; any other runs as a coroutine of the loop
// while the strand sits in the handling state, and its answer comes back through the strand.
// The body a handler asks for is read on a second strand, which owns the socket until the read
// is done.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` belongs to `loop`; made on the loop's thread, so that what the connection
  // allocates lies in that thread's arena and not beside the accept loop's socket records.
  Session(Server::Core& core, Server::Core::Loop& loop, tcp::socket socket);

  ~Session();

  void Start();
  // Shutdown: a connection waiting for a request closes now, any other after its answer.
  void CloseIfIdle();
  // Closes the socket and ends its timers, whatever the connection is doing.
  void CloseNow();
  // In a coroutine of the loop: runs the queued request's handler and passes its answer back.
  void RunQueued();

  // Called by the body reader from the handler's coroutine.
  void StartBodyRead(std::shared_ptr<NetBody> body, std::uint64_t limit);

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };

  void NextRequest();
  void WaitForRequest();
  // Gives back what the last request used, before waiting idle for the next.
  void ReleaseIdle();
  // A read buffer for a request that has begun, from the loop's spares when there is one.
  void TakeBuffer();
  // The first bytes of a request are in `buffer_`, which holds nothing else.
  void BeginRequest(Clock::time_point start);
  void ParseHeader();
  void ReadMoreHeader();
  void OnHeader();
  void Dispatch(Request request, std::shared_ptr<NetBody> body);
  // On the loop, for a handler that does not wait.
  void RunInline(Request request);
  // Back on the strand with the answer of a handler that ran as a coroutine.
  void Answered(const ResponseRecorder& rec, bool crashed, bool head);
  // Runs the server's handler (NotFound without one); false when it threw.
  bool CallHandler(ResponseRecorder& rec, Request& request);
  // After either kind of handler: a buffered body left unread closes the connection after
  // the answer, as one still on the wire does.
  void FinishHandled(const ResponseRecorder& rec, bool crashed, bool head);
  void Finish(const ResponseRecorder& rec, bool crashed, bool head, bool closing);
  void WriteAndClose(std::string bytes);
  void Write(bool close);
  void OnWritten(const boost::system::error_code& ec, bool close);
  void Linger();
  void Close();
  void SetDeadline(Clock::time_point deadline);
  void ClearDeadline() { deadline_ = kNever; }
  void StopTimer();
  void OnTimer(const boost::system::error_code& ec, Clock::time_point armed_for);
  // On the body strand.
  void ArmBodyTimer(Clock::time_point deadline);
  void ReadBodyChunk(std::shared_ptr<NetBody> body, std::uint64_t limit);
  // A chunk read into body_bytes_[had, had + want) has ended; on the body strand.
  void OnBodyChunk(boost::system::error_code ec, std::shared_ptr<NetBody> body, std::uint64_t limit,
                   std::size_t had, std::size_t want);
  void EndBodyRead(const std::shared_ptr<NetBody>& body, core::Result<std::string> result);

  // While a handler that waits runs, the socket is watched for the client's end of stream or
  // a reset, which cancels the request's context at once; handlers that run inline are not
  // worth a look at the socket. The watch peeks, so bytes of the body or of a pipelined
  // request stay for their reader; once such bytes are seen it stops, as nothing more can be
  // learnt before they are read. It pauses for body reads and resumes after.
  // On the strand, before the handler is queued, with the request's cancel function.
  void BeginWatch(core::CancelFunc cancel);
  // Starts a peek if a handler is running and no peek is pending; on the body strand.
  void Watch();
  // Cancels a pending peek, before the socket is read otherwise.
  void Unwatch();
  // After the handler has returned and its body reads have ended.
  void EndWatch();
  void OnWatch(const boost::system::error_code& ec, std::size_t n, std::uint64_t gen);
  // The client is gone: cancels the running request, and any later one on this connection.
  void PeerGone();

  Server::Core& core_;
  Server::Core::Loop& loop_;
  tcp::socket socket_;
  // Every operation on the socket is bound to it; the socket's own executor is the loop's.
  Strand strand_;
  // One timer for every limit: moving a limit later leaves it armed and it re-arms itself when
  // it fires early, so a request costs no timer operations of its own.
  asio::steady_timer timer_;
  Clock::time_point deadline_ = kNever;
  Clock::time_point armed_ = kNever;
  Strand body_strand_;
  asio::steady_timer body_timer_;
  bool body_reading_ = false;  // on the body strand
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::string remote_addr_;
  State state_ = State::kIdle;
  bool first_request_ = true;
  bool timed_out_ = false;
  Clock::time_point accepted_at_;
  Clock::time_point request_start_;
  Clock::time_point header_end_;
  bool keep_alive_ = true;
  bool body_complete_ = true;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  int proto_minor_ = 1;
  // The request waiting for its coroutine, and whether its buffered body was refused as too
  // large (read by the handler, looked at once its answer is back).
  std::optional<Request> waiting_request_;
  std::shared_ptr<NetBody> waiting_body_;
  std::shared_ptr<MemoryBody> buffered_body_;
  core::CancelFunc handler_cancel_;  // ends the queued request's context
  std::string body_bytes_;
  std::string out_;
  // Exists only while lingering; an idle connection costs little.
  std::unique_ptr<char[]> drain_;
  char idle_byte_ = 0;  // peeked at while idle, to learn that a request has begun

  std::mutex watch_mu_;
  // Set while a handler runs as a coroutine; guarded by watch_mu_, as are the next three.
  core::CancelFunc watch_cancel_;
  std::uint64_t watch_gen_ = 0;  // tells a cancelled peek from the current one
  bool watch_pending_ = false;
  char watch_byte_ = 0;
  // Once the peer has gone: stored under watch_mu_, read without it by the handler too
  // (Request::ClientGone).
  const std::shared_ptr<std::atomic<bool>> client_gone_ = std::make_shared<std::atomic<bool>>();
};

}  // namespace kavel::platform::web
