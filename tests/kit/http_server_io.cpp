// The fake server's listener, its thread and plain-HTTP connections.
#include "kit/http_session.ipp"
#include "kit/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvelle::kit {

struct HttpServer::Runner {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
};

asio::awaitable<void> serve_plain(std::shared_ptr<HttpServer::State> st, tcp::socket sock, std::size_t number) {
  co_await session::serve(st, sock, sock, number, std::string());
}

namespace {
// A connection's loop that throws is a bug of the kit; say so instead of dropping the connection silently.
void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "kit::HttpServer: a connection failed: %s\n", x.what());
  }
}

// One connection's session; its socket is closed (the session's frame gone) before it is counted closed.
asio::awaitable<void> serve(std::shared_ptr<HttpServer::State> st, tcp::socket sock, asio::ssl::context* tls,
                            std::size_t number) {
  struct Closed {
    HttpServer::State& st;
    ~Closed() { st.connection_closed(); }
  } closed{*st};
  if (tls) co_await serve_tls(st, std::move(sock), *tls, number);
  else co_await serve_plain(st, std::move(sock), number);
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::State> st, HttpServer::Runner* r) {
  for (;;) {
    auto [ec, sock] = co_await r->acceptor.async_accept(kit_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !r->acceptor.is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::size_t number = st->count_connection();
    asio::co_spawn(r->io, serve(st, std::move(sock), r->tls ? &*r->tls : nullptr, number), report);
  }
}
}  // namespace

HttpServer::HttpServer(ServerOptions options)
    : state_(std::make_shared<State>()), runner_(std::make_unique<Runner>()) {
  state_->options = std::move(options);
  auto& o = state_->options;
  if (o.tls) {
    auto ck = TestCa::instance().issue(o.cert_names);
    runner_->tls.emplace(asio::ssl::context::tls_server);
    runner_->tls->use_certificate_chain(asio::buffer(ck.cert_pem));
    runner_->tls->use_private_key(asio::buffer(ck.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(o.address), o.port);
  runner_->acceptor.open(ep.protocol());
  runner_->acceptor.set_option(asio::socket_base::reuse_address(true));
  runner_->acceptor.bind(ep);
  runner_->acceptor.listen();
  state_->port = runner_->acceptor.local_endpoint().port();
  asio::co_spawn(runner_->io, accept_loop(state_, runner_.get()), asio::detached);
  runner_->thread = std::thread([r = runner_.get()] { r->io.run(); });
}

HttpServer::~HttpServer() {
  runner_->io.stop();
  if (runner_->thread.joinable()) runner_->thread.join();
}

namespace {
// The sockets behind closed_port() and the context whose services they use, in one object: members are destroyed
// in reverse order, so at exit the sockets close while their context still exists.
struct HeldPorts {
  std::mutex mutex;
  asio::io_context io;
  std::vector<tcp::socket> sockets;
};
}  // namespace

std::uint16_t closed_port(const std::string& address) {
  // The socket stays bound and never listens, for the rest of the process: a connection to it is refused, and
  // no server of a test running beside this one can be given the port in between.
  static HeldPorts held;
  std::lock_guard lock(held.mutex);
  tcp::socket socket(held.io);
  socket.open(address.find(':') == std::string::npos ? tcp::v4() : tcp::v6());
  socket.bind(tcp::endpoint(asio::ip::make_address(address), 0));
  auto port = socket.local_endpoint().port();
  held.sockets.push_back(std::move(socket));
  return port;
}

}  // namespace corvelle::kit
