// The fake realtime service's sessions: a reader that answers subscriptions and pings, beside a commander
// that carries out what the test thread asks of every open connection.
#include "kit/fake_realtime.hpp"
#include "kit/pusher_sign.hpp"
#include "kit/test_ca.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <condition_variable>
#include <map>
#include <mutex>

namespace corvelle::kit {

namespace bj = boost::json;
using runtime::Task;

namespace {

// `text` holds the frame for a text command and the reason for a close; `code` is read for a close
// alone.
struct Command {
  enum class Kind { text, ping, close, drop, reset };
  Kind kind = Kind::text;
  std::string text;
  std::uint16_t code = 0;
};

// Shared between the session and State::open, so a broadcast that still finds the entry writes to
// a live channel.
struct Control {
  runtime::Channel<Command> commands;
  runtime::AsyncMutex writing;  // the reader and the commander both send
};

// A missing or non-string member reads as empty, so a malformed frame matches no event instead of
// throwing.
std::string text_member(bj::object const& o, char const* key) {
  auto const* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// `mu` guards `plan`, `open`, `accepted` and `confirmed`, and `changed` is notified after a change
// to the last three. `options` is filled before the server starts and not written again, so
// sessions read it without the lock.
struct FakeRealtime::State {
  FakeRealtimeOptions options;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  RealtimePlan plan;
  std::map<std::size_t, std::shared_ptr<Control>> open;
  std::size_t accepted = 0;
  std::size_t confirmed = 0;
  WsServer* server = nullptr;

  // Only queues the command: the call returns before any session has carried it out, and a
  // connection that registers later does not get it.
  void broadcast(Command const& c) {
    std::lock_guard lk(mu);
    for (auto& [index, control] : open) control->commands.send(c);
  }
};

namespace {

// The guard lives until the write has finished, so a reply of the reader and a pushed frame cannot
// overlap.
Task<bool> send(WsSession& s, Control& c, std::string text) {
  auto guard = co_await c.writing.lock();
  co_return co_await s.send_text(std::move(text));
}

// Returns when receive() yields nothing, which ends the session. Binary frames and text that is
// not a JSON object are skipped. `plan` is this connection's own copy, so a later plan() does not
// change how it answers.
Task<void> reader(FakeRealtime::State* st, WsSession& s, Control& c, std::string socket_id, RealtimePlan plan) {
  for (;;) {
    auto m = co_await s.receive();
    if (!m) co_return;
    if (!m->text) continue;
    boost::system::error_code ec;
    auto v = bj::parse(m->data, ec);
    if (ec || !v.is_object()) continue;
    auto const& o = v.as_object();
    auto event = text_member(o, "event");
    if (event == "pusher:ping" && st->options.answer_pings) {
      co_await send(s, c, R"({"event":"pusher:pong","data":{}})");
    } else if (event == "pusher:subscribe") {
      // Without an object under "data", channel and auth stay empty; the subscription is still
      // answered.
      bj::object data;
      if (auto const* d = o.if_contains("data"); d && d->is_object()) data = d->as_object();
      auto channel = text_member(data, "channel");
      auto auth = text_member(data, "auth");
      // With no secret set, whatever auth the client sends passes. A wrong signature is refused
      // before the plan is looked at, so it gets the error even under `silent`.
      bool signed_ok = !st->options.secret ||
                       auth == pusher_signature(st->options.key, *st->options.secret, socket_id, channel);
      if (!signed_ok || plan.on_subscribe == RealtimePlan::Subscribe::refuse) {
        // "data" is itself JSON text inside a string, hence the inner serialize.
        bj::object err{{"event", "pusher:subscription_error"}, {"channel", channel},
                       {"data", bj::serialize(bj::object{{"type", "AuthError"}, {"status", 401}})}};
        co_await send(s, c, bj::serialize(err));
      } else if (plan.on_subscribe == RealtimePlan::Subscribe::confirm) {
        bj::object ok{{"event", "pusher_internal:subscription_succeeded"}, {"channel", channel}, {"data", "{}"}};
        co_await send(s, c, bj::serialize(ok));
        // Counted only after the send has returned, so wait_subscribed does not wake ahead of the
        // confirmation. The lock is taken after the last co_await, so it is not held while the
        // coroutine is suspended.
        std::lock_guard lk(st->mu);
        ++st->confirmed;
        st->changed.notify_all();
      }
    }
  }
}

// Carries out one command at a time in queue order. Returning, after a close, drop or reset or
// once the channel is closed, ends the whole session, because handle() waits for whichever of the
// two loops finishes first.
Task<void> commander(WsSession& s, Control& c) {
  for (;;) {
    auto cmd = co_await c.commands.receive();
    if (!cmd) co_return;
    switch (cmd->kind) {
      case Command::Kind::text: co_await send(s, c, cmd->text); break;
      case Command::Kind::ping: {
        auto guard = co_await c.writing.lock();
        co_await s.ping();
        break;
      }
      case Command::Kind::close: {
        auto guard = co_await c.writing.lock();
        co_await s.close(cmd->code, cmd->text);
        co_return;
      }
      // Drop and reset skip the write lock, so they do not wait for a send in progress.
      case Command::Kind::drop: s.drop(); co_return;
      case Command::Kind::reset: s.reset(); co_return;
    }
  }
}

// Runs one connection from upgrade to end: refuse, stall or accept it, check the key, register it,
// greet it, then run reader and commander side by side.
Task<void> handle(FakeRealtime::State* st, WsSession& s) {
  RealtimePlan plan;
  {
    std::lock_guard lk(st->mu);
    plan = st->plan;
  }
  if (plan.upgrade == RealtimePlan::Upgrade::refuse) {
    co_await s.refuse(plan.refuse_status);
    co_return;
  }
  if (plan.upgrade == RealtimePlan::Upgrade::stall) {
    co_await s.hold();
    co_return;
  }
  if (!co_await s.accept()) co_return;
  auto control = std::make_shared<Control>();
  // A connection with the wrong key is never registered: connections(), open() and the broadcasts
  // do not see it.
  if (s.request().path != "/app/" + st->options.key) {
    co_await s.send_text(R"({"event":"pusher:error","data":{"code":4001,"message":"App key not found"}})");
    co_await s.close(4001, "App key not found");
    co_return;
  }
  {
    // Registered before the greeting, while the commander starts only after it. An event pushed in
    // between waits in the channel and reaches the client after the greeting.
    std::lock_guard lk(st->mu);
    ++st->accepted;
    st->open[s.index()] = control;
    st->changed.notify_all();
  }
  // Index 3 gives "1003.4245". Signatures cover this id, so the reader gets the same string the
  // greeting announces.
  std::string socket_id = std::to_string(1000 + s.index()) + "." + std::to_string(4242 + s.index());
  for (auto const& f : plan.before_greeting) co_await send(s, *control, f);
  if (plan.greet) {
    // Built by hand so that activity_timeout goes in as raw JSON, even an invalid value. Index 0
    // with the default plan gives {"socket_id":"1000.4242","activity_timeout":120}.
    std::string data = R"({"socket_id":")" + socket_id + "\"";
    if (!plan.activity_timeout.empty()) data += R"(,"activity_timeout":)" + plan.activity_timeout;
    data += "}";
    bj::object greeting{{"event", "pusher:connection_established"}, {"data", data}};
    co_await send(s, *control, bj::serialize(greeting));
  }
  using namespace boost::asio::experimental::awaitable_operators;
  // The || operator completes when one side finishes and cancels the other, so a client that
  // leaves also stops the commander.
  co_await (reader(st, s, *control, socket_id, plan) || commander(s, *control));
  std::lock_guard lk(st->mu);
  st->open.erase(s.index());
  st->changed.notify_all();
}

}  // namespace

// The options are stored before the server exists, since a session may read them as soon as it
// does. Sessions get a plain State pointer, which holds because the server is destroyed before
// `state_`.
FakeRealtime::FakeRealtime(FakeRealtimeOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  WsServerOptions so;
  if (state_->options.tls) {
    auto ck = TestCa::instance().issue({"127.0.0.1", "localhost"});
    so.cert_pem = ck.cert_pem;
    so.key_pem = ck.key_pem;
  }
  auto* st = state_.get();
  server_ = std::make_unique<WsServer>([st](WsSession& s) { return handle(st, s); }, so);
  state_->server = server_.get();
}

FakeRealtime::~FakeRealtime() {
  // Ends the commanders first so that every session can finish, then stops the server.
  {
    std::lock_guard lk(state_->mu);
    for (auto& [index, control] : state_->open) control->commands.close();
  }
  server_.reset();
}

std::string FakeRealtime::ws_url() const {
  return std::string(state_->options.tls ? "wss://" : "ws://") + server_->address() + ":" +
         std::to_string(server_->port());
}
const std::string& FakeRealtime::key() const { return state_->options.key; }
std::uint16_t FakeRealtime::port() const { return server_->port(); }

void FakeRealtime::plan(RealtimePlan plan) {
  std::lock_guard lk(state_->mu);
  state_->plan = std::move(plan);
}

void FakeRealtime::push_event(std::string name, std::string channel, std::string data) {
  bj::object e{{"event", name}, {"channel", channel}, {"data", data}};
  state_->broadcast(Command{Command::Kind::text, bj::serialize(e), 0});
}
void FakeRealtime::send_text(std::string frame) { state_->broadcast(Command{Command::Kind::text, std::move(frame), 0}); }
void FakeRealtime::ping() { state_->broadcast(Command{Command::Kind::ping, {}, 0}); }
void FakeRealtime::close_all(std::uint16_t code, std::string reason) {
  state_->broadcast(Command{Command::Kind::close, std::move(reason), code});
}
void FakeRealtime::drop_all() { state_->broadcast(Command{Command::Kind::drop, {}, 0}); }
void FakeRealtime::reset_all() { state_->broadcast(Command{Command::Kind::reset, {}, 0}); }

std::size_t FakeRealtime::connections() const {
  std::lock_guard lk(state_->mu);
  return state_->accepted;
}
std::size_t FakeRealtime::open() const {
  std::lock_guard lk(state_->mu);
  return state_->open.size();
}
std::size_t FakeRealtime::subscriptions() const {
  std::lock_guard lk(state_->mu);
  return state_->confirmed;
}
// `confirmed` is a running total that closing does not lower, so after one reconnect the caller
// waits for 2, not 1.
bool FakeRealtime::wait_subscribed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->changed.wait_for(lk, timeout, [&] { return state_->confirmed >= n; });
}
// Returns true at once when no connection has registered yet.
bool FakeRealtime::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->changed.wait_for(lk, timeout, [&] { return state_->open.empty(); });
}
std::vector<WsRequest> FakeRealtime::requests() const { return server_->requests(); }
std::vector<WsReceived> FakeRealtime::frames() const { return server_->received(); }

// Searches the log from its beginning, so a frame that came before the call counts too. `seen`
// keeps later rounds from searching the same frames again; each round waits at most 50 ms, so the
// deadline is noticed soon after it passes.
bool FakeRealtime::wait_frame(std::string needle, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (std::size_t seen = 0;;) {
    auto got = server_->received();
    for (; seen < got.size(); ++seen)
      if (got[seen].data.find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    server_->wait_received(seen + 1, std::chrono::milliseconds(50));
  }
}

}  // namespace corvelle::kit
