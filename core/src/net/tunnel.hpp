#pragma once
// Opening a tunnel through a proxy on a stream that is already connected to it. Shared by the HTTP and the
// WebSocket client; implemented in proxy_io.cpp (Beast), so only *_io.cpp units include this.
#include "net/proxy.hpp"
#include "runtime/runtime.hpp"

#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <string>

namespace corvelle::net::detail {

// Asks the proxy for a tunnel to host:port (HTTP CONNECT or SOCKS5) and reads its answer; afterwards the stream
// carries the target's bytes, so TLS to the target runs end to end through it. Follows the stream's expiry: a
// time-out gives kind timeout; every other failure kind connect, with a text that names the proxy.
runtime::Task<Result<void>> open_tunnel(boost::beast::tcp_stream& stream, Proxy const& proxy, std::string host,
                                        std::uint16_t port, bool ip_literal, std::string user_agent);

}  // namespace corvelle::net::detail
