/*
 * Drives a web page from a test over HTTP, and serves framed pages and downloads with answers the
 * test chooses. A command queued by run() leaves as the answer to the page's long poll; the page's
 * later post to /__puppet/outcome wakes the caller, matched by command id. Events, marks and frame
 * reports go into lists that only grow, so a test can wait for entries past an index it already
 * knows. Server handlers and test threads meet in a State held by shared_ptr and guarded by its
 * mutex. Waits go through wait_pumping, which can keep a main loop turning between checks.
 */
#include "kit/desktop/puppet.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>

namespace corvelle::kit {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Guards wait_pump. Both are process-wide, so one pump serves the waits of every Puppet and
// FrameHost.
std::mutex pump_mu;
std::function<void()> wait_pump;

// Waits for `done` under the lock; with a pump set, runs it between short waits (with the lock released).
template <class Pred>
bool wait_pumping(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout,
                  Pred done) {
  // Copied out so that pump_mu is free while the pump runs; a pump may therefore call
  // set_wait_pump itself. A change made during this wait takes effect from the next one.
  std::function<void()> pump;
  {
    std::lock_guard pl(pump_mu);
    pump = wait_pump;
  }
  if (!pump) return cv.wait_for(lk, timeout, done);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so a zero time-out still succeeds when the condition already
    // holds.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    // The handlers need this mutex to store what `done` looks for, and a pump that calls back into
    // the same object would deadlock on it.
    lk.unlock();
    pump();
    lk.lock();
    // A notify sent while the pump ran found nobody waiting on cv, so look again before sleeping.
    if (done()) return true;
    // The result does not matter, because the loop tests `done` and the deadline again. The short
    // sleep only bounds the gap between two pump runs.
    cv.wait_for(lk, 2ms);
  }
}

// A file that cannot be opened yields an empty string, not an error.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A missing key and a value that is not a string both read as "".
std::string text_at(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// no-store makes a browser ask again on each load, so it gets the file and probe as they are then.
Reply page_reply(std::string body) {
  return Reply::text(200, std::move(body), "text/html; charset=utf-8").header("Cache-Control", "no-store");
}

// Malformed JSON and JSON that is not an object, such as [1], both become an empty object. The
// handlers then find no keys and keep their defaults, without an exception.
json::object parse_object(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

}  // namespace

std::string PuppetOutcome::code() const {
  if (!value.is_object()) return {};
  return text_at(value.as_object(), "code");
}

std::string PuppetOutcome::message() const {
  if (!value.is_object()) return {};
  return text_at(value.as_object(), "message");
}

std::string PuppetOutcome::describe() const {
  if (!done) return "no outcome: " + note;
  return std::string(ok ? "resolved " : "rejected ") + type + " " + json::serialize(value) + " (page " + page + ")";
}

// The handlers and the watchdog hold this by shared_ptr, so it can outlive the Puppet while the
// server still has the routes. page_file is set before the handlers are installed and only read
// afterwards; mu guards the data that changes.
struct Puppet::State {
  std::filesystem::path page_file;
  std::mutex mu;
  std::condition_variable changed;
  bool ending = false;
  // Ids are not reused, so a late outcome cannot be taken for that of a newer command.
  std::int64_t next_id = 1;
  std::deque<json::object> queued;  // commands no page took yet
  // Read only when a command times out, to say which page had it.
  std::map<std::int64_t, std::string> taken;  // command id -> page that took it
  std::map<std::int64_t, json::object> outcomes;
  struct Poll {
    std::string page;
    LaterReply reply;
    Clock::time_point since;
  };
  std::optional<Poll> poll;  // the one waiting poll (the newest page's)

  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout, Pred done) {
    return wait_pumping(changed, lk, timeout, done);
  }
  std::vector<PuppetEvent> events;
  std::vector<PuppetMark> marks;

  // Hands every queued command to the waiting poll. Under the lock.
  void feed() {
    // Called both when a command is queued and when a poll arrives; whichever comes second
    // triggers the hand-over. Commands 1 and 2 queued before any poll go out together in one
    // array.
    if (!poll || queued.empty()) return;
    json::array out;
    for (auto& c : queued) {
      taken[c.at("id").as_int64()] = poll->page;
      out.push_back(std::move(c));
    }
    queued.clear();
    poll->reply.send(Reply::json(200, json::serialize(out)));
    // The answer uses up the poll, so later commands stay queued until the next one arrives.
    poll.reset();
  }
  // Ends the waiting request with an empty command list; queued commands are left alone.
  void drop_poll() {
    if (!poll) return;
    poll->reply.send(Reply::json(200, "[]"));
    poll.reset();
  }
};

Puppet::Puppet(HttpServer& server, std::filesystem::path page_file) : state_(std::make_shared<State>()) {
  state_->page_file = std::move(page_file);
  auto st = state_;
  server.fallback([st](const RecordedRequest& r) {
    if (r.method != "GET" && r.method != "HEAD") return Reply::text(405, "only GET here");
    return page_reply(read_text(st->page_file));
  });
  server.route_later("POST", "/__puppet/poll", [st](const RecordedRequest& r, LaterReply reply) {
    auto body = parse_object(r.body);
    std::lock_guard lk(st->mu);
    // After the destructor has run there is no watchdog to release a poll, so it must not be kept.
    if (st->ending) return reply.send(Reply::json(200, "[]"));
    // The older request has to be answered before its reply handle is overwritten. feed() then
    // delivers at once whatever was queued while no page was polling.
    st->drop_poll();
    st->poll = State::Poll{text_at(body, "page"), reply, Clock::now()};
    st->feed();
  });
  server.route("POST", "/__puppet/outcome", [st](const RecordedRequest& r) {
    auto body = parse_object(r.body);
    // A post without an integer id is dropped but still answered with 200.
    if (auto* id = body.if_contains("id"); id && id->is_int64()) {
      std::lock_guard lk(st->mu);
      st->outcomes[id->as_int64()] = body;
    }
    st->changed.notify_all();
    return Reply::json(200, "{}");
  });
  server.route("POST", "/__puppet/events", [st](const RecordedRequest& r) {
    auto body = parse_object(r.body);
    std::string page = text_at(body, "page");
    // All events of one post share this time, so their order comes from the list and from `n`, not
    // from `received`.
    auto now = Clock::now();
    {
      std::lock_guard lk(st->mu);
      if (auto* list = body.if_contains("events"); list && list->is_array()) {
        for (auto& e : list->as_array()) {
          // One malformed entry is skipped without losing the rest of the batch.
          if (!e.is_object()) continue;
          auto& o = e.as_object();
          PuppetEvent ev;
          ev.page = page;
          if (auto* n = o.if_contains("n"); n && n->is_int64()) ev.n = n->as_int64();
          ev.event = text_at(o, "event");
          if (auto* p = o.if_contains("payload")) ev.payload = *p;
          ev.received = now;
          st->events.push_back(std::move(ev));
        }
      }
    }
    st->changed.notify_all();
    return Reply::json(200, "{}");
  });
  server.route("POST", "/__puppet/mark", [st](const RecordedRequest& r) {
    auto body = parse_object(r.body);
    PuppetMark m;
    m.page = text_at(body, "page");
    m.name = text_at(body, "name");
    m.url = text_at(body, "url");
    if (auto* t = body.if_contains("top"); t && t->is_bool()) m.top = t->as_bool();
    m.received = Clock::now();
    // Moved last, because the fields above are read from body.
    m.data = std::move(body);
    {
      std::lock_guard lk(st->mu);
      // A new top page: the old one's poll will never be answered by it, and commands go to the new one.
      if (m.name == "hello" && m.top && st->poll && st->poll->page != m.page) st->drop_poll();
      st->marks.push_back(std::move(m));
    }
    st->changed.notify_all();
    return Reply::json(200, "{}");
  });
  // Polls are answered empty now and then, so that no connection waits long enough for a client to give up.
  watchdog_ = std::thread([st] {
    std::unique_lock lk(st->mu);
    while (!st->ending) {
      // Wakes on any notify and at least about once a second, so an idle poll is released roughly
      // 10 to 11 seconds after it came.
      st->changed.wait_for(lk, 1s);
      if (st->poll && Clock::now() - st->poll->since > 10s) st->drop_poll();
    }
  });
}

// `ending` is set under the lock, so the watchdog either sees it in its loop test or is already
// waiting when the notify comes. The open poll is answered here because the watchdog may leave its
// loop without doing so.
Puppet::~Puppet() {
  {
    std::lock_guard lk(state_->mu);
    state_->ending = true;
    state_->drop_poll();
  }
  state_->changed.notify_all();
  watchdog_.join();
}

void set_wait_pump(std::function<void()> pump) {
  std::lock_guard lk(pump_mu);
  wait_pump = std::move(pump);
}

// Runs the current pump once on the calling thread, or does nothing when none is set.
void run_wait_pump() {
  std::function<void()> pump;
  {
    std::lock_guard lk(pump_mu);
    pump = wait_pump;
  }
  if (pump) pump();
}

PuppetOutcome Puppet::run(json::object command, std::chrono::milliseconds timeout) {
  auto& st = *state_;
  std::unique_lock lk(st.mu);
  std::int64_t id = st.next_id++;
  // Overwrites any "id" the caller put in; feed() and the outcome route rely on it being an
  // integer.
  command["id"] = id;
  st.queued.push_back(std::move(command));
  st.feed();
  PuppetOutcome out;
  // Looks for its own id only, so several threads can have commands under way at once.
  bool arrived = st.wait(lk, timeout, [&] { return st.outcomes.count(id) > 0; });
  if (!arrived) {
    auto t = st.taken.find(id);
    if (t == st.taken.end()) {
      out.note = "no puppet page took the command (is the puppet page loaded and polling?)";
      // Leave no stale command for a later page.
      std::erase_if(st.queued, [&](const json::object& c) { return c.at("id").as_int64() == id; });
    } else {
      out.note = "page " + t->second + " took the command but posted no outcome";
    }
    return out;
  }
  // Taken out of the map under the lock, which leaves only unread outcomes there.
  auto o = std::move(st.outcomes[id]);
  st.outcomes.erase(id);
  out.done = true;
  if (auto* ok = o.if_contains("ok"); ok && ok->is_bool()) out.ok = ok->as_bool();
  out.type = text_at(o, "type");
  out.page = text_at(o, "page");
  // The key follows `ok`: a post with ok true is read from "value", one with ok false or missing
  // from "error".
  if (auto* v = o.if_contains(out.ok ? "value" : "error")) out.value = *v;
  return out;
}

PuppetOutcome Puppet::invoke(std::string command, std::optional<json::value> args, std::chrono::milliseconds timeout) {
  json::object c{{"kind", "invoke"}, {"command", command}};
  // The key is left out rather than set to null, so an absent argument stays distinct from an
  // explicit null.
  if (args) c["args"] = *args;
  return run(std::move(c), timeout);
}

PuppetOutcome Puppet::eval(std::string code, std::chrono::milliseconds timeout) {
  return run(json::object{{"kind", "eval"}, {"code", code}}, timeout);
}

PuppetOutcome Puppet::then(std::string code, std::chrono::milliseconds timeout) {
  // The outcome belongs to the "return null;" body. `code` travels separately as "after", so its
  // own result or error is not in what this returns.
  return run(json::object{{"kind", "eval"}, {"code", "return null;"}, {"after", code}}, timeout);
}

PuppetOutcome Puppet::listen(std::string event, std::chrono::milliseconds timeout) {
  return run(json::object{{"kind", "listen"}, {"event", event}}, timeout);
}

std::optional<PuppetMark> Puppet::wait_mark(std::string name, std::chrono::milliseconds timeout, std::size_t since) {
  auto& st = *state_;
  std::unique_lock lk(st.mu);
  std::optional<PuppetMark> found;
  // Each check rescans from `since`, so a mark that arrived before the call counts too. The match
  // is copied under the lock, as a later push_back may move the vector's elements.
  st.wait(lk, timeout, [&] {
    for (std::size_t i = since; i < st.marks.size(); ++i) {
      if (st.marks[i].name == name && st.marks[i].top) {
        found = st.marks[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<PuppetMark> Puppet::marks() const {
  std::lock_guard lk(state_->mu);
  return state_->marks;
}

std::vector<PuppetEvent> Puppet::events() const {
  std::lock_guard lk(state_->mu);
  return state_->events;
}

std::optional<PuppetEvent> Puppet::wait_event(std::string name, std::function<bool(const PuppetEvent&)> match,
                                              std::chrono::milliseconds timeout, std::size_t since) {
  auto& st = *state_;
  std::unique_lock lk(st.mu);
  std::optional<PuppetEvent> found;
  // `match` runs with the state's mutex held, so it must not call this Puppet's own methods, such
  // as events().
  st.wait(lk, timeout, [&] {
    for (std::size_t i = since; i < st.events.size(); ++i) {
      auto& e = st.events[i];
      if (e.event == name && (!match || match(e))) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Puppet::wait_events(std::string name, std::size_t count, std::chrono::milliseconds timeout) {
  auto& st = *state_;
  std::unique_lock lk(st.mu);
  // Counts from the Puppet's creation and across all pages, not from the time of this call.
  return st.wait(lk, timeout, [&] {
    std::size_t n = 0;
    for (auto& e : st.events) n += e.event == name;
    return n >= count;
  });
}

// ---- foreign frames ----

struct FrameHost::State {
  std::filesystem::path frame_file;
  std::mutex mu;
  std::condition_variable changed;
  std::string probe = "return null;";
  std::vector<json::object> reports;
};

FrameHost::FrameHost(HttpServer& server, std::filesystem::path frame_file) : state_(std::make_shared<State>()) {
  state_->frame_file = std::move(frame_file);
  auto st = state_;
  server.fallback([st](const RecordedRequest& r) {
    if (r.method != "GET") return Reply::text(405, "only GET here");
    std::string page = read_text(st->frame_file);
    std::string probe;
    {
      // The probe is read per request, so set_probe() affects only pages served after it.
      std::lock_guard lk(st->mu);
      probe = st->probe;
    }
    auto at = page.find("/*PROBE*/");
    // 9 is the length of the marker. Only its first occurrence is replaced, and a page without it
    // is served unchanged.
    if (at != std::string::npos) page.replace(at, 9, probe);
    return page_reply(std::move(page));
  });
  server.route("POST", "/__frame/report", [st](const RecordedRequest& r) {
    {
      std::lock_guard lk(st->mu);
      // An unreadable report is stored as an empty object and still counts towards `since`.
      st->reports.push_back(parse_object(r.body));
    }
    st->changed.notify_all();
    return Reply::json(200, "{}");
  });
}

void FrameHost::set_probe(std::string code) {
  std::lock_guard lk(state_->mu);
  state_->probe = std::move(code);
}

std::optional<json::object> FrameHost::wait_report(std::chrono::milliseconds timeout, std::size_t since) {
  std::unique_lock lk(state_->mu);
  // `since` is both a count and an index: with 2, this waits for a third report and returns
  // reports[2].
  if (!wait_pumping(state_->changed, lk, timeout, [&] { return state_->reports.size() > since; }))
    return std::nullopt;
  return state_->reports[since];
}

std::vector<json::object> FrameHost::reports() const {
  std::lock_guard lk(state_->mu);
  return state_->reports;
}

// ---- download host ----

struct DownloadHost::State {
  std::mutex mu;
  std::map<std::string, Reply> fixed;
  std::map<std::string, std::deque<Reply>> scripted;
};

DownloadHost::DownloadHost(HttpServer& server) : server_(server), state_(std::make_shared<State>()) {
  auto st = state_;
  server.fallback([st](const RecordedRequest& r) {
    if (r.method != "GET" && r.method != "HEAD") return Reply::text(405, "only GET here");
    std::lock_guard lk(st->mu);
    // Each request uses up one scripted reply, HEAD as well as GET. After put(p, A) and script(p,
    // B, 2), requests get B, B and then A. An emptied queue stays in the map, hence the empty()
    // test.
    if (auto s = st->scripted.find(r.path); s != st->scripted.end() && !s->second.empty()) {
      Reply out = std::move(s->second.front());
      s->second.pop_front();
      return out;
    }
    if (auto f = st->fixed.find(r.path); f != st->fixed.end()) return f->second;
    return Reply::text(404, "not found");
  });
}

void DownloadHost::put(std::string path, Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->fixed[std::move(path)] = std::move(reply);
}

void DownloadHost::script(std::string path, Reply reply, std::size_t times) {
  std::lock_guard lk(state_->mu);
  // Further calls for a path append, so replies go out in the order they were scripted.
  auto& q = state_->scripted[std::move(path)];
  for (std::size_t i = 0; i < times; ++i) q.push_back(reply);
}

void DownloadHost::latest(std::string json_text) {
  put("/desktop/latest.json", Reply::json(200, std::move(json_text)));
}

std::vector<RecordedRequest> DownloadHost::requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace corvelle::kit
