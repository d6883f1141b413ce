#pragma once
// A realtime service for tests that speaks the Pusher protocol (version 7) on kit::WsServer, plain (ws) or
// TLS (wss, with a certificate of kit::TestCa for 127.0.0.1 and "localhost"):
//
//   kit::FakeRealtime realtime;                      // greets, confirms every subscription, answers pings
//   ... config {"key": realtime.key(), "wsUrl": realtime.ws_url()} ...
//   realtime.wait_subscribed(1);
//   realtime.push_event("job.updated", "private-user-01H...");   // to every open connection
//   realtime.close_all(4200, "Generic reconnect");
//
// What the next connections meet is a RealtimePlan: a refused or stalled upgrade, frames before the greeting,
// no greeting, the greeting's activity_timeout, and a confirmation, a subscription_error or silence after the
// subscription. The test thread can push events, raw frames and pings, and close, drop or reset every open
// connection. Every upgrade request and every frame a client sent are logged.
#include "kit/ws_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::kit {

struct FakeRealtimeOptions {
  bool tls = false;
  std::string key = "app-key";  // connections to another /app/{key} get pusher:error 4001 and a close
  // When set, a subscription's auth must be the protocol's signature (kit::pusher_signature) made with
  // this secret; a wrong one gets pusher:subscription_error.
  std::optional<std::string> secret;
  bool answer_pings = true;  // "pusher:ping" gets "pusher:pong"
};

struct RealtimePlan {
  enum class Upgrade { accept, refuse, stall };
  Upgrade upgrade = Upgrade::accept;
  unsigned refuse_status = 503;
  std::vector<std::string> before_greeting;  // text frames sent right after the upgrade
  bool greet = true;                         // false: nothing more is sent unprompted
  std::string activity_timeout = "120";      // the greeting's raw JSON value; empty leaves the member out
  enum class Subscribe { confirm, refuse, silent };
  Subscribe on_subscribe = Subscribe::confirm;
};

class FakeRealtime {
 public:
  explicit FakeRealtime(FakeRealtimeOptions options = {});
  ~FakeRealtime();
  FakeRealtime(const FakeRealtime&) = delete;
  FakeRealtime& operator=(const FakeRealtime&) = delete;

  // "ws://127.0.0.1:{port}" ("wss://" with TLS); the client appends "/app/{key}?...".
  std::string ws_url() const;
  const std::string& key() const;
  std::uint16_t port() const;

  // What connections accepted from now on meet.
  void plan(RealtimePlan plan);

  // ---- every open connection, from the test thread ----
  void push_event(std::string name, std::string channel, std::string data = "{}");
  void send_text(std::string frame);
  void ping();                                               // a WebSocket ping frame
  void close_all(std::uint16_t code, std::string reason = {});  // code 0: a close frame without a status
  void drop_all();                                           // end of stream without a close frame
  void reset_all();                                          // a TCP reset

  // ---- what happened ----
  std::size_t connections() const;  // upgrades accepted so far
  std::size_t open() const;         // connections open now
  std::size_t subscriptions() const;  // subscriptions confirmed so far
  bool wait_subscribed(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;  // none open
  std::vector<WsRequest> requests() const;
  std::vector<WsReceived> frames() const;  // every frame the clients sent, in order
  // Blocks until a frame whose text contains `needle` has come (or the time runs out).
  bool wait_frame(std::string needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<WsServer> server_;
};

}  // namespace corvelle::kit
