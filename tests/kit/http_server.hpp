#pragma once
// A scriptable fake HTTP(S) server for tests. It listens on a loopback address, answers each request through
// the handler of its route, keeps a log of every request for the test to check, and can misbehave on
// purpose: stall before the headers or between body chunks, cut the connection mid-body (close or reset),
// declare a wrong Content-Length, or stream huge generated bodies without holding them in memory.
//
//   kit::HttpServer server;                                  // http://127.0.0.1:<ephemeral>
//   server.route("GET", "/v1/thing", [](const kit::RecordedRequest& r) {
//     return kit::Reply::json(200, R"({"ok":true})");
//   });
//   ... client calls server.url("/v1/thing") ...
//   EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer x");
//
// With ServerOptions::tls the server speaks HTTPS with a certificate from kit::TestCa for
// ServerOptions::cert_names; clients trust kit::TestCa::instance().ca_pem().
//
// A route can also take WebSocket upgrades and hand them to a kit::WsSession handler, as kit::WsServer does,
// so that a fake serves its HTTP API and a WebSocket on one address and port:
//
//   server.upgrade_route("/v1/logs", [](kit::WsSession& s) -> runtime::Task<void> {
//     co_await s.send_text("hello");
//     co_await s.close(1000);
//   });
//
// The server runs on a thread of its own; handlers run there, one at a time, and must not block for long
// (use Reply's delays to stall; WebSocket handlers are tasks and await instead). Destroying the server closes
// every connection.
#include "kit/ws_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvelle::kit {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;          // request target as sent (path and query, still encoded)
  std::string path;            // decoded path
  Fields query;                // decoded query parameters in order (a key without "=" has an empty value)
  Fields headers;              // in order, names as sent
  std::string body;            // raw body bytes (chunked bodies already joined)
  std::size_t connection = 0;  // 1-based number of the connection it arrived on
  std::string sni;             // TLS server name the client sent; empty for plain HTTP or none sent

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first value
  std::optional<std::string> query_value(std::string_view key) const;
};

// What the server answers, and how.
struct Reply {
  enum class Cut { none, close, reset };

  unsigned status = 200;
  Fields headers;     // extra fields; Content-Length / Transfer-Encoding / Connection are the server's
  std::string body;   // sent as is (need not be JSON, or even UTF-8)
  // Instead: this many bytes of generated_bytes(), made on the fly, the first of them replaced by `body` (a
  // header in front of a huge body).
  std::optional<std::uint64_t> generated_size;

  std::chrono::milliseconds delay_before_headers{0};
  std::chrono::milliseconds delay_between_chunks{0};  // the body goes out in chunks of chunk_size
  std::size_t chunk_size = 64u << 10;                 // at most 1 MiB for generated bodies
  bool chunked = false;                               // Transfer-Encoding: chunked instead of Content-Length
  // Declared Content-Length when it should differ from the real length; the server closes the connection
  // after the body, so a client waiting for more sees the connection end.
  std::optional<std::uint64_t> content_length;
  // After `cut_after` body bytes, close or reset (RST) the connection instead of finishing.
  Cut cut = Cut::none;
  std::uint64_t cut_after = 0;
  // Close (or, with cut == reset, reset) the connection without sending anything.
  bool no_reply = false;
  bool close_after = false;  // answer with Connection: close and close
  // While this flag is set the reply is held back (after delay_before_headers); clearing it lets it go.
  std::shared_ptr<std::atomic<bool>> hold;

  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
  static Reply json(unsigned status, std::string body);
  static Reply generated(std::uint64_t size, std::string content_type = "application/octet-stream");
  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Takes the body of one request piece by piece as it arrives, instead of the server holding it whole (large
// uploads), and then gives the reply. The request is logged with an empty body.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual void feed(std::string_view piece) = 0;
  virtual Reply finish(const RecordedRequest& request) = 0;
};
// Makes the stream for a request whose header has arrived; nullptr leaves the request to the routes.
using BodyStreamFactory = std::function<std::unique_ptr<BodyStream>(const RecordedRequest& head)>;
// A reply that a handler gives later, from any thread (a long poll): the connection waits for it. The first
// send() wins; later ones, and any after the connection or the server ended, do nothing.
class LaterReply {
 public:
  void send(Reply reply) const;
  struct Impl;
  std::shared_ptr<Impl> impl;
};
// Takes the request and the reply to send later; runs on the server's thread and must return at once.
using LaterHandler = std::function<void(const RecordedRequest&, LaterReply)>;

// The bytes of a generated body from `offset` on: a fixed pseudo-random pattern with a 1 MiB period.
std::string generated_bytes(std::uint64_t offset, std::size_t n);

struct ServerOptions {
  std::string address = "127.0.0.1";  // a loopback address; use 127.0.0.N to run beside other fakes
  std::uint16_t port = 0;              // 0: an ephemeral port
  bool tls = false;
  std::vector<std::string> cert_names = {"127.0.0.1", "localhost"};  // names in the TLS certificate
  std::size_t max_request_body = 256u << 20;
  std::size_t max_ws_message = 16u << 20;  // the largest message a WebSocket session reads
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers `method` requests for `path` (decoded, without the query). A path ending in "*" matches every
  // path with that prefix. Later routes win over earlier ones for the same request.
  void route(std::string method, std::string path, Handler handler);
  // Streams the bodies of `method` requests for `path` (matched as by route()) into the factory's streams.
  // Later stream routes win; a factory that gives nullptr leaves the request to the ordinary routes.
  void stream_route(std::string method, std::string path, BodyStreamFactory factory);
  // The same for a handler that answers later (see LaterReply).
  void route_later(std::string method, std::string path, LaterHandler handler);
  // Answers requests no route matches (default: 404 "not found").
  void fallback(Handler handler);
  // Hands WebSocket upgrade requests for `path` (matched as by route()) to `handler`, one session per
  // connection; the session's index counts the upgrades this server handed over, from 0. The upgrade
  // request is logged with the others; requests for the path that are no upgrades go to the routes.
  void upgrade_route(std::string path, WsHandler handler);

  const std::string& address() const;
  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;  // the log so far, in arrival order
  std::size_t request_count() const;
  // Waits until at least n requests were logged; false when the time-out ran out first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_log();
  std::size_t connections() const;  // connections accepted so far
  // Connections whose session has not ended yet (one handed to a WebSocket handler has ended here): once it is
  // 0, this server holds no socket but its listener, and the peers have closed theirs.
  std::size_t open_connections() const;

  struct State;
  struct Runner;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Runner> runner_;
};

// A loopback port on which nothing listens, for connection-refused cases. The port stays bound (without
// listening) until the process ends, so no other socket can take it.
std::uint16_t closed_port(const std::string& address = "127.0.0.1");

}  // namespace corvelle::kit
