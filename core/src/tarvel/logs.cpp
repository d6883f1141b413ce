/*
 * Opens a Tarvel's log over a WebSocket and hands it out one item at a time, each a parsed line or
 * the stream's end. Opening checks the name, builds the URL with escaped values and connects; a
 * failure there becomes a TarvelError, while a failed read later becomes a LogEnd. The first real
 * end is stored in the stream, so later reads repeat it without touching the socket. Closing also
 * stores an end, after the close handshake.
 */
#include "tarvel/logs.hpp"

#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>

namespace corvelle::tarvel {

namespace {

// True when s is not empty and holds only ASCII letters, digits and bytes from extra. With "._"
// the name "a.b_1" passes and "a-b" does not; an empty name is refused.
bool all_of(std::string_view s, std::string_view extra) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

LogStream::LogStream(net::WsClient ws) : ws_(std::move(ws)) {}

runtime::Task<LogItem> LogStream::next() {
  if (!ws_) co_return LogEnd::dropped();
  if (end_) co_return *end_;
  for (;;) {
    auto m = co_await ws_->read();
    if (!m) {
      // end_ stays unset here, so ended() remains false although this caller receives a LogEnd.
      if (m.error().fault == net::WsFault::cancelled) co_return LogEnd::broken("the read was cancelled");
      // The end is stored before the socket is dropped, so the next call returns at the top and
      // does not read a dropped connection.
      end_ = api::log_end_reason(m.error());
      ws_->drop();
      co_return *end_;
    }
    switch (m->kind) {
      case net::WsMessage::Kind::text: co_return LogLine::parse(std::move(m->data));
      // Binary frames carry no promise of valid UTF-8, so they are repaired before parsing.
      case net::WsMessage::Kind::binary: co_return LogLine::parse(util::utf8::repair(m->data));
      // This continues the outer loop, so a control frame costs another read and is not seen by
      // the caller.
      default: continue;
    }
  }
}

// Works through a reference, so the stream must outlive the await. A stream without a socket is
// left as it is. Setting end_ last makes a later next() give Dropped, replacing any end stored
// earlier.
runtime::Task<void> close_log_stream_impl(LogStream& stream) {
  if (!stream.ws_) co_return;
  co_await stream.ws_->close(std::uint16_t{1000}, std::string(), std::chrono::seconds(1));
  stream.ws_->drop();
  stream.end_ = LogEnd::dropped();
}

namespace api {

// Escaping keeps a value inside its own parameter: "a&b" becomes "a%26b" and cannot start a new
// one. The colon stays, so a tag such as "TarvelWebApp:x" is unchanged.
std::string encode_log_query_value(std::string_view value) { return util::percent_encode(value, ".:"); }

std::string log_stream_url(TarvelAddress const& address, std::string_view token, std::string_view package,
                           std::optional<std::string_view> tag) {
  std::string url = "ws://" + address.display() + "/v1/logs?package=" + encode_log_query_value(package);
  // An absent tag leaves the parameter out, while an empty one is still sent as "&tag=".
  if (tag) url += "&tag=" + encode_log_query_value(*tag);
  url += "&token=" + encode_log_query_value(token);
  return url;
}

TarvelError log_open_error(net::WsError const& e) {
  switch (e.fault) {
    case net::WsFault::timeout: return TarvelError::timed_out();
    case net::WsFault::refused:
      // A refusal without an HTTP status is reported as 0. The body is cut to the cap first and
      // repaired afterwards, since the cut may split a multi-byte character.
      return TarvelError::refused(static_cast<std::uint16_t>(e.http_status.value_or(0)),
                                  util::utf8::repair(std::string_view(e.http_body).substr(0, small_reply_cap)));
    case net::WsFault::unreachable: return TarvelError::unreachable(transport_reason(e));
    case net::WsFault::io: return TarvelError::broken(transport_reason(e));
    default: return TarvelError::broken("the log's handshake failed");
  }
}

// Only peer_closed gives Closed, with the peer's code and reason when a close frame came. A
// cancelled read never gets here from next(), which handles it first.
LogEnd log_end_reason(net::WsError const& e) {
  switch (e.fault) {
    case net::WsFault::peer_closed:
      if (e.close) return LogEnd::closed(e.close->code, e.close->reason);
      return LogEnd::closed(1005, "");
    case net::WsFault::ended:
    case net::WsFault::dropped:
    case net::WsFault::closed: return LogEnd::dropped();
    case net::WsFault::too_big: return LogEnd::broken("a frame larger than any log line");
    case net::WsFault::io: return LogEnd::broken(e.cause);
    case net::WsFault::protocol:
    case net::WsFault::bad_text: return LogEnd::broken(e.cause);
    default: return LogEnd::broken("the WebSocket failed");
  }
}

std::string log_error_text(LogEnd const& end) {
  switch (end.kind) {
    case LogEnd::Kind::Dropped: return "the Tarvel dropped the log without a word";
    case LogEnd::Kind::Broken: return "the log's connection broke (" + end.reason + ")";
    case LogEnd::Kind::Closed:
      // Code 1000 reads "(1000)" without a reason and "(1000 bye)" with the reason "bye".
      if (end.reason.empty()) return "the Tarvel closed the log (" + std::to_string(end.code) + ")";
      return "the Tarvel closed the log (" + std::to_string(end.code) + " " + end.reason + ")";
  }
  return "the Tarvel dropped the log without a word";
}

runtime::Task<TarvelResult<LogStream>> open_log_stream(TarvelClient client, std::string token, std::string package,
                                                       std::optional<std::string> tag) {
  std::optional<std::string_view> tag_view;
  // The view points into tag, which this frame owns, and is used up in the URL before the first
  // await.
  if (tag) tag_view = *tag;
  std::string url = log_stream_url(client.address, token, package, tag_view);
  net::WsOptions options;
  // 256u << 10 is 262144 bytes; a larger message ends the stream as Broken. The two buffers below
  // are half that size, 131072 bytes each.
  options.max_message = log_frame_limit;
  options.read_buffer = 128u << 10;
  options.write_buffer = 128u << 10;
  options.open_timeout = client.request_timeout;
  auto ws = co_await net::WsClient::connect(url, std::move(options));
  if (!ws) co_return log_open_error(ws.error());
  LogStream stream(std::move(*ws));
  co_return stream;
}

runtime::Task<TarvelResult<LogStream>> open_package_log(TarvelClient client, std::string token, std::string package) {
  // The check comes before any connection, so a bad name costs no network traffic.
  if (!all_of(package, "._")) co_return TarvelError::invalid(std::string(bad_package));
  std::optional<std::string> tag("Corvelle");
  co_return co_await open_log_stream(std::move(client), std::move(token), std::move(package), std::move(tag));
}

runtime::Task<TarvelResult<LogStream>> open_web_app_log(TarvelClient client, std::string token, std::string app_id) {
  if (!all_of(app_id, "-._")) co_return TarvelError::invalid(std::string(bad_web_app_id));
  // The app id goes into the tag, not the package: "chess-1" asks for "TarvelWebApp:chess-1" in
  // the browser's log.
  std::optional<std::string> tag("TarvelWebApp:" + app_id);
  std::string package(web_app_log_package);
  co_return co_await open_log_stream(std::move(client), std::move(token), std::move(package), std::move(tag));
}

// Taking the stream by value keeps it in this frame while the close works on it by reference.
runtime::Task<void> close_log_stream(LogStream stream) { co_await close_log_stream_impl(stream); }

}  // namespace api
}  // namespace corvelle::tarvel
