/*
 * Reads one text frame into a PusherFrame and puts an error frame into words. parse_frame chooses
 * the kind by the event name; only the greeting and the error have their data read, by helpers
 * that build the whole frame. Parsing reports through error codes, so malformed text comes out as
 * Ignored instead of throwing.
 */
#include "realtime/frame.hpp"

#include "util/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace corvelle::realtime {

namespace {

namespace json = boost::json;

constexpr std::size_t message_limit = 200;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A member of another type counts as absent, so a frame with "event": 5 is Ignored.
std::optional<std::string> string_member(json::object const& o, std::string_view key) {
  auto const* v = o.if_contains(json::string_view(key.data(), key.size()));
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The frame's "data": a string that holds JSON is that JSON; any other string stays a string; absent is null.
json::value data_of(json::object const& o) {
  auto const* v = o.if_contains("data");
  if (!v) return nullptr;
  if (v->is_string()) {
    boost::system::error_code ec;
    // Any valid JSON text is taken, not just objects: the string "12" becomes the number 12, while
    // "hello" does not parse and stays a string.
    auto inner = json::parse(v->get_string(), ec);
    if (!ec) return inner;
  }
  return *v;
}

PusherFrame error_frame(json::value const& data) {
  PusherFrame f;
  // Set before the data is looked at, so an error with unusable data still ends the connection,
  // just without a code.
  f.kind = PusherFrame::Kind::Error;
  auto const* o = data.if_object();
  if (!o) return f;
  if (auto const* code = o->if_contains("code"); code && code->is_int64()) f.code = code->get_int64();
  if (auto message = string_member(*o, "message")) f.message = std::string(util::utf8::cut_chars(*message, message_limit));
  return f;
}

PusherFrame greeting(json::value const& data) {
  PusherFrame f;
  auto const* o = data.if_object();
  if (!o) return f;
  auto socket_id = string_member(*o, "socket_id");
  if (!socket_id || socket_id->empty()) return f;
  // Set only once the socket id is there; the early returns above leave the kind at Ignored.
  f.kind = PusherFrame::Kind::ConnectionEstablished;
  f.socket_id = std::move(*socket_id);
  if (auto const* a = o->if_contains("activity_timeout")) {
    // Boost.JSON stores a number that fits as int64 and uses uint64 only above that range, so an
    // ordinary 30 takes the second branch. Negative, fractional or text values leave the timeout
    // unset.
    if (a->is_uint64()) {
      f.activity_timeout = a->get_uint64();
    } else if (a->is_int64() && a->get_int64() >= 0) {
      f.activity_timeout = static_cast<std::uint64_t>(a->get_int64());
    }
  }
  return f;
}

}  // namespace

PusherFrame parse_frame(std::string_view text) {
  using Kind = PusherFrame::Kind;
  boost::system::error_code ec;
  auto parsed = json::parse(json::string_view(text.data(), text.size()), ec);
  PusherFrame f;
  if (ec) return f;
  auto const* o = parsed.if_object();
  if (!o) return f;
  std::string event = string_member(*o, "event").value_or(std::string());
  auto channel = string_member(*o, "channel");

  if (event.empty()) return f;
  // The exact names must be compared before the prefixes, or they would all end as OtherProtocol.
  if (event == "pusher:ping") {
    f.kind = Kind::Ping;
  } else if (event == "pusher:pong") {
    f.kind = Kind::Pong;
  } else if (event == "pusher:error") {
    f = error_frame(data_of(*o));
  } else if (event == "pusher:subscription_error") {
    f.kind = Kind::SubscriptionError;
    f.channel = std::move(channel);
  } else if (event == "pusher:connection_established") {
    f = greeting(data_of(*o));
  } else if (event == "pusher_internal:subscription_succeeded") {
    f.kind = Kind::SubscriptionSucceeded;
    f.channel = std::move(channel);
  } else if (starts_with(event, "pusher:") || starts_with(event, "pusher_internal:")) {
    f.kind = Kind::OtherProtocol;
  } else {
    f.kind = Kind::Event;
    f.name = std::move(event);
    f.channel = std::move(channel);
  }
  return f;
}

PusherErrorText pusher_error_text(std::optional<std::int64_t> code, std::string_view message) {
  if (!code) return {"the service refused", false};
  std::string text = "the service refused (" + std::to_string(*code);
  if (!message.empty()) {
    text += ' ';
    text += message;
  }
  text += ')';
  // Code 4001 with the message "x" gives "the service refused (4001 x)" and a pause; 4100 gives no
  // pause.
  return {std::move(text), *code >= 4000 && *code <= 4099};
}

}  // namespace corvelle::realtime
