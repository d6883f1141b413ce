// The fake server's TLS connections.
#include "kit/http_session.ipp"

namespace corvelle::kit {

asio::awaitable<void> serve_tls(std::shared_ptr<HttpServer::State> st, tcp::socket sock, asio::ssl::context& ctx,
                                std::size_t number) {
  asio::ssl::stream<tcp::socket> s(std::move(sock), ctx);
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kit_tuple);
  if (ec) co_return;
  // (g++ 12 mishandles a conditional expression inside a co_await's arguments, so the name is made first.)
  std::string sni;
  if (const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name)) sni = name;
  co_await session::serve(st, s, s.next_layer(), number, std::move(sni));
}

}  // namespace corvelle::kit
