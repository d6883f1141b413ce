// The WebSocket client's Beast code. A connection reads in the background, one message at a time and only
// when a reader asks for one, so that a cancelled read() never cancels the Beast read: cancelling a Beast
// read in the middle of a frame would leave the stream unusable.
#include "net/proxy_lookup.hpp"
#include "net/tunnel.hpp"
#include "net/websocket.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <type_traits>

namespace corvelle::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using runtime::Task;

namespace {

// Sends an operation's failure into `ec` instead of throwing it from the co_await. The token keeps
// a reference, so `ec` must outlive the operation; the callers keep it in their coroutine frame.
auto use_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Leaves os_cause and os_code unset; classify and tunnel_error fill them in where a system error
// lies behind the failure.
WsError fail(ErrorKind kind, WsFault fault, std::string cause) {
  WsError e;
  e.kind = kind;
  e.cause = std::move(cause);
  e.fault = fault;
  return e;
}

// System texts start upper-case ("Connection refused"); our causes are lower-case phrases.
std::string cause_of(error_code const& ec) {
  std::string m = ec.message();
  // A second capital marks an acronym, so "Connection refused" becomes "connection refused" while
  // a text that starts with "SSL" stays as it is.
  if (m.size() > 1 && m[0] >= 'A' && m[0] <= 'Z' && !(m[1] >= 'A' && m[1] <= 'Z')) m[0] = char(m[0] - 'A' + 'a');
  return m;
}

bool is_unreachable(error_code const& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::connection_refused || ec == errc::host_unreachable || ec == errc::network_unreachable ||
         ec == errc::address_not_available;
}

// classify_cause takes end of stream and stream_truncated out before it asks this, so there they
// become `ended`, not `dropped`.
bool is_drop(error_code const& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::eof || ec == errc::connection_reset || ec == errc::connection_aborted ||
         ec == errc::broken_pipe || ec == errc::not_connected || ec == ssl::error::stream_truncated;
}

// Compares categories, not values: any one code of the enum serves to fetch the category that all
// its codes share.
bool is_websocket_error(error_code const& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

bool is_http_error(error_code const& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category();
}

// Two categories count: OpenSSL's own errors and those of Asio's TLS stream layer,
// stream_truncated among them.
bool is_tls_error(error_code const& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

// Where in its life the connection failed decides the kind of a plain I/O failure.
enum class Phase { connect, tls, upgrade, read, send };

// The order of the tests matters. The too-big and bad-payload codes belong to the WebSocket
// category and stream_truncated to a TLS one, so they must be picked out before the category tests
// claim them. The phase settles the rest: a connection reset is `dropped` (kind closed) while
// reading, but `io` with kind tls during the TLS handshake.
WsError classify_cause(error_code const& ec, Phase phase, std::size_t max_message) {
  const bool opening = phase == Phase::connect || phase == Phase::tls || phase == Phase::upgrade;
  const ErrorKind io_kind = phase == Phase::connect   ? ErrorKind::connect
                            : phase == Phase::tls     ? ErrorKind::tls
                            : phase == Phase::send    ? ErrorKind::send
                                                      : ErrorKind::body;
  // Closing the socket on this side aborts the operations pending on it, so an abort is reported
  // as a close and not as an I/O failure.
  if (ec == asio::error::operation_aborted) return fail(ErrorKind::closed, WsFault::closed, "the connection was closed");
  if (ec == beast::error::timeout) return fail(ErrorKind::timeout, WsFault::timeout, "the connection timed out");
  if (ec == websocket::error::message_too_big)
    return fail(ErrorKind::body, WsFault::too_big, "a message larger than " + std::to_string(max_message) + " bytes");
  if (ec == websocket::error::bad_frame_payload)
    return fail(ErrorKind::body, WsFault::bad_text, "a text message that is not valid utf-8");
  if ((ec == ssl::error::stream_truncated || ec == asio::error::eof) && !opening)
    return fail(ErrorKind::closed, WsFault::ended, "the connection ended without a close frame");
  if (is_tls_error(ec)) return fail(ErrorKind::tls, WsFault::tls, cause_of(ec));
  // A ping payload that is too long comes through here as well, since send_ping reports it with a
  // WebSocket code; in the send phase it gets kind send.
  if (is_websocket_error(ec) || is_http_error(ec))
    return fail(phase == Phase::send ? ErrorKind::send : ErrorKind::body, WsFault::protocol, cause_of(ec));
  if (!opening && is_drop(ec)) return fail(ErrorKind::closed, WsFault::dropped, cause_of(ec));
  if (phase == Phase::connect && is_unreachable(ec)) return fail(ErrorKind::connect, WsFault::unreachable, cause_of(ec));
  return fail(io_kind, WsFault::io, cause_of(ec));
}

// Adds the system's text and code for the transport faults alone; a TLS or protocol failure has
// its whole explanation in `cause`.
WsError classify(error_code const& ec, Phase phase, std::size_t max_message) {
  WsError e = classify_cause(ec, phase, max_message);
  if (e.fault == WsFault::io || e.fault == WsFault::unreachable || e.fault == WsFault::dropped)
  {
    e.os_cause = os_error_text(ec);
    e.os_code = os_error_code(ec);
  }
  return e;
}

// `host` is what gets resolved and what the certificate is checked against, while `host_header`
// and `target` go into the upgrade request. `ip_literal` turns off name lookup and SNI.
struct Target {
  bool tls = false;
  bool ip_literal = false;
  std::string host;         // name or address, without brackets
  std::string port;         // always set
  std::string host_header;  // as written in the URL, with brackets and port when given
  std::string target;       // path and query, still percent-encoded
};

WsResult<Target> parse_target(std::string_view url) {
  auto bad = [](std::string cause) -> WsResult<Target> { return fail(ErrorKind::build, WsFault::bad_url, std::move(cause)); };
  auto u = boost::urls::parse_uri(url);
  if (!u) return bad("the address is not a valid url");
  Target t;
  std::string scheme(u->scheme());
  // URL schemes ignore case, so "WSS" has to match as well.
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return bad("the address is not a ws or wss url");
  }
  if (!u->has_authority() || u->encoded_host().empty()) return bad("the address has no host");
  if (u->has_userinfo()) return bad("the address carries user information");
  t.host = u->host_address();
  t.ip_literal = u->host_type() == boost::urls::host_type::ipv4 || u->host_type() == boost::urls::host_type::ipv6;
  if (u->host_type() == boost::urls::host_type::ipvfuture) return bad("the address has an unusable host");
  if (u->has_port()) {
    // port_number() is 0 both for a written 0 and for a number that does not fit 16 bits, such as
    // 70000, so this one test refuses both.
    if (u->port().empty() || u->port_number() == 0) return bad("the address has an unusable port");
    t.port = std::to_string(u->port_number());
  } else {
    t.port = t.tls ? "443" : "80";
  }
  t.host_header = std::string(u->encoded_host_and_port());
  std::string path(u->encoded_path());
  t.target = path.empty() ? "/" : path;
  if (u->has_query()) {
    t.target += '?';
    t.target += std::string(u->encoded_query());
  }
  return t;
}

// A line break in a value would end the header early and let the rest of the value be read as
// another header; a colon or space in a name would shift where the name ends.
bool header_ok(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char ch : name)
    if (ch <= 32 || ch >= 127 || ch == ':') return false;
  for (unsigned char ch : value)
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  return true;
}

}  // namespace

// State shared by both transports; everything runs on the strand of the task that opened the connection.
struct WsClient::Conn : std::enable_shared_from_this<WsClient::Conn> {
  // Copies just the options needed after the opening. bound_teardown and start_read call
  // shared_from_this, so a connection must be owned by a shared_ptr before either runs.
  Conn(runtime::Executor executor, WsOptions const& o)
      : ex(std::move(executor)),
        max_message(o.max_message),
        read_timeout(o.read_timeout),
        close_teardown(o.close_teardown),
        report_control(o.report_control_frames) {}
  virtual ~Conn() = default;

  runtime::Executor ex;
  std::size_t max_message;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::chrono::milliseconds close_teardown;
  bool report_control;
  bool peer_closing = false;  // the peer's close frame came; the read is tearing the connection down

  // What the background read produced and no read() has taken yet, oldest first. A failure is
  // queued behind the messages that came before it, so those are still delivered.
  std::deque<WsResult<WsMessage>> ready_items;
  std::optional<WsError> ended;  // repeated to every read after the end
  bool reading = false;          // a background message read is in flight
  bool closed_here = false;      // close() or drop() was called
  // Signalled after each change to ready_items. A wake-up is no promise of an item: read() loops
  // and looks at the queue again.
  runtime::Notify ready;
  // Held across each message, ping and close frame this side sends, because Beast does not allow
  // two writes of messages to overlap on one stream.
  runtime::AsyncMutex writing;

  virtual void start_read() = 0;
  virtual Task<error_code> write(bool text, std::string data) = 0;
  virtual Task<error_code> send_ping(std::string payload) = 0;
  virtual Task<error_code> send_close(websocket::close_reason reason) = 0;
  virtual void drop() = 0;
  virtual bool open() const = 0;
  // Ends the TCP connection after close_teardown unless the peer has ended it by then.
  virtual void bound_teardown() = 0;

  // Beast calls this from within the running async_read. A close frame is not queued here:
  // finish_read reports it when that read ends, and `peer_closing` tells it that the failure it
  // then sees belongs to the teardown.
  void on_control(websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) {
      // Beast answers the close and then waits for the peer to end TCP, with no bound of its own: a peer that
      // keeps the connection open would hold the read (and the close frame's news) for good.
      if (!closed_here && !peer_closing) {
        peer_closing = true;
        bound_teardown();
      }
      return;
    }
    if (!report_control || ended) return;
    auto k = kind == websocket::frame_type::ping ? WsMessage::Kind::ping : WsMessage::Kind::pong;
    // Only the newest of a run of pings (or pongs) is kept: a peer cannot grow the queue without bound.
    if (!ready_items.empty() && ready_items.back() && ready_items.back()->kind == k) {
      // Pings "a" and "b" followed by pong "c", with no read() in between, leave two items: ping
      // "b" and pong "c".
      ready_items.back()->data.assign(payload.data(), payload.size());
    } else {
      ready_items.push_back(WsMessage{k, std::string(payload)});
    }
    ready.notify();
  }

  // The end of each background read. A message is queued; a failure is both queued and stored in
  // `ended`, so the first read() takes it from the queue and later ones get the stored copy.
  void finish_read(error_code ec, websocket::close_reason const& cr, bool text, std::string data) {
    // Cleared before the notification, so that a woken read() can start the next background read.
    reading = false;
    if (!ec) {
      ready_items.push_back(WsMessage{text ? WsMessage::Kind::text : WsMessage::Kind::binary, std::move(data)});
    } else {
      WsError e;
      // After the peer's close frame any failure is the teardown's (our bound included): the close stands.
      if (ec == websocket::error::closed || (peer_closing && !closed_here)) {
        // Beast marks a close frame without a status code as `none`; RFC 6455 reserves 1005 for
        // reporting that case.
        WsClose close{cr.code == websocket::close_code::none ? std::uint16_t(1005) : std::uint16_t(cr.code),
                      std::string(cr.reason.data(), cr.reason.size())};
        // When close() began the handshake, a waiting read() sees a close by this side, though the
        // peer's frame is still attached to the error.
        if (closed_here) {
          e = fail(ErrorKind::closed, WsFault::closed, "the connection was closed");
        } else {
          // Code 1000 with reason "bye" reads "the peer closed the connection (1000 bye)"; without
          // a reason it ends in "(1000)".
          std::string cause = "the peer closed the connection (" + std::to_string(close.code);
          if (!close.reason.empty()) cause += " " + close.reason;
          e = fail(ErrorKind::closed, WsFault::peer_closed, cause + ")");
        }
        e.close = std::move(close);
      } else if (closed_here) {
        e = fail(ErrorKind::closed, WsFault::closed, "the connection was closed");
      } else {
        e = classify(ec, Phase::read, max_message);
      }
      // Copied before the move below empties `e`.
      ended = e;
      ready_items.push_back(std::move(e));
    }
    ready.notify();
  }
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Joins the transport-independent state of Conn to a Beast stream over plain TCP or TLS. The
// trailing constructor arguments go to the stream as they are: an executor, plus the TLS context
// for a TlsStream.
template <class Next>
struct ConnT final : WsClient::Conn {
  template <class... A>
  ConnT(runtime::Executor executor, WsOptions const& o, std::shared_ptr<ssl::context> ctx, A&&... a)
      : Conn(std::move(executor), o), tls(std::move(ctx)), ws(std::forward<A>(a)...) {}

  std::shared_ptr<ssl::context> tls;  // outlives the stream that refers to it
  websocket::stream<Next> ws;
  beast::flat_buffer buf;
  asio::steady_timer teardown{ex};

  void bound_teardown() override {
    teardown.expires_after(close_teardown);
    // A weak pointer, so that a waiting timer does not prolong the connection's life. Closing the
    // socket makes the pending async_read fail, and finish_read then reports the peer's close
    // frame.
    std::weak_ptr<WsClient::Conn> weak = shared_from_this();
    teardown.async_wait([weak](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      error_code ignored;
      beast::get_lowest_layer(static_cast<ConnT&>(*self).ws).socket().close(ignored);
    });
  }

  // The coroutine is spawned detached and owns a reference to the connection, so neither a
  // cancelled read() nor a destroyed handle takes the connection away under it. `reading` is set
  // first, since Beast permits one message read at a time.
  void start_read() override {
    reading = true;
    asio::co_spawn(ex, read_one(std::static_pointer_cast<ConnT>(shared_from_this())), asio::detached);
  }

  static Task<void> read_one(std::shared_ptr<ConnT> self) {
    error_code ec;
    // Drops the previous message's bytes but keeps the capacity, including the room open()
    // reserved.
    self->buf.clear();
    // Completes with one whole message, however many frames it came in; control frames met on the
    // way go to on_control.
    co_await self->ws.async_read(self->buf, use_ec(ec));
    std::string data;
    if (!ec) data = beast::buffers_to_string(self->buf.data());
    self->finish_read(ec, self->ws.reason(), self->ws.got_text(), std::move(data));
  }

  // The caller must hold `writing`: text() sets the type for the next message on the stream, and
  // another send could change it in between. `data` lives in this coroutine's frame, as the buffer
  // merely points to it.
  Task<error_code> write(bool text, std::string data) override {
    error_code ec;
    ws.text(text);
    co_await ws.async_write(asio::buffer(data), use_ec(ec));
    co_return ec;
  }

  Task<error_code> send_ping(std::string payload) override {
    error_code ec;
    websocket::ping_data pd;
    // A control frame carries at most 125 bytes. A longer payload is turned into an error code
    // here, because assign would throw for it.
    if (payload.size() > pd.max_size()) co_return websocket::error::bad_control_size;
    pd.assign(payload.data(), payload.size());
    co_await ws.async_ping(pd, use_ec(ec));
    co_return ec;
  }

  // async_close completes after the peer's close frame has come too, so an empty error code means
  // the whole closing handshake is done.
  Task<error_code> send_close(websocket::close_reason reason) override {
    error_code ec;
    co_await ws.async_close(reason, use_ec(ec));
    co_return ec;
  }

  void drop() override {
    // Set before the socket closes, so that the read and the sends which fail because of it report
    // a close by this side.
    closed_here = true;
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  bool open() const override { return ws.is_open() && beast::get_lowest_layer(ws).socket().is_open(); }
};

// A failure to reach the proxy names the proxy, with the system's reason.
WsError via_proxy(Route const& route, WsError e) {
  if (route && e.kind == ErrorKind::connect) e.cause = proxy_unreachable_text(*route, e.cause);
  return e;
}

// The tunnel's failure as a WebSocket failure: the proxy could not be used, so the service was not reached.
WsError tunnel_error(Error const& e) {
  WsFault fault = e.kind == ErrorKind::timeout ? WsFault::timeout
                  : e.kind == ErrorKind::build ? WsFault::bad_url
                                               : WsFault::unreachable;
  WsError w = fail(e.kind, fault, e.cause);
  w.os_cause = e.os_cause;
  w.os_code = e.os_code;
  return w;
}

// The steps build on each other: resolve, connect, tunnel, TLS, upgrade; the first failure ends
// the opening. The arguments are references, so the caller must keep them alive until this task
// has finished.
template <class Next>
Task<WsResult<void>> open_steps(ConnT<Next>& c, Target const& t, tcp::resolver& resolver, Route const& route) {
  error_code ec;
  // Through a proxy the proxy is resolved and connected to, and the tunnel carries the rest.
  std::string const& dial_host = route ? route->host : t.host;
  std::string const dial_port = route ? std::to_string(route->port) : t.port;
  bool const dial_literal = route ? route->ip_literal : t.ip_literal;
  // An address literal is parsed without a name lookup.
  auto flags = dial_literal ? tcp::resolver::numeric_host : tcp::resolver::flags();
  auto endpoints = co_await resolver.async_resolve(dial_host, dial_port, flags, use_ec(ec));
  if (ec) co_return via_proxy(route, classify(ec, Phase::connect, c.max_message));
  auto& lowest = beast::get_lowest_layer(c.ws);
  // Tries the resolved endpoints in turn until one accepts.
  co_await lowest.async_connect(endpoints, use_ec(ec));
  if (ec) co_return via_proxy(route, classify(ec, Phase::connect, c.max_message));
  // Small frames go out without waiting for more data. A failure to set this does not end the
  // opening: the next awaited step overwrites `ec`.
  lowest.socket().set_option(tcp::no_delay(true), ec);
  if (route) {
    // parse_target wrote this port from a 16-bit number or as 80 or 443, so neither the conversion
    // nor the cast can lose anything.
    auto port = static_cast<std::uint16_t>(std::stoul(t.port));
    auto tunnel = co_await detail::open_tunnel(lowest, *route, t.host, port, t.ip_literal, std::string());
    if (!tunnel) co_return tunnel_error(tunnel.error());
  }

  if constexpr (std::is_same_v<Next, TlsStream>) {
    co_await c.ws.next_layer().async_handshake(ssl::stream_base::client, use_ec(ec));
    if (ec) {
      auto e = classify(ec, Phase::tls, c.max_message);
      // Whatever broke during the handshake counts as a TLS failure. A connection reset is
      // classified as `io` and becomes `tls` here, with the system's text and code kept.
      e.kind = ErrorKind::tls;
      if (e.fault == WsFault::io) e.fault = WsFault::tls;
      co_return e;
    }
  }

  websocket::response_type res;
  co_await c.ws.async_handshake(res, t.host_header, t.target, use_ec(ec));
  // The peer spoke valid HTTP but did not switch protocols, so its status and body are handed on
  // instead of a bare protocol error.
  if (ec == websocket::error::upgrade_declined) {
    auto e = fail(ErrorKind::body, WsFault::refused, "the server answered " + std::to_string(res.result_int()));
    e.http_status = res.result_int();
    e.http_body = res.body();
    co_return e;
  }
  if (ec) co_return classify(ec, Phase::upgrade, c.max_message);
  co_return WsResult<void>{};
}

// Sets the stream's limits and callbacks, which must be in place before the upgrade, then runs the
// opening steps against the deadline.
template <class Next>
Task<WsResult<void>> open(ConnT<Next>& c, Target const& t, WsOptions const& o, std::string const& url) {
  c.ws.read_message_max(o.max_message);
  // Beast throws for a write buffer under 8 bytes, so a setting of 4 becomes 8.
  c.ws.write_buffer_bytes(std::max<std::size_t>(o.write_buffer, 8));
  if (o.read_buffer) c.buf.reserve(o.read_buffer);
  // Beast adds a User-Agent of its own; the upgrade carries only what the handshake needs plus the
  // caller's headers.
  c.ws.set_option(websocket::stream_base::decorator([headers = o.headers](websocket::request_type& req) {
    // Erased before the caller's headers are set, so a User-Agent among those survives. set()
    // replaces, so of two headers with the same name the later one stays.
    req.erase(beast::http::field::user_agent);
    for (auto const& [name, value] : headers) req.set(name, value);
  }));
  // A plain pointer is enough because the callback is stored in the stream, which is a member of
  // the connection; a shared_ptr here would make the connection own itself.
  c.ws.control_callback([conn = &c](websocket::frame_type kind, beast::string_view payload) {
    conn->on_control(kind, payload);
  });

  tcp::resolver resolver(c.ex);
  bool timed_out = false;
  // Resolution does not follow the coroutine's cancellation, so the deadline cancels it by hand; closing
  // the socket ends whichever of connect, TLS handshake and upgrade is under way.
  auto deadline = [&]() -> Task<void> {
    bool fired = co_await runtime::sleep(o.open_timeout);
    // Done even when the sleep ended early, so that cancelling the whole opening ends a pending
    // lookup as well.
    resolver.cancel();
    if (fired) {
      timed_out = true;
      error_code ignored;
      beast::get_lowest_layer(c.ws).socket().close(ignored);
    }
  };
  // The proxy is asked first, within the same deadline.
  auto steps = [&]() -> Task<WsResult<void>> {
    Route route;
    if (o.proxy) {
      // No limit of its own: the deadline running beside these steps already bounds the lookup.
      auto found = co_await find_route(o.proxy, url, std::nullopt);
      if (!found) co_return tunnel_error(found.error());
      route = std::move(*found);
    }
    co_return co_await open_steps(c, t, resolver, route);
  };
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator cancels the slower branch and waits until both have ended, so the locals they
  // refer to stay valid.
  auto r = co_await (steps() || deadline());
  // Once the deadline has closed the socket, the interrupted step would report a closed
  // connection; the flag makes the result a time-out whichever branch finishes first.
  if (timed_out || r.index() == 1) {
    co_return fail(ErrorKind::timeout, WsFault::timeout,
                "the connection did not open within " + std::to_string(o.open_timeout.count()) + " ms");
  }
  co_return std::get<0>(std::move(r));
}

// Builds the trust for one connection: either the given anchors or the system's store, with
// extra_ca_pem added to whichever was chosen.
WsResult<std::shared_ptr<ssl::context>> make_tls_context(WsOptions const& o) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  error_code ec;
  if (o.anchors_pem) {
    // Checked as a whole first: two readable certificates followed by a damaged block fail the
    // opening instead of leaving a smaller set of anchors.
    if (!count_pem_certificates(*o.anchors_pem))
      return fail(ErrorKind::tls, WsFault::tls, "the trusted certificates cannot be read");
    ctx->add_certificate_authority(asio::buffer(*o.anchors_pem), ec);
    if (ec) return fail(ErrorKind::tls, WsFault::tls, "the trusted certificates cannot be read");
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail(ErrorKind::tls, WsFault::tls, "the system's certificate store cannot be read");
  }
  if (!o.extra_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(o.extra_ca_pem), ec);
    if (ec) return fail(ErrorKind::tls, WsFault::tls, "the extra certificate authority cannot be read");
  }
  // With this mode a certificate chain that does not verify ends the handshake.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace

WsClient::WsClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
WsClient::WsClient(WsClient&&) noexcept = default;

// The old connection is dropped before the new one is taken over. Without the self-check,
// assigning a client to itself would close its connection.
WsClient& WsClient::operator=(WsClient&& other) noexcept {
  if (this != &other) {
    drop();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

WsClient::~WsClient() { drop(); }

// The handler's own reference keeps the connection alive until the socket is closed, even when the
// destructor has finished by then. A moved-from client has no connection and returns at once.
void WsClient::drop() {
  if (!conn_) return;
  // The handle may go away on another thread than the connection's strand.
  asio::dispatch(conn_->ex, [c = conn_] { c->drop(); });
}

// Tells what is known on this side and does not probe the network, so a peer that vanished
// silently still counts as open.
bool WsClient::is_open() const { return conn_ && !conn_->closed_here && !conn_->ended && conn_->open(); }

// The public entry points are plain functions that hand owned copies to coroutines: a coroutine must not
// keep a view of the caller's text.
Task<WsResult<WsClient>> WsClient::connect(std::string_view url) { return open_connection(std::string(url), {}); }

Task<WsResult<WsClient>> WsClient::connect(std::string_view url, WsOptions options) {
  return open_connection(std::string(url), std::move(options));
}

// The URL and the headers are checked before any connection object exists, so a malformed request
// fails without network traffic.
Task<WsResult<WsClient>> WsClient::open_connection(std::string url, WsOptions options) {
  auto target = parse_target(url);
  if (!target) co_return target.error();
  for (auto const& [name, value] : options.headers)
    if (!header_ok(name, value)) co_return fail(ErrorKind::build, WsFault::bad_url, "a request header is malformed");

  // The awaiting task's executor becomes the connection's: its streams, timer and background reads
  // all run there.
  auto ex = co_await asio::this_coro::executor;
  if (target->tls) {
    auto ctx = make_tls_context(options);
    if (!ctx) co_return ctx.error();
    // The context is passed twice: as a shared_ptr for the connection to own and as a reference
    // for the TLS stream to use.
    auto conn = std::make_shared<ConnT<TlsStream>>(ex, options, *ctx, ex, **ctx);
    auto* ssl_handle = conn->ws.next_layer().native_handle();
    // SNI is for host names only; IP literals are checked against the certificate's IP entries.
    if (!target->ip_literal && !SSL_set_tlsext_host_name(ssl_handle, target->host.c_str()))
      co_return fail(ErrorKind::tls, WsFault::tls, "the server name cannot be set");
    // Checks against the target's host, also when a proxy is dialled instead. It must be set
    // before open() runs the handshake.
    conn->ws.next_layer().set_verify_callback(ssl::host_name_verification(target->host));
    auto r = co_await open(*conn, *target, options, url);
    if (!r) co_return r.error();
    co_return WsClient(std::move(conn));
  }
  auto conn = std::make_shared<ConnT<PlainStream>>(ex, options, nullptr, ex);
  auto r = co_await open(*conn, *target, options, url);
  if (!r) co_return r.error();
  co_return WsClient(std::move(conn));
}

// Serves the queue first, then a stored ending, and otherwise waits for the background read. The
// local copy of the pointer keeps the connection in existence if the client is destroyed during
// the wait.
Task<WsResult<WsMessage>> WsClient::read() {
  auto c = conn_;
  if (!c) co_return fail(ErrorKind::closed, WsFault::closed, "the connection was closed");
  for (;;) {
    if (!c->ready_items.empty()) {
      auto item = std::move(c->ready_items.front());
      c->ready_items.pop_front();
      co_return item;
    }
    if (c->ended) co_return *c->ended;
    // After close() or drop() no new read starts, but one still in flight is waited for, because
    // finish_read will queue its outcome.
    if (c->closed_here && !c->reading) co_return fail(ErrorKind::closed, WsFault::closed, "the connection was closed");
    // A read left running by an earlier time-out or cancellation is joined, not doubled.
    if (!c->reading) c->start_read();
    bool woke = false;
    if (c->read_timeout) {
      // The limit ends the wait, not the background read. With a limit of 500 ms and a message
      // after 700 ms, this call fails with a time-out and a later read() finds the message in the
      // queue.
      auto r = co_await runtime::race(c->ready.wait(), *c->read_timeout);
      if (r.end == runtime::RaceEnd::timed_out) {
        co_return fail(ErrorKind::timeout, WsFault::timeout,
                       "no message within " + std::to_string(c->read_timeout->count()) + " ms");
      }
      woke = r.end == runtime::RaceEnd::done && *r.value;
    } else {
      woke = co_await c->ready.wait();
    }
    if (!woke) co_return fail(ErrorKind::closed, WsFault::cancelled, "the read was cancelled");
  }
}

namespace {
// Takes its own reference, so a send outlives the client handle. The state is checked before
// waiting for the lock; if the connection is closed during that wait, the failing write is
// reported as closed through `closed_here`.
Task<WsResult<void>> send_on(std::shared_ptr<WsClient::Conn> c, bool text, std::string data) {
  if (!c || c->closed_here || c->ended) co_return fail(ErrorKind::closed, WsFault::closed, "the connection was closed");
  auto guard = co_await c->writing.lock();
  auto ec = co_await c->write(text, std::move(data));
  if (ec) {
    if (c->closed_here) co_return fail(ErrorKind::closed, WsFault::closed, "the connection was closed");
    auto e = classify(ec, Phase::send, c->max_message);
    // classify gives some WebSocket codes kind body whatever the phase; on this path the failure
    // is one of sending.
    if (e.kind == ErrorKind::body) e.kind = ErrorKind::send;
    co_return e;
  }
  co_return WsResult<void>{};
}
}  // namespace

Task<WsResult<void>> WsClient::send_text(std::string text) { return send_on(conn_, true, std::move(text)); }
Task<WsResult<void>> WsClient::send_binary(std::string data) { return send_on(conn_, false, std::move(data)); }

Task<WsResult<void>> WsClient::ping() { return ping_on(conn_, {}); }

Task<WsResult<void>> WsClient::ping(std::string payload) { return ping_on(conn_, std::move(payload)); }

// Shares the `writing` lock with messages. A payload over 125 bytes fails with kind send and fault
// protocol before anything is sent, and the connection is not marked as ended.
Task<WsResult<void>> WsClient::ping_on(std::shared_ptr<Conn> c, std::string payload) {
  if (!c || c->closed_here || c->ended) co_return fail(ErrorKind::closed, WsFault::closed, "the connection was closed");
  auto guard = co_await c->writing.lock();
  auto ec = co_await c->send_ping(std::move(payload));
  if (ec) co_return classify(ec, Phase::send, c->max_message);
  co_return WsResult<void>{};
}

// Must run on the connection's strand, as it changes the shared state directly. Without an open
// connection there is no handshake to complete, so the result is false.
Task<bool> WsClient::close(std::optional<std::uint16_t> code, std::string reason, std::chrono::milliseconds limit) {
  auto c = conn_;
  if (!c) co_return false;
  if (c->closed_here || c->ended || !c->open()) {
    c->drop();
    co_return false;
  }
  // Set before the first wait, so that new sends are refused at once and a pending read reports a
  // close by this side.
  c->closed_here = true;
  websocket::close_reason cr;
  // Without a code the close frame has no payload, so a reason given alone is not sent.
  if (code) {
    cr.code = *code;
    cr.reason = reason;
  }
  auto closing = [](std::shared_ptr<Conn> conn, websocket::close_reason r) -> Task<bool> {
    // A send in progress finishes first; the time spent waiting for it counts towards `limit`.
    auto guard = co_await conn->writing.lock();
    auto ec = co_await conn->send_close(r);
    co_return !ec;
  };
  auto r = co_await runtime::race(closing(c, cr), limit);
  // The socket is closed whether the handshake completed, failed or ran out of time.
  c->drop();
  co_return r.end == runtime::RaceEnd::done && *r.value;
}

}  // namespace corvelle::net
