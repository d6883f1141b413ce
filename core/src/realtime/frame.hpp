#pragma once
// The realtime service's text frames (the Pusher protocol, version 7) as the connection reads them, and the
// text of a "pusher:error". Pure: no sockets, no clocks; the fuzz target feeds parse_frame directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::realtime {

// One text frame of the service. Only the fields of its kind are set; the `data` of an Event is not kept.
struct PusherFrame {
  enum class Kind {
    ConnectionEstablished,  // "pusher:connection_established": socket_id (not empty), activity_timeout
    SubscriptionSucceeded,  // "pusher_internal:subscription_succeeded": channel
    SubscriptionError,      // "pusher:subscription_error": channel
    Ping,                   // "pusher:ping"
    Pong,                   // "pusher:pong"
    Error,                  // "pusher:error": code, message
    OtherProtocol,          // any other "pusher:" or "pusher_internal:" name
    Event,                  // any other non-empty name: name, channel
    Ignored,                // not a JSON object, no event name, or a greeting without a socket id
  };
  Kind kind = Kind::Ignored;
  std::string socket_id;
  std::optional<std::uint64_t> activity_timeout;  // seconds
  std::optional<std::string> channel;
  std::optional<std::int64_t> code;
  std::string message;  // at most 200 characters, possibly empty
  std::string name;

  bool operator==(PusherFrame const&) const = default;
};

// Never fails: whatever the text, it is one of the kinds above. A "data" member that is a string holding
// JSON is read as that JSON.
PusherFrame parse_frame(std::string_view text);

// How an error frame ends a connection.
struct PusherErrorText {
  std::string text;
  bool pause = false;  // codes 4000 to 4099 ask the client not to reconnect soon

  bool operator==(PusherErrorText const&) const = default;
};

// "the service refused", "the service refused ({code})" or "the service refused ({code} {message})".
PusherErrorText pusher_error_text(std::optional<std::int64_t> code, std::string_view message);

}  // namespace corvelle::realtime
