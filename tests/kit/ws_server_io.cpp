// The WebSocket server's listener and the reading of upgrade requests; the sessions themselves are in
// ws_session_io.cpp.
#include "kit/ws_server.hpp"
#include "kit/ws_session_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <type_traits>

namespace corvelle::kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using runtime::Task;

// Shared by the accept loop and the sessions through a raw pointer, so it has to outlive them;
// `active` tells the destructor when they are done. mu guards the logs and counters below it. The
// handler, options, TLS context and port are set before the accept loop starts and are just read
// afterwards.
struct WsServer::State {
  // The runtime goes last, after every socket and the acceptor that use its io_context.
  runtime::Runtime rt{2};
  WsHandler handler;
  WsServerOptions opts;
  std::shared_ptr<ssl::context> tls;
  runtime::Executor accept_ex = runtime::task_executor(rt.executor());
  tcp::acceptor acceptor{accept_ex};
  std::uint16_t port = 0;
  runtime::Signal stop;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<WsRequest> requests;
  std::vector<WsReceived> received;
  std::size_t sessions = 0;
  std::size_t active = 0;  // the accept loop and every running session

  // Notifying with mu held keeps the waiting destructor from moving on before notify_all has
  // returned.
  void finished() {
    std::lock_guard lk(mu);
    --active;
    changed.notify_all();
  }
};

namespace {

// Makes an awaited operation store its error in ec instead of throwing.
auto use_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

using Tls = ssl::stream<tcp::socket>;

// The TLS handshake (for wss) and the upgrade request; false when the connection failed first.
template <class Next>
Task<bool> read_upgrade(Next& next, UpgradeRequest& upgrade) {
  error_code ec;
  if constexpr (std::is_same_v<Next, Tls>) {
    co_await next.async_handshake(ssl::stream_base::server, use_ec(ec));
    if (ec) co_return false;
  }
  beast::flat_buffer buf;
  co_await http::async_read(next, buf, upgrade, use_ec(ec));
  co_return !ec;
}

template <class Next>
Task<void> serve(WsServer::State* st, std::size_t index, Next next) {
  UpgradeRequest upgrade;
  using namespace boost::asio::experimental::awaitable_operators;
  // Whichever finishes first cancels the other, so a client that connects and sends nothing cannot
  // hold up a stop.
  auto read = co_await (read_upgrade(next, upgrade) || st->stop.wait());
  // Such a connection is already counted in sessions() but never appears in requests().
  if (read.index() != 0 || !std::get<0>(read)) co_return;
  WsSessionSetup setup;
  setup.request = make_ws_request(upgrade, index);
  setup.handler = st->handler;
  setup.max_message = st->opts.max_message;
  setup.on_received = [st](const WsReceived& m) {
    std::lock_guard lk(st->mu);
    st->received.push_back(m);
    st->changed.notify_all();
  };
  setup.stop = &st->stop;
  {
    // Logged before the handler runs, so anything the client learns from the handler implies that
    // its request is visible in requests().
    std::lock_guard lk(st->mu);
    st->requests.push_back(setup.request);
    st->changed.notify_all();
  }
  co_await run_ws_session(std::move(next), std::move(upgrade), std::move(setup));
}

template <class Next>
Task<void> run_session(WsServer::State* st, std::size_t index, Next next) {
  // The exception ends here so that finished() still runs; without it `active` would stay above
  // zero and the destructor would wait out its full timeout.
  try {
    co_await serve(st, index, std::move(next));
  } catch (std::exception const& e) {
    std::fprintf(stderr, "ws test server: session %zu ended by an exception: %s\n", index, e.what());
  }
  st->finished();
}

Task<void> accept_loop(WsServer::State* st) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    auto session_ex = runtime::task_executor(st->rt.executor());
    // as_tuple returns an accept error as a value. Thrown, it would count as a failed branch, and
    // || would go on waiting for the stop instead of returning to the loop.
    auto r = co_await (st->acceptor.async_accept(session_ex, asio::as_tuple(asio::use_awaitable)) || st->stop.wait());
    if (r.index() == 1) break;
    auto [ec, sock] = std::get<0>(std::move(r));
    if (ec) {
      if (st->stop.is_set() || !st->acceptor.is_open()) break;
      // One failed accept does not end the server while the acceptor is still open.
      continue;
    }
    std::size_t index;
    {
      std::lock_guard lk(st->mu);
      // The old value is the index, so the first connection gets 0. `active` rises while the
      // loop's own count is still held, so it cannot touch zero before the session starts.
      index = st->sessions++;
      ++st->active;
    }
    if (st->tls) {
      Tls stream(std::move(sock), *st->tls);
      asio::co_spawn(session_ex, run_session<Tls>(st, index, std::move(stream)), asio::detached);
    } else {
      asio::co_spawn(session_ex, run_session<tcp::socket>(st, index, std::move(sock)), asio::detached);
    }
  }
  error_code ignored;
  st->acceptor.close(ignored);
  // Gives back the count of 1 that the constructor set for this loop.
  st->finished();
}

}  // namespace

WsServer::WsServer(WsHandler handler, WsServerOptions options) : state_(std::make_shared<State>()) {
  auto* st = state_.get();
  st->handler = std::move(handler);
  st->opts = std::move(options);
  // With just one of the two set, the server speaks plain ws.
  if (!st->opts.cert_pem.empty() && !st->opts.key_pem.empty()) {
    st->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    st->tls->use_certificate_chain(asio::buffer(st->opts.cert_pem));
    st->tls->use_private_key(asio::buffer(st->opts.key_pem), ssl::context::pem);
  }
  // A malformed address or a port already in use throws out of the constructor, before any task is
  // started.
  tcp::endpoint ep(asio::ip::make_address(st->opts.address), st->opts.port);
  st->acceptor.open(ep.protocol());
  st->acceptor.set_option(asio::socket_base::reuse_address(true));
  st->acceptor.bind(ep);
  st->acceptor.listen();
  // With port 0 the system picks the port at bind, so the real one is read back here for port()
  // and url().
  st->port = st->acceptor.local_endpoint().port();
  st->active = 1;
  // Comes last, because the loop reads the state from another thread as soon as it is spawned.
  asio::co_spawn(st->accept_ex, accept_loop(st), asio::detached);
}

WsServer::~WsServer() {
  auto* st = state_.get();
  // Wakes the accept loop and every session; each lowers `active` as it ends. The wait is bounded,
  // so a handler that ignores cancellation delays a test by 10 seconds at most before the runtime
  // is stopped.
  st->stop.set();
  {
    std::unique_lock lk(st->mu);
    st->changed.wait_for(lk, std::chrono::seconds(10), [st] { return st->active == 0; });
  }
  st->rt.stop();
}

std::uint16_t WsServer::port() const { return state_->port; }
const std::string& WsServer::address() const { return state_->opts.address; }

std::string WsServer::url(std::string_view target, std::string_view host) const {
  std::string h(host.empty() ? std::string_view(state_->opts.address) : host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  std::string out = state_->tls ? "wss://" : "ws://";
  out += h + ":" + std::to_string(state_->port);
  if (target.empty() || target.front() != '/') out += '/';
  out += target;
  return out;
}

std::vector<WsRequest> WsServer::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

std::vector<WsReceived> WsServer::received() const {
  std::lock_guard lk(state_->mu);
  return state_->received;
}

std::size_t WsServer::sessions() const {
  std::lock_guard lk(state_->mu);
  return state_->sessions;
}

bool WsServer::wait_received(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  // Counts messages from all sessions since the server started, not since this call, so n is a
  // running total.
  return state_->changed.wait_for(lk, timeout, [&] { return state_->received.size() >= n; });
}

}  // namespace corvelle::kit
