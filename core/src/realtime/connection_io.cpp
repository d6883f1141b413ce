// The realtime connection. Only our own WebSocket client is used here; the file compiles in the heavy pool for
// the awaitable operators of the listening turn (a frame, a timer or the reconnect notification).
#include "realtime/connection.hpp"

#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "json/writer.hpp"
#include "net/websocket.hpp"
#include "realtime/frame.hpp"
#include "realtime/roots.hpp"
#include "realtime/socket_text.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvelle::realtime {

using runtime::Task;

std::string user_channel(std::string_view user_id) { return "private-user-" + std::string(user_id); }

std::string subscribe_frame(std::string_view auth, std::string_view channel) {
  json::Writer w;
  w.begin_object().key("data").begin_object().key("auth").string(auth).key("channel").string(channel).end_object();
  w.key("event").string("pusher:subscribe").end_object();
  return w.take();
}

namespace {

constexpr std::size_t frame_limit = 65536;
constexpr std::string_view ping_frame = R"({"event":"pusher:ping","data":{}})";
constexpr std::string_view pong_frame = R"({"event":"pusher:pong","data":{}})";

bool is_wss(std::string_view url) {
  if (url.size() < 6) return false;
  std::string scheme(url.substr(0, 6));
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "wss://";
}

// A close frame or the end of the stream is the service closing; anything else is the socket's failure.
ConnectionEnd read_end(net::WsError const& e) {
  if (e.fault == net::WsFault::peer_closed || e.fault == net::WsFault::ended)
    return ConnectionEnd::retry("the service closed the connection");
  return ConnectionEnd::retry(socket_error_text(e));
}

// The code decides how long the task stays away: 4001 gives a pause, while 4200 or a missing code
// gives a retry with backoff.
ConnectionEnd error_end(PusherFrame const& f) {
  auto e = pusher_error_text(f.code, f.message);
  return e.pause ? ConnectionEnd::pause(std::move(e.text)) : ConnectionEnd::retry(std::move(e.text));
}

// What the greeting and the listening share for one connection. It lives in run_connection's
// frame, which awaits them to their end, so they can hold it by reference across suspensions.
struct Conn {
  std::string user_id;
  std::shared_ptr<core::Core> core;
  core::HostHandle host;
  std::shared_ptr<agent::RealtimeState> state;
  std::weak_ptr<agent::Agent> agent;
  RealtimeTimings t;
};

// Takes turns until something ends the connection, and returns that end. All arguments are
// references, so the caller must keep the socket, the marks and the channel name alive until it
// has finished; greet_and_listen does so by awaiting it with them in its own frame.
Task<ConnectionEnd> listen(Conn& c, net::WsClient& ws, Listening& l, std::string const& channel);

// Steps 3 to 8: everything after the opening. The caller closes the connection afterwards.
Task<ConnectionEnd> greet_and_listen(Conn& c, net::WsClient& ws) {
  // Greeting.
  const auto greeting_until = Clock::now() + c.t.greeting;
  PusherFrame greeting;
  for (;;) {
    auto now = Clock::now();
    // The time left is worked out from one fixed deadline, so other frames cannot prolong the
    // wait: with a limit of 10 s, a frame after 4 s leaves 6 s. Past the deadline it is zero, not
    // negative.
    std::optional<Duration> left = greeting_until > now ? greeting_until - now : Duration::zero();
    auto read = co_await runtime::race(ws.read(), left);
    if (read.end != runtime::RaceEnd::done) co_return ConnectionEnd::retry("the service said nothing");
    auto& m = *read.value;
    if (!m) co_return read_end(m.error());
    // Control frames are reported as messages too, so they turn up here and are passed over.
    if (m->kind != net::WsMessage::Kind::text) continue;
    auto f = parse_frame(m->data);
    // parse_frame gives this kind only when there is a socket id, which the signing below needs. A
    // greeting without one is passed over like any other frame, and the deadline goes on running.
    if (f.kind == PusherFrame::Kind::ConnectionEstablished) {
      greeting = std::move(f);
      break;
    }
    if (f.kind == PusherFrame::Kind::Error) co_return error_end(f);
  }

  const Duration activity = activity_interval(greeting.activity_timeout, c.t);
  const std::string channel = user_channel(c.user_id);

  // Authorisation.
  auto signed_reply = co_await cloud::realtime_auth(*c.core->cloud, greeting.socket_id, channel);
  if (!signed_reply) {
    // Being signed out is not a failure of the service: a restart sends the task back to the user
    // check without a backoff.
    if (signed_reply.error().is<cloud::CloudError::SignedOut>()) co_return ConnectionEnd::restart();
    co_return ConnectionEnd::retry("the subscription was not signed (" + signed_reply.error().text() + ")");
  }
  auto auth = signed_reply->auth.find(channel);
  // A reply that lacks the channel leads to the long pause, unlike a request that failed, which is
  // retried with backoff.
  if (auth == signed_reply->auth.end()) co_return ConnectionEnd::pause("Corvelle did not sign this account's channel");

  // Subscription.
  std::string subscribe = subscribe_frame(auth->second, channel);
  auto sent = co_await ws.send_text(std::move(subscribe));
  if (!sent) co_return ConnectionEnd::retry(socket_error_text(sent.error()));
  // The marks start once the frame has been sent, so the time spent on signing does not eat into
  // the time for the confirmation.
  auto l = Listening::start(Clock::now(), activity, c.t);

  // The reconnect notification is awaited once for the whole listening: a wait cancelled at every turn could
  // swallow a notification that arrives just as a frame wins the turn.
  using namespace boost::asio::experimental::awaitable_operators;
  auto listening = listen(c, ws, l, channel);
  auto notified = c.state->reconnect.wait();
  // Whichever ends first cancels the other. Index 0 carries the end that listen chose; otherwise
  // the notification came, and the restart makes the task connect again without waiting.
  auto r = co_await (std::move(listening) || std::move(notified));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return ConnectionEnd::restart();
}

Task<ConnectionEnd> listen(Conn& c, net::WsClient& ws, Listening& l, std::string const& channel) {
  for (;;) {
    // The next deadline is worked out afresh every turn, because the frames, pings and wakes of
    // the last turn move it. One that has already passed gives a wait of zero.
    auto [timer, at] = l.next_timer(c.t);
    auto now = Clock::now();
    std::optional<Duration> wait = at > now ? at - now : Duration::zero();
    auto turn = co_await runtime::race(ws.read(), wait);
    // Taken again after the wait, so that the marks below carry the time the turn ended and not
    // the time it began.
    now = Clock::now();
    switch (turn.end) {
      case runtime::RaceEnd::cancelled: co_return ConnectionEnd::restart();

      case runtime::RaceEnd::timed_out:
        switch (timer) {
          // An event that came too soon after the last wake is delivered now; woke clears the
          // pending flag, or this timer would fire again at once.
          case Listening::Timer::wake:
            wake_agent(c.agent);
            l.woke(now);
            break;
          case Listening::Timer::keepalive: {
            // This timer has two stages. After silence it sends a ping, and the mark then moves
            // the deadline to the ping's time plus pong_wait; if it fires with the mark still set,
            // nothing was heard since. With 30 s for each, silence from 0 s means a ping at 30 s
            // and the end at 60 s.
            if (l.ping_sent_at) co_return ConnectionEnd::retry("the service stopped answering");
            std::string ping(ping_frame);
            auto pinged = co_await ws.send_text(std::move(ping));
            if (!pinged) co_return ConnectionEnd::retry(socket_error_text(pinged.error()));
            l.ping_sent_at = now;
            break;
          }
          case Listening::Timer::confirm: co_return ConnectionEnd::retry("the subscription was never confirmed");
          case Listening::Timer::account: {
            // Counted from the last due time and not from now, so a late turn does not shift the
            // later checks: with 60 s between them, a check due at 60 s and handled at 63 s is
            // followed by one at 120 s.
            l.next_account_check += c.t.account_check;
            auto user = co_await cloud::user_id(*c.core->cloud);
            // A failed read, nobody signed in and a different user all end the same way, since the
            // task reads the user again before it connects.
            if (!user || !*user || **user != c.user_id) co_return ConnectionEnd::restart();
            break;
          }
        }
        break;

      case runtime::RaceEnd::done: {
        auto& m = *turn.value;
        if (!m) {
          // A cancelled read says nothing about the service, so the turn is dropped without
          // counting as heard and the next one reads again.
          if (m.error().fault == net::WsFault::cancelled) break;
          co_return read_end(m.error());
        }
        // Comes before the look at the kind, so binary and control frames also prove the service
        // alive and clear a waiting ping.
        l.heard(now);
        if (m->kind != net::WsMessage::Kind::text) break;
        auto f = parse_frame(m->data);
        switch (f.kind) {
          case PusherFrame::Kind::SubscriptionSucceeded:
            // A confirmation for another channel changes nothing, and the confirm deadline keeps
            // running.
            if (f.channel == channel) {
              l.confirmed = true;
              // The flag goes up before the wake, so an agent that runs at once already finds it
              // set. This wake does not ask for the gap, but it starts one: an event right behind
              // it is held back.
              c.state->live.store(true);
              c.host->log("realtime: listening for news of this account");
              wake_agent(c.agent);
              l.woke(now);
            }
            break;
          case PusherFrame::Kind::SubscriptionError: co_return ConnectionEnd::pause("the service refused the subscription");
          case PusherFrame::Kind::Ping: {
            std::string pong(pong_frame);
            auto ponged = co_await ws.send_text(std::move(pong));
            if (!ponged) co_return ConnectionEnd::retry(socket_error_text(ponged.error()));
            break;
          }
          case PusherFrame::Kind::Error: co_return error_end(f);
          case PusherFrame::Kind::Event:
            // Events before the confirmation or for another channel are dropped. When only l.event
            // says no, the event is not lost: it is marked as pending and the wake timer delivers
            // it.
            if (l.confirmed && f.channel == channel && l.event(now, c.t)) {
              wake_agent(c.agent);
              l.woke(now);
            }
            break;
          default: break;
        }
        break;
      }
    }
  }
}

}  // namespace

Task<ConnectionEnd> run_connection(std::string url, std::string user_id, std::shared_ptr<core::Core> core,
                                   core::HostHandle host, std::shared_ptr<agent::RealtimeState> state,
                                   std::weak_ptr<agent::Agent> agent) {
  ConnectionSettings settings;
  co_return co_await run_connection(std::move(url), std::move(user_id), std::move(core), std::move(host),
                                    std::move(state), std::move(agent), std::move(settings));
}

// An opening that fails returns before there is a socket to close. After that, whatever end
// greet_and_listen returns goes through the one close at the bottom, limited by close_limit,
// before the task sees it.
Task<ConnectionEnd> run_connection(std::string url, std::string user_id, std::shared_ptr<core::Core> core,
                                   core::HostHandle host, std::shared_ptr<agent::RealtimeState> state,
                                   std::weak_ptr<agent::Agent> agent, ConnectionSettings settings) {
  net::WsOptions o;
  o.max_message = frame_limit;
  o.open_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timings.open);
  o.report_control_frames = true;  // every frame counts as heard
  // The channel goes the way the service client's connections go.
  if (core && core->cloud) o.proxy = core->cloud->http().options().proxy;
  if (is_wss(url)) {
    // The built-in roots are read for every connection: a set that cannot be read pauses the channel
    // instead of failing anything earlier.
    if (!net::count_pem_certificates(web_roots_pem())) co_return ConnectionEnd::pause("TLS is not available");
    o.anchors_pem = std::string(web_roots_pem());
    if (settings.extra_anchor_pem) o.extra_ca_pem = *settings.extra_anchor_pem;
  }

  auto opened = co_await net::WsClient::connect(url, std::move(o));
  if (!opened) {
    if (opened.error().fault == net::WsFault::timeout) co_return ConnectionEnd::retry("the service did not answer in time");
    co_return ConnectionEnd::retry("the service could not be reached (" + socket_error_text(opened.error()) + ")");
  }
  net::WsClient ws = std::move(*opened);
  // The parameters are moved from here on, so only c may be used below; the proxy had to be read
  // from core before this.
  Conn c{std::move(user_id), std::move(core), std::move(host), std::move(state), std::move(agent), settings.timings};
  auto end = co_await greet_and_listen(c, ws);
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timings.close_limit);
  co_await ws.close(std::nullopt, std::string(), limit);
  co_return end;
}

}  // namespace corvelle::realtime
