// The proxy handshakes over a connected stream: HTTP CONNECT and SOCKS5 (with user name and password).
#include "net/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <sodium.h>

#include <array>

namespace corvelle::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each step can turn them
// into an Error that names the proxy.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A CONNECT answer's head is a status line and a few fields; anything longer is not a proxy's answer.
constexpr std::size_t max_connect_head = 16u << 10;

Error timeout_error() { return Error{ErrorKind::timeout, "the connection was not established in time"}; }

// A failure while talking to the proxy, by what happened to the stream.
Error stream_error(Proxy const& proxy, error_code const& ec) {
  // Checked first so that an expired stream is reported as a timeout and not as an unreachable
  // proxy. Nothing here sets the expiry; a limit applies only if the caller put one on the stream.
  if (ec == beast::error::timeout) return timeout_error();
  // An orderly close and an abrupt one get the same text; the system's own error goes along as
  // detail.
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return Error{ErrorKind::connect, proxy_closed_text(proxy), os_error_text(ec), os_error_code(ec)};
  std::string cause = ec.message();
  // The message lands in parentheses in the middle of a sentence, so its first letter is made
  // small.
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return Error{ErrorKind::connect, proxy_unreachable_text(proxy, cause), os_error_text(ec), os_error_code(ec)};
}

Error refusal(std::string text) { return Error{ErrorKind::connect, std::move(text)}; }

// Writes all the bytes or fails. They are held by reference and must live until the write has
// completed.
runtime::Task<error_code> send(beast::tcp_stream& stream, std::string const& bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
  (void)n;
  co_return ec;
}

// Reads exactly `n` bytes, so nothing that follows them is taken from the stream. `n` must not
// exceed N, as the buffer is built from a bare pointer.
template <std::size_t N>
runtime::Task<error_code> receive(beast::tcp_stream& stream, std::array<unsigned char, N>& into, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(into.data(), n), use_tuple);
  (void)got;
  co_return ec;
}

runtime::Task<Result<void>> http_connect(beast::tcp_stream& stream, Proxy const& proxy, std::string const& host,
                                         std::uint16_t port, std::string const& user_agent) {
  std::string request = connect_request(proxy, host, port, user_agent);
  auto ec = co_await send(stream, request);
  // Comes before the error check so that the credentials are wiped after a failed write too.
  sodium_memzero(request.data(), request.size());
  if (ec) co_return stream_error(proxy, ec);
  std::string head;
  // The read may take in more than the head; `end` counts the bytes up to and including the blank
  // line, which lets the last check notice extra ones.
  auto [read_ec, end] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(head, max_connect_head), "\r\n\r\n", use_tuple);
  // The buffer reached max_connect_head without a blank line.
  if (read_ec == asio::error::not_found) co_return refusal(proxy_broken_text(proxy));
  if (read_ec) co_return stream_error(proxy, read_ec);
  auto reply = parse_connect_reply(head);
  if (!reply) co_return refusal(proxy_broken_text(proxy));
  // Any 2xx opens the tunnel, not just 200.
  if (reply->status < 200 || reply->status > 299) co_return refusal(proxy_refused_text(proxy, *reply));
  // Nobody speaks before the client on the tunnel: bytes behind the head are not from the target.
  if (head.size() != end) co_return refusal(proxy_broken_text(proxy));
  co_return Result<void>{};
}

runtime::Task<Result<void>> socks5_connect(beast::tcp_stream& stream, Proxy const& proxy, std::string const& host,
                                           std::uint16_t port, bool ip_literal) {
  // Built before anything is sent, so an unusable host fails without traffic and as a build error,
  // not a connect error.
  auto connect = socks5_connect_request(host, port, ip_literal);
  if (!connect) co_return Error{ErrorKind::build, "the host name is too long for a SOCKS5 proxy"};
  // Reused for each reply, always filled from the start. The longest read is 257 bytes, the rest
  // of a reply with a 255-byte name.
  std::array<unsigned char, 262> in{};

  // The temporary greeting lives until the end of this full expression, and so past the awaited
  // write.
  auto ec = co_await send(stream, socks5_greeting(proxy));
  if (ec) co_return stream_error(proxy, ec);
  ec = co_await receive(stream, in, 2);
  if (ec) co_return stream_error(proxy, ec);
  if (in[0] != 0x05) co_return refusal(proxy_broken_text(proxy));
  // The password method counts only if it was offered, which needs a user.
  if (in[1] == socks5_password_auth && proxy.user) {
    auto login = socks5_password_request(proxy);
    if (!login) co_return refusal(proxy_credentials_too_long_text(proxy));
    ec = co_await send(stream, *login);
    sodium_memzero(login->data(), login->size());
    if (ec) co_return stream_error(proxy, ec);
    ec = co_await receive(stream, in, 2);
    if (ec) co_return stream_error(proxy, ec);
    // The password exchange has its own version number, 1, not the 5 of the surrounding protocol.
    if (in[0] != 0x01) co_return refusal(proxy_broken_text(proxy));
    if (in[1] != 0x00) co_return refusal(proxy_password_refused_text(proxy));
  } else if (in[1] != socks5_no_auth) {
    // Any method other than these was never offered, so choosing it is a broken answer and not a
    // wish for a sign-in.
    if (in[1] == socks5_no_acceptable || in[1] == socks5_password_auth)
      co_return refusal(proxy_wants_password_text(proxy));
    co_return refusal(proxy_broken_text(proxy));
  }

  ec = co_await send(stream, *connect);
  if (ec) co_return stream_error(proxy, ec);
  // Five bytes are the fewest that reveal the length of the reply for all address types.
  ec = co_await receive(stream, in, 5);
  if (ec) co_return stream_error(proxy, ec);
  if (in[0] != 0x05) co_return refusal(proxy_broken_text(proxy));
  // Checked before the address type, so a refusal is reported without waiting for the rest of the
  // reply.
  if (in[1] != 0x00) co_return refusal(proxy_socks_refused_text(proxy, in[1]));
  auto rest = socks5_reply_rest(std::span<const unsigned char, 5>(in.data(), 5));
  if (!rest) co_return refusal(proxy_broken_text(proxy));
  // The bound address and port are not used but must be read, or they would appear as the first
  // bytes from the target.
  ec = co_await receive(stream, in, *rest);
  if (ec) co_return stream_error(proxy, ec);
  co_return Result<void>{};
}

}  // namespace

// `host` and `user_agent` are taken by value so that they live in the coroutine; `stream` and
// `proxy` are references and must outlive it. The stream must already be connected to the proxy.
// After success its next byte belongs to the target; after a failure it is left open, possibly in
// the middle of a handshake.
runtime::Task<Result<void>> open_tunnel(beast::tcp_stream& stream, Proxy const& proxy, std::string host,
                                        std::uint16_t port, bool ip_literal, std::string user_agent) {
  if (proxy.kind == ProxyKind::http) co_return co_await http_connect(stream, proxy, host, port, user_agent);
  co_return co_await socks5_connect(stream, proxy, host, port, ip_literal);
}

}  // namespace corvelle::net::detail
