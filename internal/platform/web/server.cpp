/*
 * Opens the listening socket, spreads accepted connections over the event loops and ends the loops
 * again. Listen comes before Serve, which queues the first accept, starts the threads and sleeps
 * until accepting is over. A socket passes from the accept loop through Accept, OnAccept and
 * HandOff into its loop's inbox, and that loop's thread makes it a session in TakeInbox and
 * StartSession. The state under mu, with cv, tells Shutdown when no connection is left. Shutdown
 * lets running requests finish, whereas HardStop, called by the destructor, closes live sessions
 * at once.
 */
#include "internal/platform/web/server.h"

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/web/server_core.h"
#include "internal/platform/web/session.h"
#include "internal/platform/web/wire.h"

namespace kavel::platform::web {

namespace {

core::Error ListenError(const std::string& addr, std::string_view op,
                        const boost::system::error_code& ec) {
  return core::Error::New("listen tcp " + addr + ": " + std::string(op) + ": " + GoStyle(ec));
}

}  // namespace

// Round robin: with four loops the sockets go to 0, 1, 2, 3 and then 0 again. The socket is
// created on the chosen loop's executor, while the completion handler runs on the accept strand.
// next_loop needs no lock, because one accept is pending at a time and the first is queued before
// the threads start.
void Server::Core::Accept() {
  Loop& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(asio::any_io_executor(loop.ioc.get_executor()),
                         [this, &loop](const boost::system::error_code& ec, tcp::socket socket) {
                           OnAccept(ec, loop, std::move(socket));
                         });
}

void Server::Core::OnAccept(const boost::system::error_code& ec, Loop& loop, tcp::socket socket) {
  // Closing the acceptor aborts a pending accept, but an accept that had already finished still
  // arrives without an error, so is_open is asked too. Either way the chain of accepts ends here.
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
    return AcceptDone({});
  }
  if (ec) {
    // Out of descriptors or memory, or a connection reset before accept: wait and go on.
    accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(5),
                                std::chrono::milliseconds(1000));
    // Doubling zero gives zero, which the clamp raises to 5 ms; further failures in a row wait 10,
    // 20, 40 and so on up to 640, then 1000.
    accept_retry->expires_after(accept_backoff);
    accept_retry->async_wait([this](const boost::system::error_code& wait_ec) {
      if (wait_ec || !acceptor->is_open()) return AcceptDone({});
      Accept();
    });
    return;
  }
  accept_backoff = std::chrono::milliseconds(0);
  bool hand_off = false;
  {
    // Testing the flag and counting the handoff under one lock leaves Shutdown, which sets the
    // flag under mu, no moment at which a connection is neither refused nor counted.
    std::lock_guard lock(mu);
    if (shutting_down.load()) {
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      hand_off = true;
      ++handoffs;
    }
  }
  if (hand_off) HandOff(loop, std::move(socket));
  Accept();
}

void Server::Core::HandOff(Loop& loop, tcp::socket socket) {
  // Whatever the accepting thread allocates and another frees can come back, through that
  // thread's cache, as memory of a connection, next to the accept loop's pooled socket
  // records; so nothing here allocates per connection.
  bool wake = false;
  {
    std::lock_guard lock(loop.inbox_mu);
    loop.inbox.push_back(std::move(socket));
    // Three sockets that arrive before the loop's thread runs cause one post and are taken as one
    // batch, so one wake-up at a time uses the WakeSlot.
    wake = !std::exchange(loop.inbox_woken, true);
  }
  if (wake) {
    asio::post(loop.ioc, asio::bind_allocator(WakeAllocator<void>(loop.wake),
                                              [this, &loop] { TakeInbox(loop); }));
  }
}

void Server::Core::TakeInbox(Loop& loop) {
  // A handler that runs inline inside StartSession may lead to another wake-up meanwhile: each
  // call works on a batch of its own.
  std::vector<tcp::socket> batch;
  {
    std::lock_guard lock(loop.inbox_mu);
    batch.swap(loop.inbox);
    loop.inbox.swap(loop.inbox_spare);
    // Cleared under the same lock as the swap: a socket pushed later finds false and posts a new
    // wake-up instead of being stranded.
    loop.inbox_woken = false;
  }
  for (tcp::socket& socket : batch) StartSession(loop, std::move(socket));
  // Clearing destroys the moved-from sockets but keeps the vector's capacity, so the larger of the
  // two storages can serve a later batch.
  batch.clear();
  std::lock_guard lock(loop.inbox_mu);
  if (loop.inbox_spare.capacity() < batch.capacity()) loop.inbox_spare.swap(batch);
}

// Dropping the handoff and registering the session happen in one locked step, so Shutdown cannot
// find both counts at zero while this connection is in between. Start comes after unlocking, since
// a handler may run inline in it and mu is not recursive.
void Server::Core::StartSession(Loop& loop, tcp::socket socket) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    --handoffs;
    if (shutting_down.load()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      if (handoffs == 0 && sessions.empty()) cv.NotifyAll();
    } else {
      session = std::make_shared<Session>(*this, loop, std::move(socket));
      sessions.emplace(session.get(), session);
    }
  }
  if (session) session->Start();
}

void Server::Core::AcceptDone(core::Error err) {
  std::lock_guard lock(mu);
  accept_done = true;
  if (err) accept_err = err;
  cv.NotifyAll();
}

void Server::Core::StartThreads(const std::shared_ptr<Core>& self) {
  // Each thread keeps the core alive, so a handler that outlives the Server stays safe.
  auto run_loop = [self](Loop* loop) {
    for (;;) {
      try {
        // run() may be entered again after an exception without a restart; a normal return means
        // the loop ran out of work.
        loop->ioc.run();
        break;
      } catch (...) {
        // Handlers do not throw; keep the loop alive if one ever does.
      }
    }
  };
  for (const auto& loop : loops) loop_threads.emplace_back(run_loop, loop.get());
  loop_threads.emplace_back(run_loop, accept_loop.get());
}

// threads_joined lets one caller do the joining. The lock is released before that, because the
// threads being joined may still need mu.
void Server::Core::JoinThreads() {
  {
    std::lock_guard lock(mu);
    if (threads_joined) return;
    threads_joined = true;
  }
  // Nothing is left to do, so the loops return once they no longer wait for more.
  accept_loop->keep.reset();
  for (auto& loop : loops) loop->keep.reset();
  for (auto& t : loop_threads) {
    if (t.joinable()) t.join();
  }
}

void Server::Core::HardStop() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    accept_done = true;
    cv.NotifyAll();
    if (threads_joined) return;
    threads_joined = true;
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  torn_down = true;
  base_cancel();
  // Once serving, the acceptor and the retry timer belong to the strand, so closing is posted
  // there; before that no loop thread exists and a direct close is enough.
  if (serving) {
    asio::post(*accept_strand, [this] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      accept_retry->cancel();
    });
  } else if (acceptor) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  // The loops run on while their connections close and their coroutines' waits end, until
  // nothing is left for them to do.
  for (auto& s : live) s->CloseNow();
  live.clear();
  for (auto& loop : loops) {
    loop->coroutines.Teardown();
    loop->keep.reset();
  }
  accept_loop->keep.reset();
  for (auto& t : loop_threads) {
    if (t.joinable()) t.join();
  }
}

// ---- Server --------------------------------------------------------------------------------

Server::Server(ServerOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

Server::~Server() { core_->HardStop(); }

core::Error Server::ListenAndServe() {
  if (core::Error err = Listen()) return err;
  return Serve();
}

core::Error Server::Listen() {
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  if (c.shutting_down.load()) return ErrServerClosed;
  if (c.listening) return core::Error::New("web: already listening");
  const std::string& addr = c.opts.addr;

  // Splitting at the last colon lets a bracketed IPv6 host keep its own colons.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return core::Error::New("listen tcp: address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return core::Error::New("listen tcp: address " + addr + ": missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return core::Error::New("listen tcp: address " + addr + ": too many colons in address");
  }
  int port = -1;
  // At most five digits keep stoi far from overflow: 99999 parses and then fails the range check,
  // while a service name leaves port at -1.
  if (!port_text.empty() && port_text.size() <= 5 &&
      std::all_of(port_text.begin(), port_text.end(),
                  [](char ch) { return ch >= '0' && ch <= '9'; })) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) {
    return core::Error::New("listen tcp: lookup tcp/" + port_text + ": unknown port");
  }

  std::vector<tcp::endpoint> candidates;
  bool any = false;
  if (host.empty()) {
    any = true;
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(c.accept_loop->ioc);
      auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return core::Error::New("listen tcp: lookup " + host + ": no such host");
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
      }
    }
  }

  c.accept_strand.emplace(asio::make_strand(c.accept_loop->ioc));
  core::Error last;
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor acceptor(*c.accept_strand);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this host: the IPv4 wildcard comes next.
      last = ListenError(addr, "socket", ec);
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // With v6_only off, the IPv6 wildcard socket takes IPv4 connections as well, so one listener
    // covers both.
    if (any && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    // A wildcard IPv6 bind that fails for reasons other than a busy or forbidden port falls back
    // to IPv4; those two are reported at once.
    if (ec && any && ep.address().is_v6() && ec != asio::error::address_in_use &&
        ec != asio::error::access_denied) {
      last = ListenError(addr, "bind", ec);
      continue;
    }
    if (ec) return ListenError(addr, "bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ListenError(addr, "listen", ec);
    // For port 0 the system picks a port, and local_endpoint reveals which.
    c.port = acceptor.local_endpoint(ec).port();
    c.acceptor.emplace(std::move(acceptor));
    c.accept_retry.emplace(*c.accept_strand);
    c.listening = true;
    return {};
  }
  return last ? last : core::Error::New("listen tcp " + addr + ": no usable address");
}

core::Error Server::Serve() {
  std::shared_ptr<Core> c = core_;
  std::unique_lock lock(c->mu);
  if (c->shutting_down.load()) return ErrServerClosed;
  if (!c->listening) return core::Error::New("web: Serve called before Listen");
  if (c->serving) return core::Error::New("web: Serve called twice");
  c->serving = true;
  // The pending accept is the io_context's first work, so its threads do not return at once.
  c->Accept();
  c->StartThreads(c);
  // Wait gives up mu while sleeping; the loop threads need it to register sessions and to report
  // the end of accepting.
  c->cv.Wait(lock, [&] { return c->accept_done; });
  return c->accept_err ? c->accept_err : ErrServerClosed;
}

int Server::Port() const {
  std::lock_guard lock(core_->mu);
  return core_->port;
}

core::Error Server::Shutdown(const core::Context& ctx) {
  Core& c = *core_;
  std::vector<std::weak_ptr<Session>> live;
  {
    std::lock_guard lock(c.mu);
    c.shutting_down = true;
    if (!c.serving) {
      boost::system::error_code ignored;
      if (c.acceptor) c.acceptor->close(ignored);
      c.accept_done = true;
      c.cv.NotifyAll();
      return {};
    }
    for (auto& [ptr, weak] : c.sessions) live.push_back(weak);
  }
  asio::post(*c.accept_strand, [&c] {
    boost::system::error_code ignored;
    c.acceptor->close(ignored);
    c.accept_retry->cancel();
  });
  for (auto& weak : live) {
    if (auto s = weak.lock()) s->CloseIfIdle();
  }
  live.clear();
  {
    std::unique_lock lock(c.mu);
    // When the context ends first, the threads and the requests in progress run on, and the
    // destructor or another Shutdown call has to finish the job.
    if (core::Error err = ctx.WaitOn(
            lock, c.cv, [&] { return c.sessions.empty() && c.handoffs == 0 && c.accept_done; })) {
      return err;
    }
  }
  // Nothing is left to do, so the I/O threads return by themselves.
  c.JoinThreads();
  return {};
}

}  // namespace kavel::platform::web
