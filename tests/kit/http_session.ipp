#pragma once
// The fake server's per-connection loop, shared by the plain and the TLS translation units.
#include "kit/http_server_state.hpp"
#include "kit/ws_session_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstdio>

namespace corvelle::kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
inline constexpr auto kit_tuple = asio::as_tuple(asio::use_awaitable);

const char* generated_slice(std::uint64_t offset);

// Serves TLS connections; defined in http_server_tls_io.cpp.
asio::awaitable<void> serve_tls(std::shared_ptr<HttpServer::State> st, tcp::socket sock, asio::ssl::context& ctx,
                                std::size_t number);
// Serves plain connections; defined in http_server_io.cpp.
asio::awaitable<void> serve_plain(std::shared_ptr<HttpServer::State> st, tcp::socket sock, std::size_t number);

namespace session {

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kit_tuple);
}

inline void drop(tcp::socket& sock, bool reset) {
  boost::system::error_code ec;
  if (reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
  else sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

template <class Stream>
asio::awaitable<bool> put(Stream& s, const char* data, std::size_t n) {
  auto [ec, w] = co_await asio::async_write(s, asio::buffer(data, n), kit_tuple);
  (void)w;
  co_return !ec;
}

// Waits for a reply that a handler sends later (from any thread).
inline asio::awaitable<Reply> await_later(std::shared_ptr<LaterReply::Impl> later) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lk(later->mu);
    if (!later->reply) later->wake = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
  }
  for (;;) {
    {
      std::lock_guard lk(later->mu);
      if (later->reply) {
        Reply out = std::move(*later->reply);
        co_return out;
      }
    }
    co_await timer->async_wait(kit_tuple);
  }
}

// Writes the reply as scripted; false when the connection must end.
template <class Stream>
asio::awaitable<bool> write_reply(Stream& s, tcp::socket& sock, const Reply& reply, bool keep_alive) {
  co_await pause(reply.delay_before_headers);
  while (reply.hold && reply.hold->load()) co_await pause(std::chrono::milliseconds(5));
  if (reply.no_reply) {
    drop(sock, reply.cut == Reply::Cut::reset);
    co_return false;
  }
  const std::uint64_t size = reply.generated_size ? *reply.generated_size : reply.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  head += std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
  head += "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  bool wrong_length = reply.content_length && *reply.content_length != size;
  if (reply.chunked) head += "Transfer-Encoding: chunked\r\n";
  else head += "Content-Length: " + std::to_string(reply.content_length.value_or(size)) + "\r\n";
  bool close = reply.close_after || !keep_alive || wrong_length;
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!co_await put(s, head.data(), head.size())) co_return false;

  const std::uint64_t stop = reply.cut != Reply::Cut::none ? std::min(reply.cut_after, size) : size;
  std::size_t chunk = std::max<std::size_t>(reply.chunk_size, 1);
  if (reply.generated_size) chunk = std::min<std::size_t>(chunk, 1u << 20);
  for (std::uint64_t sent = 0; sent < stop;) {
    if (sent > 0) co_await pause(reply.delay_between_chunks);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, stop - sent));
    const char* data = reply.body.data() + sent;
    if (reply.generated_size) {
      if (sent < reply.body.size()) {
        n = std::min<std::size_t>(n, reply.body.size() - static_cast<std::size_t>(sent));
      } else {
        data = generated_slice(sent);
      }
    }
    if (reply.chunked) {
      char len[32];
      int k = std::snprintf(len, sizeof len, "%zx\r\n", n);
      if (!co_await put(s, len, static_cast<std::size_t>(k))) co_return false;
    }
    if (!co_await put(s, data, n)) co_return false;
    if (reply.chunked && !co_await put(s, "\r\n", 2)) co_return false;
    sent += n;
  }
  if (reply.cut != Reply::Cut::none) {
    drop(sock, reply.cut == Reply::Cut::reset);
    co_return false;
  }
  if (reply.chunked && !co_await put(s, "0\r\n\r\n", 5)) co_return false;
  if (close) {
    drop(sock, false);
    co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<HttpServer::State> st, Stream& s, tcp::socket& sock, std::size_t number,
                            std::string sni) {
  beast::flat_buffer buffer;
  for (;;) {
    // The header first: a stream route takes the body piece by piece, every other request is read whole.
    http::request_parser<http::empty_body> head;
    head.body_limit(boost::none);
    {
      auto [ec, n] = co_await http::async_read_header(s, buffer, head, kit_tuple);
      (void)n;
      if (ec) co_return;
    }
    RecordedRequest req;
    req.method = std::string(head.get().method_string());
    req.target = std::string(head.get().target());
    for (const auto& f : head.get()) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.connection = number;
    req.sni = sni;
    if (!beast::websocket::is_upgrade(head.get())) {
      if (auto stream = st->stream_for(req)) {
        http::request_parser<http::buffer_body> body(std::move(head));
        std::vector<char> piece(256u << 10);
        while (!body.is_done()) {
          body.get().body().data = piece.data();
          body.get().body().size = piece.size();
          auto [ec, n] = co_await http::async_read_some(s, buffer, body, kit_tuple);
          (void)n;
          if (ec == http::error::need_buffer) ec = {};
          if (ec) co_return;
          stream->feed(std::string_view(piece.data(), piece.size() - body.get().body().size));
        }
        bool keep_stream = body.get().keep_alive();
        Reply reply = st->finish_stream(std::move(req), *stream);
        if (!co_await write_reply(s, sock, reply, keep_stream)) co_return;
        continue;
      }
    }
    if (auto length = head.content_length(); length && *length > st->options.max_request_body) co_return;
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(st->options.max_request_body);
    if (!parser.is_done()) {
      auto [ec, n] = co_await http::async_read(s, buffer, parser, kit_tuple);
      (void)n;
      if (ec) co_return;
    }
    auto& msg = parser.get();
    req.body = std::move(msg.body());
    bool keep = msg.keep_alive();
    if (beast::websocket::is_upgrade(msg)) {
      if (auto up = st->upgrade(req)) {
        // The connection is the WebSocket session's from here on.
        WsSessionSetup setup;
        setup.request = make_ws_request(msg, up->index);
        setup.handler = std::move(up->handler);
        setup.max_message = st->options.max_ws_message;
        UpgradeRequest upgrade = parser.release();
        co_await run_ws_session(std::move(s), std::move(upgrade), std::move(setup));
        co_return;
      }
    }
    HttpServer::State::Answer answer = st->handle(std::move(req));
    Reply reply = std::move(answer.reply);
    if (answer.later) reply = co_await await_later(answer.later);
    if (!co_await write_reply(s, sock, reply, keep)) co_return;
  }
}

}  // namespace session
}  // namespace corvelle::kit
