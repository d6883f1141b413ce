#pragma once
// A scriptable WebSocket server for tests, plain (ws) or TLS (wss), on loopback. Each accepted connection
// runs the test's handler on a task of its own; the handler decides whether and when to answer the
// upgrade and then talks to the client step by step:
//
//   kit::WsServer server([](kit::WsSession& s) -> runtime::Task<void> {
//     if (s.request().path != "/v1/logs") { co_await s.refuse(404); co_return; }
//     co_await s.accept();
//     co_await s.send_text("hello");
//     auto m = co_await s.receive();
//     co_await s.close(1000, "bye");
//   });
//   ... WsClient::connect(server.url("/v1/logs?x=1")) ...
//
// Every upgrade request and every message received is also logged on the server for assertions.
// The server runs on threads of its own, independent of the runtime under test. kit::HttpServer's
// upgrade_route hands upgrades to the same kind of handler, for a WebSocket beside an HTTP API.
#include "net/websocket.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvelle::kit {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The upgrade request as the server received it.
struct WsRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", still encoded; empty when none
  Headers headers;     // in the order received
  std::size_t session = 0;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// One message received from the client.
struct WsReceived {
  std::size_t session = 0;
  bool text = true;
  std::string data;
};

// One connection, as the handler sees it. Every call returns false / nothing once the connection is gone.
class WsSession {
 public:
  struct Impl;
  explicit WsSession(std::unique_ptr<Impl> impl);
  ~WsSession();

  const WsRequest& request() const;
  std::size_t index() const;  // 0 for the first connection the server accepted

  // Completes the upgrade (101) with the given extra response headers. Sending or receiving before
  // either accept() or refuse() accepts first.
  runtime::Task<bool> accept();
  runtime::Task<bool> accept(Headers headers);
  // Answers the upgrade with an ordinary HTTP response and closes the connection.
  // (Overloads instead of default arguments: g++ 12 mishandles class-type default arguments of calls inside
  // co_await expressions.)
  runtime::Task<bool> refuse(unsigned status);
  runtime::Task<bool> refuse(unsigned status, std::string body);  // body as application/json
  runtime::Task<bool> refuse(unsigned status, std::string body, std::string content_type);
  // Answers nothing: waits until the client goes away or the server stops (a stalled upgrade or a
  // silent peer).
  runtime::Task<void> hold();

  runtime::Task<bool> send_text(std::string text);
  runtime::Task<bool> send_binary(std::string data);
  // One message in several frames of at most frame_size bytes each.
  runtime::Task<bool> send_fragmented(std::string data, std::size_t frame_size, bool text = true);
  runtime::Task<bool> ping();
  runtime::Task<bool> ping(std::string payload);
  // Writes bytes straight onto the connection (TLS applied), for frames Beast would not write.
  runtime::Task<bool> send_raw(std::string bytes);

  // The next message from the client; nothing when the client closed (see client_close()) or the
  // connection broke.
  runtime::Task<std::optional<WsReceived>> receive();
  std::optional<net::WsClose> client_close() const;

  // Sends a close frame (without status code and reason when code is 0) and waits (at most 5 s) for the client's answer, then closes the connection.
  runtime::Task<bool> close(std::uint16_t code);
  runtime::Task<bool> close(std::uint16_t code, std::string reason);
  // Closes the TCP connection without a close frame (an orderly end of stream).
  void drop();
  // Resets the TCP connection (the client sees "connection reset by peer").
  void reset();

 private:
  std::unique_ptr<Impl> impl_;
};

using WsHandler = std::function<runtime::Task<void>(WsSession&)>;

struct WsServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  // wss when both are set (e.g. from kit::TestCa::issue).
  std::string cert_pem;
  std::string key_pem;
  std::size_t max_message = 16u << 20;
};

class WsServer {
 public:
  // Binds and listens before returning. A connection whose handler returns is closed without ceremony.
  explicit WsServer(WsHandler handler, WsServerOptions options = {});
  // Stops accepting, ends every session (their handlers are cancelled) and waits for them.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  const std::string& address() const;
  // "ws://{address}:{port}{target}" ("wss" with TLS); host replaces the address in the URL when given.
  std::string url(std::string_view target = "/", std::string_view host = {}) const;

  std::vector<WsRequest> requests() const;
  std::vector<WsReceived> received() const;
  std::size_t sessions() const;  // connections accepted so far

  // Blocks the calling (test) thread until at least n messages have been received, or the time runs out.
  bool wait_received(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvelle::kit
