#pragma once
// WebSocket client (RFC 6455) over plain TCP ("ws://") or TLS ("wss://"). The Beast code lives in
// websocket_io.cpp; this header stays light so that any module can hold a connection.
//
// A WsClient belongs to the task that opened it: call its members from that task (or from branches of a
// runtime::race inside it). Reading is cancel-safe: a read() that is cancelled (race time-out, cancel
// signal, the awaiting task's cancellation) or that runs out of its idle time leaves the connection
// usable, and a message that arrives later is handed to the next read().
#include "net/error.hpp"
#include "net/proxy.hpp"
#include "runtime/runtime.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvelle::net {

// A close frame: its status code (1005 when the frame had none) and reason.
struct WsClose {
  std::uint16_t code = 1005;
  std::string reason;
};

// The WebSocket-specific reason behind a failure; `kind` stays the coarse category shared with HTTP.
enum class WsFault {
  other,        // anything not listed below (e.g. a full send buffer)
  bad_url,      // the address is no usable ws:// or wss:// URL, or a header is malformed (kind build)
  unreachable,  // connection refused, host or network unreachable, address not available (kind connect)
  io,           // any other failure of the transport; cause = the innermost error's text
  timeout,      // the opening or a read ran out of time (kind timeout)
  tls,          // TLS handshake or certificate check failed (kind tls)
  refused,      // the upgrade was answered with an ordinary HTTP response: see http_status/http_body
  protocol,     // the peer broke the WebSocket protocol (or answered the upgrade with a malformed
                // response); cause = the violation's own description
  bad_text,     // a text message that is not valid UTF-8
  too_big,      // a message or frame over the limit
  peer_closed,  // the peer sent a close frame; see `close` (kind closed)
  ended,        // the peer ended the stream without a close frame: end of stream, TLS close (kind closed)
  dropped,      // the connection broke: reset, aborted, broken pipe; cause = the innermost error (kind closed)
  closed,       // this side closed or dropped the connection before or during the call (kind closed)
  cancelled,    // the read was cancelled before a message came (kind closed; the connection stays usable)
};

std::string_view fault_name(WsFault fault);

// A failure of a WebSocket operation: a net::Error (kind + innermost cause, never the URL) with the
// details a caller needs to tell a close, a drop or a refused upgrade apart.
struct WsError : Error {
  WsFault fault = WsFault::other;
  std::optional<WsClose> close;         // set when the peer sent a close frame
  std::optional<unsigned> http_status;  // set when the upgrade was refused
  std::string http_body;                // the refusing response's body, as received
};

[[noreturn]] void throw_exception_from_error(WsError const& e, boost::source_location const& loc);

template <class T>
using WsResult = boost::system::result<T, WsError>;

struct WsMessage {
  enum class Kind { text, binary, ping, pong };
  Kind kind = Kind::text;
  std::string data;  // the payload; a ping's or pong's application data
};

struct WsOptions {
  // Largest message accepted, and therefore largest frame: a frame is refused as soon as its header shows
  // that it would push its message over this. A larger message ends the connection (fault too_big).
  std::size_t max_message = 65536;
  // Name resolution, TCP connect, TLS handshake and the upgrade together must finish within this.
  std::chrono::milliseconds open_timeout{20000};
  // When set, a read() that waits longer than this for a message fails with kind timeout (the connection
  // stays usable).
  std::optional<std::chrono::milliseconds> read_timeout;
  // Extra request headers of the upgrade. Nothing else is added beyond what the handshake needs.
  std::vector<std::pair<std::string, std::string>> headers;
  // Size of the buffer that outgoing frames are assembled in (messages larger than it go out in
  // several frames).
  std::size_t write_buffer = 4096;
  // Room reserved up front for an incoming message.
  std::size_t read_buffer = 4096;
  // Once the peer's close frame has come (and been answered), how long the peer has to end the TCP connection
  // before this side ends it (RFC 6455 7.1.1 lets a client do so); the read then reports the close frame.
  std::chrono::milliseconds close_teardown{1000};
  // Also hand ping and pong frames to read() (consecutive ones of the same kind come as one), for callers
  // that count every frame as a sign of life. Pings are answered either way.
  bool report_control_frames = false;
  // wss: certificates are checked against the system's CA store; this PEM (one or more CA certificates)
  // is trusted in addition. Certificate and host-name checks cannot be switched off.
  std::string extra_ca_pem;
  // wss: when set, these certificates (PEM) are the only trust anchors besides extra_ca_pem: the system's
  // store is not read. An unreadable set fails the opening (kind tls).
  std::optional<std::string> anchors_pem;
  // Asked for the URL (as the http or https URL it upgrades) before connecting, within open_timeout; the
  // connection then goes through the proxy it names. Empty: directly.
  ProxyResolver proxy{};
};

// The number of certificates in a PEM text, or nothing when any block of it cannot be read (or there is none).
std::optional<std::size_t> count_pem_certificates(std::string_view pem);

class WsClient {
 public:
  // Opens the connection. Failures: build (bad URL), connect, timeout, tls, body (refused upgrade: cause
  // "the server answered {status}", or a malformed answer).
  // (Overloads instead of default arguments: g++ 12 mishandles class-type default arguments of calls inside
  // co_await expressions.)
  static runtime::Task<WsResult<WsClient>> connect(std::string_view url);
  static runtime::Task<WsResult<WsClient>> connect(std::string_view url, WsOptions options);

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();  // drops the connection without a close frame

  // The next message. A close frame from the peer gives kind closed with `close` set; once the connection
  // has ended every further read gives the same failure.
  runtime::Task<WsResult<WsMessage>> read();

  runtime::Task<WsResult<void>> send_text(std::string text);
  runtime::Task<WsResult<void>> send_binary(std::string data);
  runtime::Task<WsResult<void>> ping();
  runtime::Task<WsResult<void>> ping(std::string payload);

  // Sends a close frame (without a status code when `code` is empty), waits for the peer's close frame
  // while throwing away anything else that arrives, then drops the connection, all within `limit`.
  // Returns true when the closing handshake completed in time. A pending read ends with fault closed.
  runtime::Task<bool> close(std::optional<std::uint16_t> code, std::string reason,
                            std::chrono::milliseconds limit = std::chrono::seconds(1));

  // Closes the TCP connection at once, without a close frame.
  void drop();

  bool is_open() const;

  struct Conn;  // the connection behind the handle (websocket_io.cpp)

 private:
  explicit WsClient(std::shared_ptr<Conn> conn);
  static runtime::Task<WsResult<WsClient>> open_connection(std::string url, WsOptions options);
  static runtime::Task<WsResult<void>> ping_on(std::shared_ptr<Conn> conn, std::string payload);
  std::shared_ptr<Conn> conn_;
};

}  // namespace corvelle::net
