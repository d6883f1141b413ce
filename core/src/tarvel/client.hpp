#pragma once
// How this computer calls one Tarvel: its address, the per-call time-outs and the shared local-network
// HTTP client, plus the one send operation that turns any outcome into a 2xx reply or a TarvelError.
//
// A Tarvel speaks plain HTTP; the client uses no proxy, follows no redirect and keeps no idle connection.
// Every reply body is read up to a cap: whatever answers on the local network (a sweep probes every host)
// must not make us hold an unbounded body. No URL ever enters an error text: the log stream's URL carries
// the token.
#include "error/error.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "tarvel/address.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::core {
struct Core;
}

namespace corvelle::tarvel {

// The failure of one Tarvel call. Texts are lower-case phrases without a full stop (they go into log lines).
struct TarvelError {
  enum class Kind { Unreachable, TimedOut, Broken, Refused, Invalid, File };

  Kind kind = Kind::Broken;
  // Unreachable, Broken, File: the innermost cause; Invalid: the caller's full sentence.
  std::string reason;
  // Refused only:
  std::string body;                    // the whole reply body (capped, see reply_cap)
  std::optional<std::string> code;     // the body's `error` text
  std::optional<std::string> message;  // the Tarvel's words
  std::uint16_t status = 0;
  // Broken only: the reply was larger than the cap of its call.
  bool oversized = false;
  // Unreachable only: this computer could not make the connection's socket (out of descriptors or buffers:
  // EMFILE, ENFILE, ENOBUFS), so nothing was asked of the Tarvel.
  bool no_socket = false;

  static TarvelError unreachable(std::string reason);
  static TarvelError timed_out();
  static TarvelError broken(std::string reason);
  static TarvelError refused(std::uint16_t status, std::string body);  // code and message read from the body
  static TarvelError invalid(std::string sentence);
  static TarvelError file(std::string reason);

  std::string display() const;

  bool operator==(TarvelError const&) const = default;
};

[[noreturn]] void throw_exception_from_error(TarvelError const& e, boost::source_location const& loc);

template <class T>
using TarvelResult = boost::system::result<T, TarvelError>;

// A 2xx reply: its status and body decoded as UTF-8 (invalid sequences replaced by U+FFFD).
struct Reply {
  unsigned status = 0;
  std::string body;
};

// Caps on reply bodies: tarvel/info, refusals, app actions and pairing replies are small; the app list and
// the install reply may be long.
inline constexpr std::size_t small_reply_cap = 1u << 20;
inline constexpr std::size_t large_reply_cap = 16u << 20;

// The one shared HTTP client for Tarvels: no proxy, no redirects, no connection reuse, no client-wide
// time-out and no user agent.
net::Result<net::HttpClient> make_lan_client(runtime::Executor io);
// The text the process stops with should that client fail to build after all.
inline constexpr std::string_view lan_client_failure_text =
    "a client with no TLS configuration of its own cannot fail to build";

class TarvelClient {
 public:
  // No address worth calling and no HTTP client: every call fails as Broken. Exists so that results
  // holding a client can be made empty (as completion handlers need).
  TarvelClient();
  TarvelClient(TarvelAddress address, std::chrono::milliseconds probe_timeout,
               std::chrono::milliseconds request_timeout, std::chrono::milliseconds pair_timeout,
               std::chrono::milliseconds install_timeout, net::HttpClient client);

  // The Core's time-outs (probe 4 s, request 30 s, pair 180 s, install 1800 s) and its shared client.
  static TarvelClient for_address(core::Core const& core, TarvelAddress address);

  TarvelAddress address;
  std::chrono::milliseconds probe_timeout;
  std::chrono::milliseconds request_timeout;
  std::chrono::milliseconds pair_timeout;
  std::chrono::milliseconds install_timeout;
  std::optional<net::HttpClient> client;  // set by every constructor but the default one

  // A request to "http://{address display}/{path}" with every leading "/" of path removed.
  net::Request request(std::string method, std::string_view path) const;

  // Sends through the shared client; see api::send.
  runtime::Task<TarvelResult<Reply>> send(net::Request request, std::chrono::milliseconds timeout,
                                          std::size_t success_cap = small_reply_cap) const;
};

namespace api {

// Adds "Authorization: Bearer {token}".
void bearer(net::Request& request, std::string_view token);

// Sends with the time-out bounding connect, send and the whole reply. A 2xx reply whose body is at most
// `success_cap` bytes gives the Reply; any other status gives Refused (its body capped at small_reply_cap);
// a body over its cap gives Broken with `oversized` set; no reply gives transport_error().
runtime::Task<TarvelResult<Reply>> send(net::HttpClient client, net::Request request,
                                        std::chrono::milliseconds timeout, std::size_t success_cap = small_reply_cap);

// The TarvelError of a call that got no (complete) reply. net::Error never carries the URL.
TarvelError transport_error(net::Error const& e);
// Its reason: for an operating-system error the system's message and code ("Connection reset by peer (os
// error 104)"), else the innermost cause's text.
std::string transport_reason(net::Error const& e);

// The refusal body's `error` text (non-empty, unchanged), if the trimmed body is such a JSON object.
std::optional<std::string> body_error_code(std::string_view body);
// The refusal's words: the first non-blank text of message / error / detail / reason of a JSON object
// body (untrimmed), else the trimmed body cut to 2000 characters; none for a blank body.
std::optional<std::string> body_message(std::string_view body);

// The record the page and the logs see.
core::CoreError to_core_error(TarvelError e);

// "v1/apps/{id}" or "v1/apps/{id}/{action}" with the id percent-encoded byte by byte (letters, digits and
// "-._~" stay; "." and ".." become "%2E"...); none when the id is blank.
std::optional<std::string> encode_path_segment(std::string_view app_id,
                                               std::optional<std::string_view> action = std::nullopt);

}  // namespace api
}  // namespace corvelle::tarvel
