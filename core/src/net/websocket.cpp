#include "net/websocket.hpp"

#include <stdexcept>

namespace corvelle::net {

std::string_view fault_name(WsFault fault) {
  switch (fault) {
    case WsFault::other: return "other";
    case WsFault::bad_url: return "bad_url";
    case WsFault::unreachable: return "unreachable";
    case WsFault::io: return "io";
    case WsFault::timeout: return "timeout";
    case WsFault::tls: return "tls";
    case WsFault::refused: return "refused";
    case WsFault::protocol: return "protocol";
    case WsFault::bad_text: return "bad_text";
    case WsFault::too_big: return "too_big";
    case WsFault::peer_closed: return "peer_closed";
    case WsFault::dropped: return "dropped";
    case WsFault::closed: return "closed";
    case WsFault::cancelled: return "cancelled";
  }
  return "other";
}

void throw_exception_from_error(WsError const& e, boost::source_location const&) {
  throw std::runtime_error(e.text());
}

}  // namespace corvelle::net
