#pragma once
// The client of the Corvelle service: its base address, the one shared HTTP client, URL building, the routine
// that sends a request and reads a JSON reply (one resend, for GET and PUT only), the service's error bodies,
// and the authorised-request policy (a bearer token, and one more attempt after a 401).
//
// Only our own interfaces are awaited here; all Asio and Beast code stays behind net::HttpClient.
#include "cloud/error.hpp"
#include "cloud/records_session.hpp"
#include "json/record.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "store/secret_store.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvelle::cloud {

template <class T>
using Result = boost::system::result<T, CloudError>;

// The core's own product token, not the application's version.
inline constexpr std::string_view user_agent = "Corvelle-Desktop/0.1.0";
// What setup stops with when the service's HTTP client cannot be made.
inline constexpr std::string_view client_failure_text = "the default TLS configuration cannot fail to build";

// The service's HTTP client: the User-Agent above, 20 s to connect, 60 s per read, idle connections kept 5 s,
// no total time-out of its own (each request sets one), and the desktop's proxy rule (net::system_proxy_resolver). `extra_ca_pem` adds trusted CAs (tests, private
// deployments); with none it fails only if the system's TLS set-up fails.
net::Result<net::HttpClient> new_client(runtime::Executor io, std::string extra_ca_pem = {});

// The connect and read time-outs of the service's HTTP client; a build download has no overall time-out, so
// these bound how long it waits for a reply and for each piece of the body.
struct ClientTimeouts {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds read{60'000};
};
// The same client with other time-outs (tests shorten them).
net::Result<net::HttpClient> new_client(runtime::Executor io, std::string extra_ca_pem, ClientTimeouts timeouts);

// The cached session, only read or changed while the session lock is held.
struct SessionState {
  std::optional<StoredSession> session;
  std::optional<AccessToken> access;
  bool loaded = false;  // both entries have been read in this process
};

// Proof that the caller holds the session lock (see lock_session).
using SessionLock = runtime::AsyncMutex::Guard;

struct CloudOptions {
  // Bounds each request of send_json, from connecting until the whole body has been read.
  std::chrono::milliseconds request_timeout{30'000};
  // Bounds the sign-out request.
  std::chrono::milliseconds sign_out_timeout{15'000};
};

// One per application, shared by every task; lives as long as the application. Free functions below and in
// session.hpp / operations.hpp take it by reference: the caller keeps it alive for the call.
class Cloud {
 public:
  // `base` is the service's https address; every trailing "/" is removed.
  Cloud(std::string base, net::HttpClient http, store::SecretStoreHandle secrets, CloudOptions options = {});
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  const std::string& base() const { return base_; }
  // A handle on the shared client (copies share its connections).
  net::HttpClient http() const { return http_; }
  const store::SecretStoreHandle& secrets() const { return secrets_; }
  const CloudOptions& options() const { return options_; }

  // The session lock: held across a token refresh, so at most one refresh runs at a time.
  runtime::AsyncMutex& session_mutex() { return session_mutex_; }
  // The cached session; the guard shows that the session lock is held.
  SessionState& state(SessionLock const& held) {
    (void)held;
    return state_;
  }

 private:
  std::string base_;
  net::HttpClient http_;
  store::SecretStoreHandle secrets_;
  CloudOptions options_;
  runtime::AsyncMutex session_mutex_;
  SessionState state_;
};

// base, "/" and the path without its leading "/" characters.
std::string api_url(std::string_view base, std::string_view path);

// One URL path segment (also used for query values): A-Z a-z 0-9 - _ ~ pass, every other byte, "." included,
// becomes "%" and two upper-case hexadecimal digits.
std::string encode_path_segment(std::string_view text);

// The status and whole body of a reply.
struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// Sends the request and reads the whole body, once.
runtime::Task<net::Result<Reply>> send(Cloud& cloud, net::Request request);

// Whether send_json may send a request once more after this failure: only failures while sending or while
// reading the reply; never a failure to connect (TLS included), a time-out or a failure to build.
bool should_retry(net::Error const& error);

// The Unreachable failure for a transport failure: "it took too long to answer" for a time-out, else the
// innermost cause's own text (which never holds the URL).
CloudError transport_error_text(net::Error const& error);

// The Api failure for a reply outside 200 to 299: the service's {"error":{"code","message"}}, or code
// "error" with "Corvelle answered {status}: {first 200 characters of the body}".
CloudError parse_error_body(std::uint16_t status, std::string_view body);

// A JSON request: the body is compact JSON text; Content-Type application/json is added unless one is set.
net::Request json_request(std::string method, std::string url, std::optional<std::string> body);

// send_json up to the reading of the body: sets the request time-out, sends (once more from a copy for GET
// and PUT after a failure should_retry accepts), and maps failures and non-2xx replies. A 2xx reply is given.
runtime::Task<Result<Reply>> send_checked(Cloud& cloud, net::Request request);

// A 2xx reply read as T under the strict record rules; an empty body reads as null. Unexpected on a fault.
template <class T>
Result<T> read_reply(Reply const& reply) {
  std::string_view body = reply.body.empty() ? std::string_view("null") : std::string_view(reply.body);
  auto r = json::read<T>(body);
  if (!r) return CloudError::Unexpected{std::move(r.error().text), reply.status};
  return std::move(*r);
}

// Sends a request and reads its JSON reply as T (json::Value to accept any JSON and drop it).
template <class T>
runtime::Task<Result<T>> send_json(Cloud& cloud, net::Request request) {
  auto reply = co_await send_checked(cloud, std::move(request));
  if (!reply) co_return reply.error();
  co_return read_reply<T>(*reply);
}

// The authorised policy up to the reading of the body: at most two attempts, each with an access token of at
// least `min_validity_ms` as bearer token; a 401 forgets that token and tries again; no session: SignedOut.
runtime::Task<Result<Reply>> authorized_reply(Cloud& cloud, std::string method, std::string path,
                                              std::optional<std::string> body, std::int64_t min_validity_ms = 30'000);

// An authorised request whose 2xx reply is read as T.
template <class T>
runtime::Task<Result<T>> authorized(Cloud& cloud, std::string method, std::string path,
                                    std::optional<std::string> body, std::int64_t min_validity_ms = 30'000) {
  auto reply = co_await authorized_reply(cloud, std::move(method), std::move(path), std::move(body), min_validity_ms);
  if (!reply) co_return reply.error();
  co_return read_reply<T>(*reply);
}

// An authorised GET without a body.
template <class T>
runtime::Task<Result<T>> get(Cloud& cloud, std::string path) {
  auto reply = co_await authorized_reply(cloud, "GET", std::move(path), std::nullopt, 30'000);
  if (!reply) co_return reply.error();
  co_return read_reply<T>(*reply);
}

}  // namespace corvelle::cloud
