#pragma once
// The text a failure of the realtime WebSocket gives in the task's log lines. Pure.
#include "net/websocket.hpp"

#include <string>

namespace corvelle::realtime {

// "the connection closed" (closed here, or closed by the peer), the innermost cause of a transport
// failure, "the TLS handshake failed", the peer's protocol violation, "the service answered {status}" for a
// refused upgrade, or "the WebSocket failed" for everything else (limits, addresses, bad UTF-8, buffers).
std::string socket_error_text(net::WsError const& e);

}  // namespace corvelle::realtime
