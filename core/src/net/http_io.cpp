// The HTTP client's I/O. Every operation on a connection runs on that connection's own strand: its sockets and
// timers are bound to it, and a connection kept for reuse may serve tasks of any strand later.
#include "net/http_detail.hpp"
#include "net/proxy_lookup.hpp"
#include "net/tunnel.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvelle::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_buffer_size = 1u << 20;  // Beast reads 512 bytes at a time into a small buffer
constexpr std::size_t file_piece = 64u << 10;
}  // namespace

namespace detail {

struct Connection {
  Connection(runtime::Executor io, ssl::context* tls) : strand(asio::make_strand(io)) {
    if (tls) secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(strand, *tls);
    else plain = std::make_unique<beast::tcp_stream>(strand);
    buffer.reserve(read_buffer_size);
  }

  beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  runtime::Executor strand;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  bool connected = false;
  bool host_mismatch = false;  // set by the verify callback
  std::string key;
  std::uint64_t generation = 0;
  std::optional<asio::steady_timer> idle_timer;
};

struct ClientState : std::enable_shared_from_this<ClientState> {
  ClientState(runtime::Executor e, ClientOptions o) : io(std::move(e)), options(std::move(o)) {}

  runtime::Executor io;
  ClientOptions options;
  ssl::context tls{ssl::context::tls_client};
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> acquire(const std::string& key) {
    std::lock_guard lk(mu);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key == key) {
        auto found = std::move(*it);
        idle.erase(std::next(it).base());
        return found;
      }
    }
    return nullptr;
  }

  void release(std::unique_ptr<Connection> c) {
    if (!options.idle_timeout) return;
    std::lock_guard lk(mu);
    auto gen = ++c->generation;
    if (!c->idle_timer) c->idle_timer.emplace(c->strand);
    c->idle_timer->expires_after(*options.idle_timeout);
    c->idle_timer->async_wait([weak = weak_from_this(), raw = c.get(), gen](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->evict(raw, gen);
    });
    idle.push_back(std::move(c));
  }

  // Closes a connection that stayed idle for the whole idle time.
  void evict(Connection* raw, std::uint64_t gen) {
    std::unique_ptr<Connection> victim;
    {
      std::lock_guard lk(mu);
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (it->get() == raw && raw->generation == gen) {
          victim = std::move(*it);
          idle.erase(it);
          break;
        }
      }
    }
  }
};

struct Exchange {
  std::shared_ptr<ClientState> client;
  std::unique_ptr<Connection> conn;
  std::optional<Clock::time_point> deadline;
  Route route;  // the proxy a new connection goes through, if any
  std::optional<http::response_parser<http::buffer_body>> parser;
  unsigned status = 0;
  Headers headers;
  std::optional<std::uint64_t> length;
  // Bytes of a Content-Length body still to come, when the body is read straight from the stream rather
  // than through the parser (which reads 64 KiB at a time and copies).
  std::optional<std::uint64_t> remaining;
  bool head_request = false;
  bool done = false;
  bool failed = false;
  bool stale = false;  // the failure looks like a reused connection the peer had closed

  // Sets the stream's expiry for the next operation: the per-operation limit, capped by the request's deadline.
  Clock::time_point arm(std::optional<Duration> per_op) {
    auto t = Clock::time_point::max();
    if (per_op) t = std::min(t, Clock::now() + *per_op);
    if (deadline) t = std::min(t, *deadline);
    if (t == Clock::time_point::max()) conn->tcp().expires_never();
    else conn->tcp().expires_at(t);
    return t;
  }

  template <class F>
  auto with_stream(F&& f) {
    if (conn->secure) return f(*conn->secure);
    return f(*conn->plain);
  }

  // The body is complete: the connection goes back to the pool when both sides allow it.
  void finish() {
    done = true;
    bool keep = parser && parser->get().keep_alive() && conn && conn->buffer.size() == 0 && !failed;
    if (keep && client->options.idle_timeout) {
      conn->tcp().expires_never();
      client->release(std::move(conn));
    }
    conn.reset();
  }
};

namespace {

std::string ssl_reason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return r;
  }
  if (ec == ssl::error::stream_truncated) return "the connection was closed without a TLS close";
  return {};
}

std::string cause_of(const error_code& ec) {
  if (ec == http::error::partial_message) return "the connection was closed before the whole body arrived";
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "the connection was closed";
  if (ec == http::error::body_limit) return "the body is too large";
  if (ec == http::error::header_limit) return "the reply's header is too large";
  if (ec.category() == error_code(http::error::bad_version).category())
    return "the reply is not valid HTTP (" + ec.message() + ")";
  auto r = ssl_reason(ec);
  if (!r.empty()) return r;
  return cause_text(ec.message());
}

bool timed_out(const error_code& ec, Clock::time_point expiry) {
  return ec == beast::error::timeout || (expiry != Clock::time_point::max() && Clock::now() >= expiry);
}

Error fail(Exchange& ex, ErrorKind kind, const error_code& ec, Clock::time_point expiry, const char* timeout_cause) {
  ex.failed = true;
  if (timed_out(ec, expiry)) return Error{ErrorKind::timeout, timeout_cause};
  return Error{kind, cause_of(ec), os_error_text(ec), os_error_code(ec)};
}

// A failure to reach the proxy names the proxy, with the system's reason.
Error via_proxy(Exchange const& ex, Error e) {
  if (ex.route && e.kind == ErrorKind::connect) e.cause = proxy_unreachable_text(*ex.route, e.cause);
  return e;
}

// Resolves the host (a literal needs no lookup) within the connect time-out, then connects and shakes hands.
// Through a proxy: the proxy's host is the one resolved and connected to, then the tunnel is opened, and the
// handshake runs through it with the target.
runtime::Task<Result<void>> connect(Exchange& ex, const Target& target) {
  auto& c = *ex.conn;
  auto expiry = ex.arm(ex.client->options.connect_timeout);
  const char* too_long = "the connection was not established in time";
  Proxy const* proxy = ex.route ? &*ex.route : nullptr;
  std::string const& dial_host = proxy ? proxy->host : target.host;
  std::uint16_t const dial_port = proxy ? proxy->port : target.port;
  tcp::resolver::results_type endpoints;
  if (proxy ? proxy->ip_literal : target.ip_literal) {
    error_code ec;
    auto addr = asio::ip::make_address(dial_host, ec);
    if (ec) co_return Error{ErrorKind::build, "the address has an invalid IP literal"};
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(addr, dial_port), dial_host,
                                                    std::to_string(dial_port));
  } else {
    tcp::resolver resolver(c.strand);
    asio::steady_timer timer(c.strand);
    bool expired = false;
    if (expiry != Clock::time_point::max()) {
      timer.expires_at(expiry);
      timer.async_wait([&](error_code ec) {
        if (!ec) {
          expired = true;
          resolver.cancel();
        }
      });
    }
    auto [ec, results] = co_await resolver.async_resolve(dial_host, std::to_string(dial_port), use_tuple);
    timer.cancel();
    if (expired) co_return Error{ErrorKind::timeout, too_long};
    if (ec) co_return via_proxy(ex, Error{ErrorKind::connect, cause_of(ec), os_error_text(ec), os_error_code(ec)});
    endpoints = std::move(results);
  }
  {
    // Address by address, opening each socket here: Asio's range connect reports a socket it could not open
    // (out of descriptors) as a cancellation, and the caller must be able to tell that apart.
    error_code ec = asio::error::host_not_found;
    for (auto const& entry : endpoints) {
      auto& sock = c.tcp().socket();
      error_code ignored;
      sock.close(ignored);
      sock.open(entry.endpoint().protocol(), ec);
      if (ec) break;  // no other address would fare better
      auto [connect_ec] = co_await c.tcp().async_connect(entry.endpoint(), use_tuple);
      ec = connect_ec;
      if (!ec || ec == asio::error::operation_aborted || timed_out(ec, expiry)) break;
    }
    if (ec) co_return via_proxy(ex, fail(ex, ErrorKind::connect, ec, expiry, too_long));
    c.tcp().socket().set_option(tcp::no_delay(true), ec);
  }
  if (proxy) {
    auto tunnel = co_await open_tunnel(c.tcp(), *proxy, target.host, target.port, target.ip_literal,
                                       ex.client->options.user_agent);
    if (!tunnel) {
      ex.failed = true;
      if (timed_out({}, expiry)) co_return Error{ErrorKind::timeout, too_long};
      co_return tunnel.error();
    }
  }
  if (c.secure) {
    if (!target.ip_literal && !SSL_set_tlsext_host_name(c.secure->native_handle(), target.host.c_str()))
      co_return Error{ErrorKind::tls, "the host name cannot be sent"};
    c.secure->set_verify_mode(ssl::verify_peer);
    c.secure->set_verify_callback(
        [check = ssl::host_name_verification(target.host), conn = &c](bool preverified, ssl::verify_context& vc) {
          bool ok = check(preverified, vc);
          if (preverified && !ok) conn->host_mismatch = true;
          return ok;
        });
    auto [ec] = co_await c.secure->async_handshake(ssl::stream_base::client, use_tuple);
    if (ec) {
      ex.failed = true;
      if (timed_out(ec, expiry)) co_return Error{ErrorKind::timeout, too_long};
      std::string cause = cause_of(ec);
      if (c.host_mismatch) {
        cause += " (the certificate is not for this host)";
      } else if (long vr = SSL_get_verify_result(c.secure->native_handle()); vr != X509_V_OK) {
        cause += " (";
        cause += X509_verify_cert_error_string(vr);
        cause += ")";
      }
      co_return Error{ErrorKind::tls, cause};
    }
  }
  c.connected = true;
  co_return Result<void>{};
}

template <class Stream>
runtime::Task<error_code> write_bytes(Stream& s, const char* data, std::size_t n) {
  auto [ec, written] = co_await asio::async_write(s, asio::buffer(data, n), use_tuple);
  (void)written;
  co_return ec;
}

runtime::Task<Result<void>> write_request(Exchange& ex, std::string head, PreparedBody& body,
                                          const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const char* too_long = "the request could not be sent in time";
  auto read_timeout = ex.client->options.read_timeout;
  head += body.prefix;
  auto expiry = ex.arm(read_timeout);
  auto ec = co_await ex.with_stream([&](auto& s) { return write_bytes(s, head.data(), head.size()); });
  if (ec) {
    ex.stale = true;
    co_return fail(ex, ErrorKind::send, ec, expiry, too_long);
  }
  if (body.file) {
    std::rewind(body.file.get());
    std::vector<char> piece(file_piece);
    std::uint64_t done = 0;
    while (done < body.file_size) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), body.file_size - done));
      auto got = co_await runtime::run_blocking([&] { return std::fread(piece.data(), 1, want, body.file.get()); });
      if (!got || *got == 0) {
        ex.failed = true;
        co_return Error{ErrorKind::send, "the body file could not be read to its end"};
      }
      done += *got;
      if (progress) progress(done, body.file_size);
      expiry = ex.arm(read_timeout);
      ec = co_await ex.with_stream([&](auto& s) { return write_bytes(s, piece.data(), *got); });
      if (ec) co_return fail(ex, ErrorKind::send, ec, expiry, too_long);
    }
    if (!body.suffix.empty()) {
      expiry = ex.arm(read_timeout);
      ec = co_await ex.with_stream([&](auto& s) { return write_bytes(s, body.suffix.data(), body.suffix.size()); });
      if (ec) co_return fail(ex, ErrorKind::send, ec, expiry, too_long);
    }
  }
  co_return Result<void>{};
}

template <class Stream>
runtime::Task<error_code> read_header_op(Stream& s, Connection& c, http::response_parser<http::buffer_body>& p) {
  auto [ec, n] = co_await http::async_read_header(s, c.buffer, p, use_tuple);
  (void)n;
  co_return ec;
}

template <class Stream>
runtime::Task<error_code> read_some_op(Stream& s, Connection& c, http::response_parser<http::buffer_body>& p) {
  auto [ec, n] = co_await http::async_read_some(s, c.buffer, p, use_tuple);
  (void)n;
  co_return ec;
}

runtime::Task<Result<void>> read_head(Exchange& ex, bool reused) {
  const char* too_long = "no reply arrived in time";
  for (;;) {
    ex.parser.emplace();
    ex.parser->body_limit(boost::none);
    ex.parser->header_limit(64u << 10);
    if (ex.head_request) ex.parser->skip(true);
    auto expiry = ex.arm(ex.client->options.read_timeout);
    auto ec = co_await ex.with_stream([&](auto& s) { return read_header_op(s, *ex.conn, *ex.parser); });
    if (ec) {
      if (reused && (ec == http::error::end_of_stream || ec == asio::error::connection_reset)) ex.stale = true;
      co_return fail(ex, ErrorKind::body, ec, expiry, too_long);
    }
    auto& msg = ex.parser->get();
    ex.status = msg.result_int();
    if (ex.status >= 100 && ex.status < 200 && ex.status != 101) continue;  // interim reply
    for (const auto& f : msg) ex.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto n = ex.parser->content_length()) ex.length = *n;
    if (ex.parser->is_done()) ex.finish();
    else if (ex.length && !ex.parser->chunked()) ex.remaining = ex.length;
    co_return Result<void>{};
  }
}

runtime::Task<Result<void>> run_exchange(Exchange& ex, const Target& target, const std::string& head,
                                         PreparedBody& body, const Request& request, bool reused) {
  if (!ex.conn->connected) {
    auto r = co_await connect(ex, target);
    if (!r) co_return r;
  }
  auto w = co_await write_request(ex, head, body, request.upload_progress);
  if (!w) co_return w;
  co_return co_await read_head(ex, reused);
}

template <class Stream>
runtime::Task<std::pair<error_code, std::size_t>> read_raw_op(Stream& s, std::span<char> into) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
  co_return std::pair{ec, n};
}

runtime::Task<Result<std::size_t>> read_body_some(Exchange& ex, std::span<char> into) {
  const char* too_long = "the body stopped arriving";
  if (ex.remaining) {
    into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *ex.remaining)));
    std::size_t got = 0;
    if (ex.conn->buffer.size() > 0) {
      got = asio::buffer_copy(asio::buffer(into.data(), into.size()), ex.conn->buffer.data());
      ex.conn->buffer.consume(got);
    } else {
      auto expiry = ex.arm(ex.client->options.read_timeout);
      auto [ec, n] = co_await ex.with_stream([&](auto& s) { return read_raw_op(s, into); });
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ec = http::error::partial_message;
      if (ec) co_return fail(ex, ErrorKind::body, ec, expiry, too_long);
      got = n;
    }
    *ex.remaining -= got;
    if (*ex.remaining == 0) ex.finish();
    co_return got;
  }
  auto& b = ex.parser->get().body();
  for (;;) {
    b.data = into.data();
    b.size = into.size();
    auto expiry = ex.arm(ex.client->options.read_timeout);
    auto ec = co_await ex.with_stream([&](auto& s) { return read_some_op(s, *ex.conn, *ex.parser); });
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = into.size() - b.size;
    if (ec) co_return fail(ex, ErrorKind::body, ec, expiry, too_long);
    if (ex.parser->is_done()) ex.finish();
    if (got > 0 || ex.done) co_return got;
  }
}

// Reads the next piece of the body into `into`: waits (within the read time-out) for the first bytes, then, for
// a TLS body of known length, also takes whatever the connection holds already without waiting. A TLS read
// gives one record (16 KiB) at a time; taking the waiting records here spares each of them a trip through
// the event loop.
runtime::Task<Result<std::size_t>> read_body_available(Exchange& ex, std::span<char> into) {
  auto first = co_await read_body_some(ex, into);
  if (!first || *first == 0 || ex.done || !ex.remaining || !ex.conn->secure) co_return first;
  auto& stream = *ex.conn->secure;
  auto& socket = beast::get_lowest_layer(stream).socket();
  std::size_t got = *first;
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return got;
  while (got < into.size() && *ex.remaining > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - got, *ex.remaining));
    // Records the TLS layer holds already, then what the socket has; "would block" once it has nothing.
    // Any other failure is left to the next read, which meets it again and reports it. (What the TLS layer
    // may have to send meanwhile is a few hundred bytes into the empty send buffer of a connection whose
    // request went out long ago, so the non-blocking socket takes it whole.)
    std::size_t n = stream.read_some(asio::buffer(into.data() + got, want), ec);
    if (ec || n == 0) break;
    got += n;
    *ex.remaining -= n;
  }
  socket.non_blocking(false, ec);
  if (*ex.remaining == 0) ex.finish();
  co_return got;
}

// What a pump's reading and its consumer share: a ring of bytes read and not yet handed on. The reading adds
// at the tail and the consumer takes from the head, each outside the lock on a region the other does not touch.
struct Pump {
  Pump(ChunkConsumer c, std::size_t chunk) : consume(std::move(c)), cap(chunk), ring(2 * chunk) {}

  ChunkConsumer consume;
  const std::size_t cap;
  std::vector<char> ring;
  std::mutex mu;
  std::size_t head = 0;    // the oldest byte not handed on
  std::size_t held = 0;    // bytes from head on (wrapping round the ring)
  bool consuming = false;  // a drain is queued or running
  bool stopped = false;    // the consumer refused more
  bool closed = false;     // the reading ended badly: the drain stops after the call it is in
  runtime::Notify changed;  // the drain freed room or went idle

  // The free bytes after the tail, up to the end of the ring (called with the lock held).
  std::span<char> room_locked() {
    if (held == 0) head = 0;  // nothing is being consumed: start again at the front
    if (held == ring.size()) return {};
    std::size_t tail = (head + held) % ring.size();
    std::size_t end = tail >= head ? ring.size() : head;
    return {ring.data() + tail, end - tail};
  }
};

// Hands what the ring holds to the consumer, call after call, until it is empty; runs on the blocking pool.
void drain(std::shared_ptr<Pump> p) {
  for (;;) {
    std::span<const char> chunk;
    {
      std::lock_guard lk(p->mu);
      if (p->held == 0 || p->stopped || p->closed) {
        p->consuming = false;
        break;
      }
      std::size_t n = std::min({p->held, p->cap, p->ring.size() - p->head});
      chunk = {p->ring.data() + p->head, n};
    }
    bool kept = false;
    try {
      kept = p->consume(chunk);
    } catch (...) {
      kept = false;
    }
    {
      std::lock_guard lk(p->mu);
      p->head = (p->head + chunk.size()) % p->ring.size();
      p->held -= chunk.size();
      if (!kept) p->stopped = true;
    }
    p->changed.notify();
  }
  p->changed.notify();
}

void start_drain(std::shared_ptr<Pump> p) {
  runtime::detail::blocking_call_started();
  asio::post(runtime::blocking_pool(), [p = std::move(p)]() mutable {
    drain(std::move(p));
    runtime::detail::blocking_call_done();
  });
}

// Reads the rest of the body into the pump's ring, on the connection's strand, starting a drain whenever
// bytes arrive while none runs; waits for room when the ring is full.
runtime::Task<Result<void>> pump_body(Exchange& ex, std::shared_ptr<Pump> p) {
  while (!ex.done) {
    std::span<char> room;
    {
      std::lock_guard lk(p->mu);
      if (p->stopped) break;
      room = p->room_locked();
    }
    if (room.empty()) {
      if (!co_await p->changed.wait()) co_return Error{ErrorKind::body, "the transfer was cancelled"};
      continue;
    }
    auto n = co_await read_body_available(ex, room);
    if (!n) co_return n.error();
    bool start = false;
    {
      std::lock_guard lk(p->mu);
      p->held += *n;
      start = *n > 0 && !p->consuming && !p->stopped;
      if (start) p->consuming = true;
    }
    if (start) start_drain(p);
  }
  co_return Result<void>{};
}

}  // namespace
}  // namespace detail

using detail::Exchange;

// ---- ResponseStream

ResponseStream::ResponseStream(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

unsigned ResponseStream::status() const { return ex_->status; }
const Headers& ResponseStream::headers() const { return ex_->headers; }
std::optional<std::uint64_t> ResponseStream::content_length() const { return ex_->length; }
bool ResponseStream::done() const { return ex_->done; }

runtime::Task<Result<std::size_t>> ResponseStream::read(std::span<char> into) {
  if (ex_->done || into.empty()) co_return std::size_t{0};
  if (ex_->failed || !ex_->conn) co_return Error{ErrorKind::body, "the body can no longer be read"};
  auto strand = ex_->conn->strand;
  co_return co_await asio::co_spawn(strand, detail::read_body_some(*ex_, into), asio::use_awaitable);
}

runtime::Task<Result<std::string>> ResponseStream::read_all(std::size_t limit) {
  auto too_large = [&] {
    ex_->failed = true;
    return Error{ErrorKind::body, "the body is larger than " + std::to_string(limit) + " bytes"};
  };
  if (ex_->length && *ex_->length > limit) co_return too_large();
  std::string out;
  if (ex_->length) out.reserve(static_cast<std::size_t>(*ex_->length));
  for (;;) {
    std::size_t old = out.size();
    std::size_t room = std::min<std::size_t>(std::max<std::size_t>(out.capacity() - old, 64u << 10), limit + 1 - old);
    out.resize(old + room);
    auto n = co_await read(std::span<char>(out.data() + old, room));
    if (!n) co_return n.error();
    out.resize(old + *n);
    if (*n == 0) co_return out;
    if (out.size() > limit) co_return too_large();
  }
}

runtime::Task<Result<bool>> ResponseStream::pump(ChunkConsumer consume, std::size_t chunk_size) {
  if (ex_->done) co_return true;
  if (ex_->failed || !ex_->conn) co_return Error{ErrorKind::body, "the body can no longer be read"};
  auto p = std::make_shared<detail::Pump>(std::move(consume), std::max<std::size_t>(chunk_size, 1));
  auto strand = ex_->conn->strand;
  Result<void> read = Error{ErrorKind::body, "the transfer was cancelled"};
  bool cancelled = false;
  try {
    read = co_await asio::co_spawn(strand, detail::pump_body(*ex_, p), asio::use_awaitable);
  } catch (boost::system::system_error const&) {
    cancelled = true;  // the awaiting task was cancelled
  }
  if (!read) {
    std::lock_guard lk(p->mu);
    p->closed = true;
  }
  // No call of `consume` runs once this returns, not even after a cancellation: wait for the drain to end.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    {
      std::lock_guard lk(p->mu);
      if (!p->consuming) break;
    }
    co_await p->changed.wait();
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (!read) co_return read.error();
  bool stopped = false;
  {
    std::lock_guard lk(p->mu);
    stopped = p->stopped;
  }
  co_return !stopped;
}

// ---- HttpClient

Result<HttpClient> HttpClient::make(runtime::Executor io, ClientOptions options) {
  auto s = std::make_shared<detail::ClientState>(std::move(io), std::move(options));
  error_code ec;
  s->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  s->tls.set_default_verify_paths(ec);
  if (ec) return Error{ErrorKind::build, "the system's certificate store cannot be read: " + detail::cause_of(ec)};
  if (!s->options.extra_ca_pem.empty()) {
    s->tls.add_certificate_authority(asio::buffer(s->options.extra_ca_pem), ec);
    if (ec) return Error{ErrorKind::build, "the extra CA certificate cannot be read: " + detail::cause_of(ec)};
  }
  s->tls.set_verify_mode(ssl::verify_peer, ec);
  return HttpClient(std::move(s));
}

const ClientOptions& HttpClient::options() const { return state_->options; }

std::size_t HttpClient::idle_connections() const {
  std::lock_guard lk(state_->mu);
  return state_->idle.size();
}

runtime::Task<Result<ResponseStream>> HttpClient::open(Request request) {
  auto state = state_;
  auto target = detail::parse_target(request.url);
  if (!target) co_return target.error();
  auto ex = std::make_unique<Exchange>();
  ex->client = state;
  ex->head_request = request.method == "HEAD";
  if (request.timeout) ex->deadline = Clock::now() + *request.timeout;

  Result<detail::PreparedBody> body = Error{ErrorKind::build, ""};
  if (std::holds_alternative<std::monostate>(request.body) || std::holds_alternative<std::string>(request.body)) {
    body = detail::prepare_body(request);
  } else {
    auto r = co_await runtime::run_blocking([&] { return detail::prepare_body(request); });
    if (!r) co_return Error{ErrorKind::build, r.error().what};
    body = std::move(*r);
  }
  if (!body) co_return body.error();
  auto head = detail::request_head(request, *target, state->options, *body);
  if (!head) co_return head.error();

  std::string key = target->pool_key();
  if (state->options.proxy) {
    std::optional<Duration> limit = state->options.connect_timeout;
    if (ex->deadline) {
      Duration left = *ex->deadline - Clock::now();
      limit = limit ? std::min(*limit, left) : left;
    }
    auto route = co_await find_route(state->options.proxy, request.url, limit);
    if (!route && route.error().kind == ErrorKind::timeout)
      co_return Error{ErrorKind::timeout, "the connection was not established in time"};
    if (!route) co_return route.error();
    ex->route = std::move(*route);
    if (ex->route) key += " via " + ex->route->pool_key();
  }
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<detail::Connection> conn;
    if (state->options.idle_timeout && attempt == 0) conn = state->acquire(key);
    bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<detail::Connection>(state->io, target->tls ? &state->tls : nullptr);
      conn->key = key;
    }
    ex->conn = std::move(conn);
    ex->failed = ex->stale = false;
    ex->headers.clear();
    auto strand = ex->conn->strand;
    auto r = co_await asio::co_spawn(strand, detail::run_exchange(*ex, *target, *head, *body, request, reused),
                                     asio::use_awaitable);
    if (r) co_return ResponseStream(std::move(ex));
    // The peer closed the idle connection as it was reused: an idempotent request gets one more try on a
    // fresh connection. Others are not resent, as the peer may have acted on them.
    const auto& m = request.method;
    bool idempotent = m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS";
    if (!(reused && ex->stale && idempotent)) co_return r.error();
    ex->conn.reset();
  }
}

runtime::Task<Result<Response>> HttpClient::send(Request request, std::size_t body_limit) {
  auto s = co_await open(std::move(request));
  if (!s) co_return s.error();
  auto body = co_await s->read_all(body_limit);
  if (!body) co_return body.error();
  co_return Response{s->status(), s->headers(), std::move(*body)};
}

}  // namespace corvelle::net
