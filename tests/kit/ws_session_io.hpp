#pragma once
// The WebSocket session behind kit::WsSession, shared by kit::WsServer and kit::HttpServer's upgrade
// routes: whoever accepted the connection and read the upgrade request hands both over here.
#include "kit/ws_server.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <functional>

namespace corvelle::kit {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The request as handlers see it, for the session with this index.
WsRequest make_ws_request(const UpgradeRequest& upgrade, std::size_t index);

struct WsSessionSetup {
  WsRequest request;  // from make_ws_request; the server logs it as it likes
  WsHandler handler;
  std::size_t max_message = 16u << 20;
  std::function<void(const WsReceived&)> on_received;  // every message received; may be empty
  runtime::Signal* stop = nullptr;  // when set, the connection is closed and the handler cancelled; may be null
};

// Runs the handler on the connection until it returns, then closes the connection. (Callers pass named
// locals: g++ 12 mishandles temporaries built inside a co_await.)
runtime::Task<void> run_ws_session(boost::asio::ip::tcp::socket socket, UpgradeRequest upgrade, WsSessionSetup setup);
runtime::Task<void> run_ws_session(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                                   UpgradeRequest upgrade, WsSessionSetup setup);

}  // namespace corvelle::kit
