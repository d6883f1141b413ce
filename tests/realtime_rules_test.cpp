// The realtime channel's pure rules: frames, error texts, the address, the back-off and what follows an
// attempt, the keep-alive interval and the wake-up throttle of a listening connection.
#include "net/websocket.hpp"
#include "realtime/address.hpp"
#include "realtime/frame.hpp"
#include "realtime/policy.hpp"
#include "realtime/roots.hpp"
#include "realtime/socket_text.hpp"

#include <gtest/gtest.h>

using namespace corvelle;
using namespace corvelle::realtime;
using namespace std::chrono_literals;
using Kind = PusherFrame::Kind;

namespace {

// Fields a test does not set keep their defaults, so comparing a whole frame also proves that the
// parser filled in nothing extra.
PusherFrame frame(Kind kind) {
  PusherFrame f;
  f.kind = kind;
  return f;
}
// A nullopt activity stands for a timeout that was sent but is not a whole number of zero or more,
// as well as for one left out.
PusherFrame greeting(std::string id, std::optional<std::uint64_t> activity) {
  auto f = frame(Kind::ConnectionEstablished);
  f.socket_id = std::move(id);
  f.activity_timeout = activity;
  return f;
}
// A nullopt channel means that the frame named none, or named one that is not a string, such as 7.
PusherFrame with_channel(Kind kind, std::optional<std::string> channel) {
  auto f = frame(kind);
  f.channel = std::move(channel);
  return f;
}
PusherFrame error(std::optional<std::int64_t> code, std::string message) {
  auto f = frame(Kind::Error);
  f.code = code;
  f.message = std::move(message);
  return f;
}
// Built on with_channel, because an event may come without a channel and still counts as an event.
PusherFrame event(std::string name, std::optional<std::string> channel) {
  auto f = with_channel(Kind::Event, std::move(channel));
  f.name = std::move(name);
  return f;
}

}  // namespace

// The payload in "data" may be a JSON object or a string that itself holds JSON, and both must
// parse alike. A greeting without a non-empty socket_id is ignored, since nothing can be done with
// it, while an error with unreadable data stays an Error with no code and an empty message. Names
// are matched with case, so "Pusher:ping" is an ordinary event, and text after the closing brace
// spoils the whole frame.
TEST(realtime_rules, ParseFrame) {
  // Longer than the 200 characters that an error message may keep. The cut counts characters and
  // not bytes: "é" followed by 210 times "x" comes out as "é" and 199 times "x", which is 200
  // characters but 201 bytes in UTF-8.
  const std::string long_message(250, 'm');
  struct Case {
    std::string text;
    PusherFrame want;
  };
  // Numbers are taken only when they are integers that fit the field. An activity_timeout of -5,
  // 2.5 or "30" is dropped and the greeting still stands, while 18446744073709551615, the largest
  // unsigned 64-bit value, is kept. An error code of 9223372036854775808 is one past the signed
  // 64-bit maximum and 4000.0 is a floating-point number, so both leave the code empty.
  const Case cases[] = {
      {R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":30}"})",
       greeting("1.2", 30)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":"1.2","activity_timeout":30}})",
       greeting("1.2", 30)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":"9","activity_timeout":-5}})",
       greeting("9", std::nullopt)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":"9","activity_timeout":2.5}})",
       greeting("9", std::nullopt)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":"9","activity_timeout":"30"}})",
       greeting("9", std::nullopt)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":"9","activity_timeout":18446744073709551615}})",
       greeting("9", 18446744073709551615ull)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":""}})", frame(Kind::Ignored)},
      {R"({"event":"pusher:connection_established","data":{"activity_timeout":30}})", frame(Kind::Ignored)},
      {R"({"event":"pusher:connection_established","data":"not json"})", frame(Kind::Ignored)},
      {R"({"event":"pusher_internal:subscription_succeeded","channel":"private-user-1","data":{}})",
       with_channel(Kind::SubscriptionSucceeded, "private-user-1")},
      {R"({"event":"pusher_internal:subscription_succeeded"})", with_channel(Kind::SubscriptionSucceeded, std::nullopt)},
      {R"({"event":"pusher:subscription_error","channel":7})", with_channel(Kind::SubscriptionError, std::nullopt)},
      {R"({"event":"pusher:ping","data":{}})", frame(Kind::Ping)},
      {R"({"event":"pusher:pong"})", frame(Kind::Pong)},
      {R"({"event":"pusher:error","data":{"code":4001,"message":"App key not found"}})", error(4001, "App key not found")},
      {R"({"event":"pusher:error","data":"{\"code\":4201,\"message\":\"\"}"})", error(4201, "")},
      {R"({"event":"pusher:error","data":{"code":"4001","message":5}})", error(std::nullopt, "")},
      {R"({"event":"pusher:error","data":{"code":9223372036854775808}})", error(std::nullopt, "")},
      {R"({"event":"pusher:error","data":{"code":4000.0}})", error(std::nullopt, "")},
      {R"({"event":"pusher:error","data":"just words"})", error(std::nullopt, "")},
      {R"({"event":"pusher:error","data":{"code":4100,"message":")" + long_message + R"("}})",
       error(4100, std::string(200, 'm'))},
      {R"({"event":"pusher:error","data":{"message":"é)" + std::string(210, 'x') + R"("}})",
       error(std::nullopt, "é" + std::string(199, 'x'))},
      {R"({"event":"pusher:cache_miss"})", frame(Kind::OtherProtocol)},
      {R"({"event":"pusher_internal:member_added","channel":"private-user-1"})", frame(Kind::OtherProtocol)},
      {R"({"event":"job.updated","channel":"private-user-1","data":"{\"id\":1}"})", event("job.updated", "private-user-1")},
      {R"({"event":"job.updated"})", event("job.updated", std::nullopt)},
      {R"({"event":"Pusher:ping"})", event("Pusher:ping", std::nullopt)},
      {R"({"event":""})", frame(Kind::Ignored)},
      {R"({"event":5,"channel":"x"})", frame(Kind::Ignored)},
      {R"({"channel":"x"})", frame(Kind::Ignored)},
      {R"(["pusher:ping"])", frame(Kind::Ignored)},
      {R"("pusher:ping")", frame(Kind::Ignored)},
      {"not json at all", frame(Kind::Ignored)},
      {"", frame(Kind::Ignored)},
      {R"({"event":"pusher:ping"} trailing)", frame(Kind::Ignored)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_frame(c.text);
    // The kind is compared on its own as an int first, so that a wrong classification shows up as
    // two plain numbers before the comparison of the whole frame fails.
    EXPECT_EQ(int(got.kind), int(c.want.kind));
    EXPECT_EQ(got, c.want);
  }
}

// The flag beside the text is true exactly for codes 4000 to 4099; the neighbours 3999 and 4100
// pin both ends. The parentheses hold the code, then a space and the message if there is one.
// Without a code the message is dropped too, so "anything" never reaches the text.
TEST(realtime_rules, PusherErrorText) {
  struct Case {
    std::optional<std::int64_t> code;
    std::string message;
    PusherErrorText want;
  };
  const Case cases[] = {
      {std::nullopt, "anything", {"the service refused", false}},
      {std::nullopt, "", {"the service refused", false}},
      {4000, "", {"the service refused (4000)", true}},
      {4001, "App key not found", {"the service refused (4001 App key not found)", true}},
      {4099, "x", {"the service refused (4099 x)", true}},
      {3999, "", {"the service refused (3999)", false}},
      {4100, "Over capacity", {"the service refused (4100 Over capacity)", false}},
      {4199, "", {"the service refused (4199)", false}},
      {4200, "Generic reconnect", {"the service refused (4200 Generic reconnect)", false}},
      {4299, "", {"the service refused (4299)", false}},
      {-1, "", {"the service refused (-1)", false}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.want.text);
    EXPECT_EQ(pusher_error_text(c.code, c.message), c.want);
  }
}

// Plain ws is accepted only for this computer: localhost in any letter case, 127.x.x.x and [::1].
// The whole host has to match, so localhost.example.test is refused. A query, a fragment, user
// information, a port above 65535 or a missing host gives nullopt, as does a key that is empty or
// has a character such as "/", a space or "é". Outer spaces and trailing slashes of the address
// are removed, but its letter case is left as typed.
TEST(realtime_rules, ConnectUrl) {
  // The path /app/ and the key go before this query, after any base path: "/base///" with key k1
  // becomes "/base/app/k1".
  const std::string tail = "?protocol=7&client=corvelle-desktop&version=1.4.0&flash=false";
  struct Case {
    std::string ws_url;
    std::string key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"wss://rt.example.test", "k1", "wss://rt.example.test/app/k1" + tail},
      {"  wss://rt.example.test:443/base///  ", "k1", "wss://rt.example.test:443/base/app/k1" + tail},
      {"WSS://RT.example.test/", "a.b_c-D9", "WSS://RT.example.test/app/a.b_c-D9" + tail},
      {"ws://localhost:6001", "k", "ws://localhost:6001/app/k" + tail},
      {"ws://LocalHost:6001", "k", "ws://LocalHost:6001/app/k" + tail},
      {"ws://127.3.4.5:6001", "k", "ws://127.3.4.5:6001/app/k" + tail},
      {"ws://[::1]:6001", "k", "ws://[::1]:6001/app/k" + tail},
      {"ws://rt.example.test", "k", std::nullopt},
      {"ws://10.0.0.1:6001", "k", std::nullopt},
      {"ws://[::2]:6001", "k", std::nullopt},
      {"ws://localhost.example.test", "k", std::nullopt},
      {"wss://rt.example.test/?a=1", "k", std::nullopt},
      {"wss://rt.example.test/#frag", "k", std::nullopt},
      {"wss://user@rt.example.test", "k", std::nullopt},
      {"wss://user:pw@rt.example.test", "k", std::nullopt},
      {"wss://rt.example.test:99999", "k", std::nullopt},
      {"https://rt.example.test", "k", std::nullopt},
      {"rt.example.test", "k", std::nullopt},
      {"wss:///nohost", "k", std::nullopt},
      {"", "k", std::nullopt},
      {"wss://rt.example.test", "", std::nullopt},
      {"wss://rt.example.test", "a/b", std::nullopt},
      {"wss://rt.example.test", "a b", std::nullopt},
      {"wss://rt.example.test", "ké", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ws_url + " / " + c.key);
    // RealtimeConfig takes the key first and the address second, the reverse of the order in Case.
    // Both are strings, so swapping them would still compile.
    EXPECT_EQ(connect_url(cloud::RealtimeConfig{c.key, c.ws_url}, "1.4.0"), c.want);
  }
  // The version keeps letters, digits and "+-._"; everything else is left out, not escaped.
  EXPECT_EQ(connect_url({"k", "wss://h"}, "1.4.0-beta+7 (x/y)&z=é"),
            "wss://h/app/k?protocol=7&client=corvelle-desktop&version=1.4.0-beta+7xyz&flash=false");
}

// The delay doubles with each attempt up to 60 s, and the jitter of R/1024 is added after that
// limit. Attempt 7 would be 64 s and is held to 60 s; with R = 255 it then waits 60 + 14.94 s, so
// a wait can exceed the cap.
TEST(realtime_rules, ReconnectDelay) {
  // Attempts 1 to 8 with R = 0 give the plain delays; R = 255 adds 255/1024 of each.
  const std::chrono::seconds plain[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::uint32_t attempt = 1; attempt <= 8; ++attempt) {
    SCOPED_TRACE(attempt);
    auto d = plain[attempt - 1];
    EXPECT_EQ(reconnect_delay(1s, attempt, 0), d);
    // Worked out in floating-point seconds and then cut to Duration: for attempt 1 this is 1 ×
    // 255/1024 = 0.2490234375 s.
    auto jitter = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d.count() * 255.0 / 1024.0));
    EXPECT_EQ(reconnect_delay(1s, attempt, 255), d + jitter);
    // Without R the function draws its own, so only the bounds can be checked: the plain delay for
    // R = 0 and the full jitter for R = 255.
    auto random = reconnect_delay(1s, attempt);
    EXPECT_GE(random, Duration(d));
    EXPECT_LE(random, d + jitter);
  }
  // Attempt 0 counts as the first one. A plain "attempt - 1" as the exponent would wrap around in
  // unsigned arithmetic.
  EXPECT_EQ(reconnect_delay(1s, 0, 0), 1s);
  // A count this high must reach the cap without being used as a shift width, which C++ leaves
  // undefined past the width of the type.
  EXPECT_EQ(reconnect_delay(1s, 4'000'000'000u, 0), 60s);
  EXPECT_EQ(reconnect_delay(Duration::max() / 2, 3, 0), 60s);  // the product overflows: the cap
  // Attempt 3 doubles 10 ms twice to 40 ms, and R = 128 adds 128/1024, one eighth, which is 5 ms.
  EXPECT_EQ(reconnect_delay(10ms, 3, 128, 60s), 40ms + 5ms);
}

// The three ways a connection can end lead to three kinds of wait: a retry backs off and counts
// up, a restart sets the count to zero and goes on at once without a log line, and a pause waits
// ten minutes and leaves the count alone.
TEST(realtime_rules, AfterAttempt) {
  const RealtimeTimings t;
  // A made-up moment, so that every age in the table is exact and the real clock plays no part.
  const auto t0 = Clock::time_point(1000h);
  using Wait = AfterAttempt::Wait;
  struct Case {
    const char* what;
    ConnectionEnd end;
    std::uint32_t attempts;
    // How long after the configuration was read the attempt ended. From 60 s on the earlier count
    // is forgotten before this failure is added, so 6 attempts become 1 and not 7; at 59.9 s they
    // become 7.
    Duration since_read;
    std::uint8_t r;
    std::uint32_t want_attempts;
    Wait want_wait;
    // Compared only when there is a wait, so the 0s of the restart case is a filler.
    Duration want_delay;
    std::optional<std::string> want_log;
  };
  // In the case with R 255 the count goes from 2 to 3, giving 4 s, plus 4 × 255/1024 = 0.99609375
  // s. The log cuts the 4996.09 ms to whole milliseconds. The count stops at 0xffffffff, because
  // wrapping to 0 would make the longest-failing connection start again with short delays.
  const Case cases[] = {
      {"first retry", ConnectionEnd::retry("the service closed the connection"), 0, 5s, 0, 1, Wait::backoff, 1s,
       "realtime: the service closed the connection; connecting again in 1000 ms"},
      {"third retry with R 255", ConnectionEnd::retry("x"), 2, 5s, 255, 3, Wait::backoff, 4s + 996093750ns,
       "realtime: x; connecting again in 4996 ms"},
      {"seventh retry", ConnectionEnd::retry("x"), 6, 59s, 0, 7, Wait::backoff, 60s,
       "realtime: x; connecting again in 60000 ms"},
      {"configuration a minute old resets", ConnectionEnd::retry("x"), 6, 60s, 0, 1, Wait::backoff, 1s,
       "realtime: x; connecting again in 1000 ms"},
      {"59.9 s is not a minute", ConnectionEnd::retry("x"), 6, 59900ms, 0, 7, Wait::backoff, 60s,
       "realtime: x; connecting again in 60000 ms"},
      {"restart", ConnectionEnd::restart(), 5, 1s, 0, 0, Wait::none, 0s, std::nullopt},
      {"pause keeps the count", ConnectionEnd::pause("the service refused the subscription"), 3, 1s, 0, 3,
       Wait::pause, 600s, "realtime: the service refused the subscription; trying again in ten minutes"},
      {"count saturates", ConnectionEnd::retry("x"), 0xffffffffu, 1s, 0, 0xffffffffu, Wait::backoff, 60s,
       "realtime: x; connecting again in 60000 ms"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // The end of the attempt is passed before the time the configuration was read. Both are time
    // points, so the compiler would not notice a swap.
    auto got = after_attempt(c.end, c.attempts, t0 + c.since_read, t0, 1s, c.r, t);
    EXPECT_EQ(got.attempts, c.want_attempts);
    EXPECT_EQ(got.wait, c.want_wait);
    if (c.want_wait != Wait::none) EXPECT_EQ(got.delay, c.want_delay);
    EXPECT_EQ(got.log, c.want_log);
  }
  // No configuration read yet (the address was refused before any): nothing resets.
  EXPECT_EQ(after_attempt(ConnectionEnd::retry("x"), 2, t0, std::nullopt, 1s, 0, t).attempts, 3u);

  // Whole seconds are cut and not rounded, so 2500 ms reads as 2 s.
  EXPECT_EQ(config_failure_line("Corvelle could not be reached (connection refused).", 2500ms),
            "realtime: where to connect was not read (Corvelle could not be reached (connection refused).); "
            "trying again in 2 s");
  // The line names at least one second, since 10 ms would otherwise read as 0 s.
  EXPECT_EQ(config_failure_line("x", 10ms), "realtime: where to connect was not read (x); trying again in 1 s");
}

// The server's wish is held between 10 s and 120 s, and a missing one gives 120 s.
TEST(realtime_rules, ActivityInterval) {
  const RealtimeTimings t;
  struct Case {
    std::optional<std::uint64_t> activity;
    Duration want;
  };
  // A 0 is a real value and gives 10 s, unlike nullopt. The last value would turn into -1 if it
  // were made a signed count of seconds before the upper limit was applied.
  const Case cases[] = {{5, 10s}, {10, 10s}, {30, 30s}, {120, 120s}, {121, 120s}, {300, 120s},
                        {0, 10s}, {std::nullopt, 120s}, {18446744073709551615ull, 120s}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.activity ? std::to_string(*c.activity) : "none");
    EXPECT_EQ(activity_interval(c.activity, t), c.want);
  }
}

// Times are handed in and no clock runs, so the steps below build on one another: each call to
// heard, event or woke changes what the later checks expect.
TEST(realtime_rules, ListeningTimersAndWakeThrottle) {
  const RealtimeTimings t;
  const auto t0 = Clock::time_point(1000h);
  auto l = Listening::start(t0, 30s, t);
  // Before the confirmation: the confirmation timer (15 s) is first, then the keep-alive (30 s).
  EXPECT_EQ(l.next_timer(t), std::make_pair(Listening::Timer::confirm, t0 + 15s));
  // Takes the confirmation timer out of the running; otherwise it would still be the first one
  // due, at t0 + 15s.
  l.confirmed = true;
  l.woke(t0 + 1s);  // the confirmation woke the agent
  // The account check falls due at the same t0 + 30s, and on this tie the keep-alive is chosen.
  EXPECT_EQ(l.next_timer(t), std::make_pair(Listening::Timer::keepalive, t0 + 30s));

  // Ten events within one second, 2 s or more after the last wake-up: one wake-up at once, one owed.
  int woken = 0;
  // The events come at 10.0 s to 10.9 s. The last wake-up was at 1 s, so the first event may wake
  // at once; the other nine fall within 2 s of it and are gathered into the one owed.
  for (int i = 0; i < 10; ++i) {
    auto now = t0 + 10s + i * 100ms;
    l.heard(now);
    // event only tells whether to wake now. The caller has to report the wake-up with woke, from
    // which the next 2 s are counted.
    if (l.event(now, t)) {
      ++woken;
      l.woke(now);
    }
  }
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(l.wake_pending);
  // The owed wake-up is due 2 s after the one at 10 s, well before the keep-alive at 40.9 s.
  EXPECT_EQ(l.next_timer(t), std::make_pair(Listening::Timer::wake, t0 + 12s));
  // Carrying out the owed wake-up clears it, so the ten events cost two wake-ups in total.
  l.woke(t0 + 12s);
  EXPECT_FALSE(l.wake_pending);
  EXPECT_FALSE(l.wake_at(t));

  // Keep-alive: silence for `activity` gives a ping; then 30 s for an answer; any frame clears it.
  EXPECT_EQ(l.keepalive_at(t), t0 + 10s + 900ms + 30s);
  // With a ping out, the deadline is counted from the ping and not from the last frame: 40.9 s +
  // 30 s = 70.9 s.
  l.ping_sent_at = t0 + 40s + 900ms;
  EXPECT_EQ(l.keepalive_at(t), t0 + 70s + 900ms);
  // A frame at 50 s proves the connection alive, so the ping is forgotten and the silence is
  // counted anew: 50 s + 30 s = 80 s.
  l.heard(t0 + 50s);
  EXPECT_FALSE(l.ping_sent_at);
  EXPECT_EQ(l.keepalive_at(t), t0 + 80s);
  // The account check ticks every 30 s from the subscription.
  auto quiet = Listening::start(t0, 120s, t);
  // Without this the confirmation timer would come first at 15 s. The 120 s interval keeps the
  // keep-alive out of the way, so the account check stands alone at 30 s.
  quiet.confirmed = true;
  EXPECT_EQ(quiet.next_timer(t), std::make_pair(Listening::Timer::account, t0 + 30s));
}

// Dropped, io, unreachable and protocol faults pass their cause on as it is. Both kinds of closing
// share one text, a TLS failure hides its details, and a refusal is worded from the HTTP status
// and not from the cause.
TEST(realtime_rules, SocketErrorText) {
  using net::WsFault;
  // The kind is the same for every case, so the expected texts can depend only on the fault, the
  // cause and the status.
  auto err = [](WsFault f, std::string cause, std::optional<unsigned> status = std::nullopt) {
    net::WsError e;
    e.kind = net::ErrorKind::body;
    e.fault = f;
    e.cause = std::move(cause);
    e.http_status = status;
    return e;
  };
  struct Case {
    net::WsError e;
    std::string want;
  };
  const Case cases[] = {
      {err(WsFault::closed, "the connection was closed"), "the connection closed"},
      {err(WsFault::peer_closed, "the peer closed the connection (1000)"), "the connection closed"},
      {err(WsFault::dropped, "connection reset by peer"), "connection reset by peer"},
      {err(WsFault::io, "broken pipe"), "broken pipe"},
      {err(WsFault::unreachable, "connection refused"), "connection refused"},
      {err(WsFault::tls, "certificate verify failed"), "the TLS handshake failed"},
      {err(WsFault::protocol, "bad opcode"), "bad opcode"},
      {err(WsFault::refused, "the server answered 404", 404), "the service answered 404"},
      {err(WsFault::too_big, "a message larger than 65536 bytes"), "the WebSocket failed"},
      {err(WsFault::bad_text, "a text message that is not valid utf-8"), "the WebSocket failed"},
      {err(WsFault::bad_url, "the address has no host"), "the WebSocket failed"},
      {err(WsFault::other, "x"), "the WebSocket failed"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(socket_error_text(c.e), c.want);
  }
}

// The counter gives a number only if every certificate in the text can be read, and nullopt
// otherwise. Matching it against web_roots_count therefore shows that no embedded root is damaged
// or missing.
TEST(realtime_rules, EmbeddedRootsAllParse) {
  // Guards the next comparison, which two equally short or empty results could otherwise pass.
  EXPECT_GT(web_roots_count(), 100u);
  EXPECT_EQ(net::count_pem_certificates(web_roots_pem()), web_roots_count());
  EXPECT_FALSE(net::count_pem_certificates(""));
  EXPECT_FALSE(net::count_pem_certificates("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"));
  std::string pem(web_roots_pem());
  // Cutting before the first end marker leaves a single certificate that opens and never closes,
  // which must fail and not count as zero.
  auto cut = pem.find("-----END CERTIFICATE-----");
  EXPECT_FALSE(net::count_pem_certificates(pem.substr(0, cut)));
}
