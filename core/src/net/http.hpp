#pragma once
// The HTTP/1.1 client used for the Corvelle service and for Tarvels: plain and TLS connections, per-request
// and per-read time-outs, optional reuse of idle connections, streamed request and response bodies.
//
// It never follows redirects (a 3xx is an ordinary response). With a proxy resolver in ClientOptions each new
// connection goes the way the resolver names (directly, or through an HTTP or SOCKS5 proxy's tunnel, with TLS
// end to end through it); without one, always directly. TLS checks the peer
// against the system's CA store plus the CA certificates given in ClientOptions, and checks the host name
// (or the IP address, for IP literals; SNI is sent only for host names). Every failure is a net::Error
// whose kind says in which phase it happened and whose cause is the innermost reason, never the URL.
//
// All Asio and Beast code lives in http_io.cpp; this header is cheap to include.
//
// g++ 12 miscompiles braced temporaries and conditional expressions inside a co_await's arguments: inside
// a coroutine, build the Request in a named variable and then `co_await client.send(std::move(request))`.
#include "net/error.hpp"
#include "net/proxy.hpp"
#include "runtime/runtime.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvelle::net {

using Duration = std::chrono::steady_clock::duration;

// Header fields in order; names compare without regard to ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the named field, if present.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct ClientOptions {
  // Sent as User-Agent on every request that does not set one itself; empty sends none.
  std::string user_agent{};
  // Longest wait for a connection: name resolution, TCP connect and TLS handshake together.
  std::optional<Duration> connect_timeout{};
  // Longest wait for any one read of a response (status line, headers or a piece of the body), counted
  // again after every read that made progress. Also bounds each write of the request.
  std::optional<Duration> read_timeout{};
  // When set, a connection whose response was read completely is kept this long for the next request to
  // the same scheme, host and port. When unset, every request opens a connection of its own.
  std::optional<Duration> idle_timeout{};
  // PEM certificates trusted in addition to the system's CA store (test CAs, private deployments).
  std::string extra_ca_pem{};
  // Asked for every request's URL before a connection is taken or made (within the connect time-out); idle
  // connections are kept apart by the way they went. Empty: every connection goes directly.
  ProxyResolver proxy{};
};

// A request body streamed from a file, opened anew each time the request is sent. Its Content-Type, if
// any, is the caller's header.
struct FileBody {
  std::filesystem::path path{};
};

// A multipart/form-data body with one part holding a file. The boundary is random; Content-Type and the
// exact Content-Length are computed before anything is sent.
struct MultipartFileBody {
  std::string field_name{};    // the part's name, e.g. "file"
  std::string file_name{};     // the part's filename parameter
  std::string content_type{};  // the part's Content-Type, e.g. "application/zip"
  std::filesystem::path path{};
};

using RequestBody = std::variant<std::monostate, std::string, FileBody, MultipartFileBody>;

// A request is a plain value: a copy can be sent again (file bodies are reopened for each send).
struct Request {
  std::string method = "GET";
  std::string url{};  // http:// or https://, with an optional port, path and query
  Headers headers{};  // Host, Content-Length and (for multipart bodies) Content-Type are set by the client
  RequestBody body{};
  // Bounds the whole exchange, from the start of the connect until the whole body has been read.
  std::optional<Duration> timeout{};
  // Called after each piece of a file or multipart body is read from disk, with the file bytes read so
  // far and the file's length. Runs on one of the runtime's threads; it must return quickly.
  std::function<void(std::uint64_t done, std::uint64_t total)> upload_progress{};
};

struct Response {
  unsigned status = 0;
  Headers headers{};
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

inline constexpr std::size_t default_body_limit = 16u << 20;

// Takes one chunk of a streamed body; runs on the blocking pool. Returning false stops the transfer.
using ChunkConsumer = std::function<bool(std::span<const char> chunk)>;

namespace detail {
struct ClientState;
struct Exchange;
}  // namespace detail

// A response whose headers have arrived and whose body is read on demand. Move-only. Destroying it before
// the body was read to its end closes the connection. Only one read may be in progress at a time.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  unsigned status() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }
  // The exact body length when the response declares it (Content-Length).
  std::optional<std::uint64_t> content_length() const;
  // True once the whole body has been read.
  bool done() const;

  // Reads the next piece of the body into `into`: the number of bytes placed there (at least one unless the
  // body is complete), or 0 when the body is complete. Returns once some bytes arrived; it does not wait to
  // fill the buffer.
  runtime::Task<Result<std::size_t>> read(std::span<char> into);

  // Reads the rest of the body. A body longer than `limit` bytes is a `body` failure.
  runtime::Task<Result<std::string>> read_all(std::size_t limit = default_body_limit);

  // Reads the rest of the body and hands it in order to `consume` on the blocking pool as it arrives: each call
  // gets everything that arrived since the bytes of the previous call, at most `chunk_size` bytes, and comes as
  // soon as the previous call has returned (a slow body gives a call per arrival, a fast one full chunks).
  // Reading goes on while a call runs, up to two chunks' worth held. Gives true when the whole body was
  // consumed, false when `consume` stopped it (or threw). No call runs any more once it has returned, also
  // when the awaiting task was cancelled.
  runtime::Task<Result<bool>> pump(ChunkConsumer consume, std::size_t chunk_size = 1u << 20);

 private:
  friend class HttpClient;
  explicit ResponseStream(std::unique_ptr<detail::Exchange> ex);
  std::unique_ptr<detail::Exchange> ex_;
};

// A shared handle to one client: copies use the same connections. The client must not outlive the
// runtime whose executor it was made with.
class HttpClient {
 public:
  // Fails (kind build) only when the TLS set-up fails, e.g. an unreadable extra CA.
  static Result<HttpClient> make(runtime::Executor io, ClientOptions options);

  // Sends the request and reads the whole response body, which may be at most `body_limit` bytes.
  runtime::Task<Result<Response>> send(Request request, std::size_t body_limit = default_body_limit);

  // Sends the request and waits for the response's headers; the body is read through the stream.
  runtime::Task<Result<ResponseStream>> open(Request request);

  const ClientOptions& options() const;

  // Connections kept idle for reuse right now.
  std::size_t idle_connections() const;

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace corvelle::net
