/*
 * Plays the server side of one WebSocket connection by running a test's handler against a Beast
 * stream over TCP or TLS. run_ws_session picks the stream type; from there WsSession forwards
 * through the virtual Impl, so handlers are written the same way for both. A phase goes from
 * upgrade to open to done: sending, receiving and closing first accept a pending upgrade, and do
 * nothing once the phase is done. Network errors come back to the handler as false or an empty
 * result. When the handler returns or the server stops, the connection is dropped.
 */
#include "kit/ws_session_io.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

namespace corvelle::kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using runtime::Task;

namespace {
auto use_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// ASCII header names are compared here; the unsigned char casts matter because tolower is
// undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::optional<std::string> WsRequest::header(std::string_view name) const {
  for (auto const& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

WsRequest make_ws_request(const UpgradeRequest& upgrade, std::size_t index) {
  WsRequest req;
  req.session = index;
  req.method = std::string(upgrade.method_string());
  req.target = std::string(upgrade.target());
  // "/v1/logs?x=1" splits into "/v1/logs" and "x=1". Without a "?", q is npos and substr(0, q)
  // takes the whole target; a second "?" stays in the query.
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  for (auto const& f : upgrade) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return req;
}

// Hides the stream type from WsSession. The virtual destructor is needed because the session
// deletes the SessionT through this base.
struct WsSession::Impl {
  virtual ~Impl() = default;
  WsRequest request;
  // Filled by receive() when it meets the client's close frame; a close answered during close() is
  // not recorded here.
  std::optional<net::WsClose> client_close;

  virtual Task<bool> accept(Headers headers) = 0;
  virtual Task<bool> refuse(unsigned status, std::string body, std::string content_type) = 0;
  virtual Task<void> hold() = 0;
  virtual Task<bool> send(bool text, std::string data) = 0;
  virtual Task<bool> send_fragmented(std::string data, std::size_t frame_size, bool text) = 0;
  virtual Task<bool> ping(std::string payload) = 0;
  virtual Task<bool> send_raw(std::string bytes) = 0;
  virtual Task<std::optional<WsReceived>> receive() = 0;
  virtual Task<bool> close(std::uint16_t code, std::string reason) = 0;
  virtual void drop() = 0;
  virtual void reset() = 0;
};

namespace {

template <class Next>
struct SessionT final : WsSession::Impl {
  enum class Phase { upgrade, open, done };

  SessionT(Next next, UpgradeRequest up, const WsSessionSetup& setup)
      : on_received(setup.on_received), ws(std::move(next)), upgrade(std::move(up)) {
    request = setup.request;
    // A longer message makes the read fail, which receive() reports as nothing.
    ws.read_message_max(setup.max_message);
    ws.auto_fragment(false);  // a message goes out as one frame, however large
  }

  // Refers into the WsSessionSetup, which run() keeps in its coroutine frame until after the
  // session is destroyed.
  const std::function<void(const WsReceived&)>& on_received;
  websocket::stream<Next> ws;
  beast::flat_buffer buf;
  UpgradeRequest upgrade;
  Phase phase = Phase::upgrade;

  // The TCP socket itself, beneath WebSocket and, for wss, beneath TLS.
  tcp::socket& socket() { return beast::get_lowest_layer(ws); }

  // Lets a handler skip accept(): the first send or receive completes the upgrade without extra
  // headers.
  Task<bool> ensure_open() {
    if (phase == Phase::upgrade) co_return co_await accept({});
    co_return phase == Phase::open;
  }

  Task<bool> accept(Headers headers) override {
    // A repeated accept is no error: it reports whether the connection is open and ignores its
    // headers.
    if (phase != Phase::upgrade) co_return phase == Phase::open;
    // Has to be installed before async_accept, which builds the response. set() replaces a field
    // of the same name, so of duplicate names the last one wins.
    ws.set_option(websocket::stream_base::decorator([h = std::move(headers)](websocket::response_type& res) {
      for (auto const& [name, value] : h) res.set(name, value);
    }));
    error_code ec;
    // The request was already read from the connection, so it is passed in rather than read again.
    co_await ws.async_accept(upgrade, use_ec(ec));
    phase = ec ? Phase::done : Phase::open;
    co_return !ec;
  }

  Task<bool> refuse(unsigned status, std::string body, std::string content_type) override {
    if (phase != Phase::upgrade) co_return false;
    // Set before the write, so no later call can try to accept an upgrade that was refused.
    phase = Phase::done;
    // 11 is Beast's notation for HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    if (!body.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    error_code ec;
    // Writes to the layer below the WebSocket, so the response goes out as plain HTTP, still
    // encrypted for wss.
    co_await http::async_write(ws.next_layer(), res, use_ec(ec));
    drop();
    co_return !ec;
  }

  // Reads and discards raw bytes just to notice the peer leaving. For wss this bypasses TLS and
  // spoils its stream, so the phase ends as done and nothing can be sent afterwards.
  Task<void> hold() override {
    char scratch[512];
    for (;;) {
      error_code ec;
      co_await socket().async_read_some(asio::buffer(scratch), use_ec(ec));
      if (ec) break;
    }
    phase = Phase::done;
  }

  Task<bool> send(bool text, std::string data) override {
    if (!co_await ensure_open()) co_return false;
    error_code ec;
    ws.text(text);
    // data is this coroutine's own copy, so the buffer stays valid until the write completes.
    co_await ws.async_write(asio::buffer(data), use_ec(ec));
    co_return !ec;
  }

  Task<bool> send_fragmented(std::string data, std::size_t frame_size, bool text) override {
    if (!co_await ensure_open()) co_return false;
    // A size of 0 would never advance `at` and would loop forever.
    if (frame_size == 0) frame_size = 1;
    ws.text(text);
    std::size_t at = 0;
    // 10 bytes with a frame size of 4 go out as 4, 4 and 2, the last one marked final. Testing at
    // the end lets an empty message still send its one empty final frame.
    do {
      std::size_t n = std::min(frame_size, data.size() - at);
      bool fin = at + n == data.size();
      error_code ec;
      co_await ws.async_write_some(fin, asio::buffer(data.data() + at, n), use_ec(ec));
      if (ec) co_return false;
      at += n;
    } while (at < data.size());
    co_return true;
  }

  Task<bool> ping(std::string payload) override {
    if (!co_await ensure_open()) co_return false;
    websocket::ping_data pd;
    // Control frames carry at most 125 bytes of payload; a longer one is turned down here with the
    // connection left open.
    if (payload.size() > pd.max_size()) co_return false;
    pd.assign(payload.data(), payload.size());
    error_code ec;
    co_await ws.async_ping(pd, use_ec(ec));
    co_return !ec;
  }

  Task<bool> send_raw(std::string bytes) override {
    if (!co_await ensure_open()) co_return false;
    error_code ec;
    // Goes around the WebSocket framing, so the caller supplies complete frames, header included.
    co_await asio::async_write(ws.next_layer(), asio::buffer(bytes), use_ec(ec));
    co_return !ec;
  }

  Task<std::optional<WsReceived>> receive() override {
    if (!co_await ensure_open()) co_return std::nullopt;
    error_code ec;
    // async_read appends, so the previous message has to be cleared first.
    buf.clear();
    co_await ws.async_read(buf, use_ec(ec));
    if (ec) {
      if (ec == websocket::error::closed) {
        auto const& r = ws.reason();
        // 1005 is the code RFC 6455 reserves for a close frame that carried no status.
        client_close = net::WsClose{r.code == websocket::close_code::none ? std::uint16_t(1005) : std::uint16_t(r.code),
                                    std::string(r.reason.data(), r.reason.size())};
      }
      phase = Phase::done;
      co_return std::nullopt;
    }
    WsReceived m{request.session, ws.got_text(), beast::buffers_to_string(buf.data())};
    // Logged before the handler gets the message, so a reply to it implies that it is already in
    // received().
    if (on_received) on_received(m);
    co_return m;
  }

  Task<bool> close(std::uint16_t code, std::string reason) override {
    if (!co_await ensure_open()) co_return false;
    auto closing = [this](websocket::close_reason cr) -> Task<bool> {
      error_code ec;
      co_await ws.async_close(cr, use_ec(ec));
      co_return !ec;
    };
    websocket::close_reason cr;  // code 0: a close frame without a status code
    if (code != 0) cr = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    // The lambda and cr live until the race is over, since it is awaited right here. On a timeout
    // r.end is not done and the result is false without reading r.value.
    auto r = co_await runtime::race(closing(cr), std::chrono::seconds(5));
    drop();
    co_return r.end == runtime::RaceEnd::done && *r.value;
  }

  // Errors are ignored so that it can be called again after close(), refuse() or reset(). It acts
  // on the TCP socket directly, so a wss client gets no TLS close_notify.
  void drop() override {
    phase = Phase::done;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  void reset() override {
    phase = Phase::done;
    error_code ignored;
    // A zero linger time makes close() send a reset instead of an orderly end of stream.
    socket().set_option(asio::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
  }
};

template <class Next>
Task<void> run(Next next, UpgradeRequest upgrade, WsSessionSetup setup) {
  auto impl = std::make_unique<SessionT<Next>>(std::move(next), std::move(upgrade), setup);
  // Stays valid after the move below, because the session owns the object until this coroutine
  // ends.
  auto* s = impl.get();
  const std::size_t index = setup.request.session;
  WsSession session(std::move(impl));
  // A server that stops closes the connection, which ends whatever the handler waits on.
  auto on_stop = [&]() -> Task<void> {
    if (co_await setup.stop->wait()) s->drop();
  };
  using namespace boost::asio::experimental::awaitable_operators;
  try {
    if (setup.stop) {
      // A handler that returns first cancels the wait for the stop, so the session does not linger
      // until the server ends.
      co_await (setup.handler(session) || on_stop());
    } else {
      co_await setup.handler(session);
    }
  } catch (std::exception const& e) {
    std::fprintf(stderr, "ws test server: session %zu ended by an exception: %s\n", index, e.what());
  }
  // Covers handlers that return without closing; after an earlier close it has no effect.
  s->drop();
}

}  // namespace

// Not a coroutine itself: the arguments move straight into the frame of run(), which keeps them
// alive.
Task<void> run_ws_session(tcp::socket socket, UpgradeRequest upgrade, WsSessionSetup setup) {
  return run<tcp::socket>(std::move(socket), std::move(upgrade), std::move(setup));
}

Task<void> run_ws_session(asio::ssl::stream<tcp::socket> stream, UpgradeRequest upgrade, WsSessionSetup setup) {
  return run<asio::ssl::stream<tcp::socket>>(std::move(stream), std::move(upgrade), std::move(setup));
}

WsSession::WsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsSession::~WsSession() = default;
const WsRequest& WsSession::request() const { return impl_->request; }
std::size_t WsSession::index() const { return impl_->request.session; }
// This and the calls below return the Impl's task directly; their arguments are moved into its
// coroutine frame, so nothing refers back to the caller's strings.
Task<bool> WsSession::accept() { return impl_->accept({}); }
Task<bool> WsSession::accept(Headers headers) { return impl_->accept(std::move(headers)); }
// With an empty body no Content-Type is sent.
Task<bool> WsSession::refuse(unsigned status) { return impl_->refuse(status, {}, {}); }
Task<bool> WsSession::refuse(unsigned status, std::string body) {
  return impl_->refuse(status, std::move(body), "application/json");
}
Task<bool> WsSession::refuse(unsigned status, std::string body, std::string content_type) {
  return impl_->refuse(status, std::move(body), std::move(content_type));
}
Task<void> WsSession::hold() { return impl_->hold(); }
Task<bool> WsSession::send_text(std::string text) { return impl_->send(true, std::move(text)); }
Task<bool> WsSession::send_binary(std::string data) { return impl_->send(false, std::move(data)); }
Task<bool> WsSession::send_fragmented(std::string data, std::size_t frame_size, bool text) {
  return impl_->send_fragmented(std::move(data), frame_size, text);
}
Task<bool> WsSession::ping() { return impl_->ping({}); }
Task<bool> WsSession::ping(std::string payload) { return impl_->ping(std::move(payload)); }
Task<bool> WsSession::send_raw(std::string bytes) { return impl_->send_raw(std::move(bytes)); }
Task<std::optional<WsReceived>> WsSession::receive() { return impl_->receive(); }
// Empty until receive() has returned nothing because of a close frame; it also stays empty when
// the connection simply broke.
std::optional<net::WsClose> WsSession::client_close() const { return impl_->client_close; }
Task<bool> WsSession::close(std::uint16_t code) { return impl_->close(code, {}); }
Task<bool> WsSession::close(std::uint16_t code, std::string reason) { return impl_->close(code, std::move(reason)); }
void WsSession::drop() { impl_->drop(); }
void WsSession::reset() { impl_->reset(); }

}  // namespace corvelle::kit
