#pragma once
// A game's log, streamed by the Tarvel over a plain WebSocket at v1/logs. The ask runner opens one per
// running ask and reads it line by line until the line it waits for comes or the stream ends.
//
// The token travels only in the URL's query; the URL is never logged and never part of any error or end
// text (net's errors carry only the innermost cause).
#include "net/websocket.hpp"
#include "runtime/runtime.hpp"
#include "tarvel/client.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvelle::tarvel {

// Largest log message or frame accepted; a larger one ends the stream.
inline constexpr std::size_t log_frame_limit = 256u << 10;

// One line of the log: the frame's text, and the fields of a JSON object text (each only when a JSON text).
struct LogLine {
  std::string text;
  std::optional<std::string> tag;
  std::optional<std::string> level;
  std::optional<std::string> timestamp;
  std::optional<std::string> message;
  std::optional<std::string> raw;

  static LogLine parse(std::string text);

  bool operator==(LogLine const&) const = default;
};

// How a stream ended.
struct LogEnd {
  enum class Kind { Dropped, Broken, Closed };
  Kind kind = Kind::Dropped;
  std::string reason;      // Broken: the fault; Closed: the close frame's reason
  std::uint16_t code = 0;  // Closed: the close frame's code (1005 when it had none)

  static LogEnd dropped() { return {}; }
  static LogEnd broken(std::string reason) { return LogEnd{Kind::Broken, std::move(reason), 0}; }
  static LogEnd closed(std::uint16_t code, std::string reason) { return LogEnd{Kind::Closed, std::move(reason), code}; }

  bool operator==(LogEnd const&) const = default;
};

using LogItem = std::variant<LogLine, LogEnd>;

// An open log. Read by one task at a time; after its end every read gives the same end.
class LogStream {
 public:
  LogStream() = default;  // an ended (dropped) stream
  explicit LogStream(net::WsClient ws);

  // The next line, or the end. Pings and pongs are skipped. A read that is cancelled does not end the
  // stream: the next read goes on where it stopped.
  runtime::Task<LogItem> next();

  bool ended() const { return !ws_ || end_.has_value(); }

 private:
  friend runtime::Task<void> close_log_stream_impl(LogStream& stream);
  std::optional<net::WsClient> ws_;
  std::optional<LogEnd> end_;
};

namespace api {

inline constexpr std::string_view bad_package = "The package is not one a log can be asked for.";
inline constexpr std::string_view bad_web_app_id = "The Tarvel app id is not one a log can be asked for.";
// The package whose log holds the lines of every packaged web game.
inline constexpr std::string_view web_app_log_package = "co.tamberlyn.tarvelbrowser";

// A native game's log: package of ASCII letters, digits, "." and "_"; tag "Corvelle".
runtime::Task<TarvelResult<LogStream>> open_package_log(TarvelClient client, std::string token, std::string package);
// A packaged web game's log: app id of ASCII letters, digits, "-", "." and "_"; the browser's package with
// the tag "TarvelWebApp:{id}".
runtime::Task<TarvelResult<LogStream>> open_web_app_log(TarvelClient client, std::string token, std::string app_id);

// Opens ws://{address}/v1/logs?package=..[&tag=..]&token=.. within the client's request time-out.
runtime::Task<TarvelResult<LogStream>> open_log_stream(TarvelClient client, std::string token, std::string package,
                                                       std::optional<std::string> tag);

// The stream's URL. It holds the token: never log it.
std::string log_stream_url(TarvelAddress const& address, std::string_view token, std::string_view package,
                           std::optional<std::string_view> tag);

// Letters, digits and "-.:_~" stay; every other byte becomes %XX (upper-case hex).
std::string encode_log_query_value(std::string_view value);

// The TarvelError of a failed opening.
TarvelError log_open_error(net::WsError const& e);

// The end of a stream whose read failed.
LogEnd log_end_reason(net::WsError const& e);

// "the Tarvel dropped the log without a word", "the log's connection broke (..)", "the Tarvel closed the log (..)".
std::string log_error_text(LogEnd const& end);

// Sends a close frame (1000, no reason) and reads until the stream ends, all within 1 s; then the
// connection is dropped. Failures are ignored.
runtime::Task<void> close_log_stream(LogStream stream);

}  // namespace api
}  // namespace corvelle::tarvel
