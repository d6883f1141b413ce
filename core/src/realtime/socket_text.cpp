/*
 * Turns a WebSocket failure into one short phrase by switching on its fault kind; only the
 * transport and protocol group can pass the error's own cause through.
 */
#include "realtime/socket_text.hpp"

namespace corvelle::realtime {

std::string socket_error_text(net::WsError const& e) {
  using net::WsFault;
  switch (e.fault) {
    case WsFault::closed:
    case WsFault::peer_closed:
    case WsFault::ended:
    case WsFault::cancelled: return "the connection closed";
    case WsFault::unreachable:
    case WsFault::io:
    case WsFault::dropped:
    case WsFault::timeout:
    // An empty cause falls back to the general phrase, so the result is never blank.
    case WsFault::protocol: return e.cause.empty() ? "the WebSocket failed" : e.cause;
    case WsFault::tls: return "the TLS handshake failed";
    case WsFault::refused:
      if (e.http_status) return "the service answered " + std::to_string(*e.http_status);
      return "the WebSocket failed";
    case WsFault::other:
    case WsFault::bad_url:
    case WsFault::bad_text:
    case WsFault::too_big: return "the WebSocket failed";
  }
  // Reached only by a value outside the listed enumerators.
  return "the WebSocket failed";
}

}  // namespace corvelle::realtime
