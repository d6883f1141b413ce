#pragma once
// The puppet storefront: the page that https://store.corvelle.test serves at /library (and every other path
// no route of the test takes). Loaded in the app's window it long-polls the test for commands, runs them
// through the page bridge (`__CORVELLE__.core.invoke`) or as script, posts each outcome back, and posts every
// app event it hears (the nine event names, numbered per page in arrival order) and its marks: "hello" (with
// what globals it found), "load", and "painted" (two animation frames after load). Opened with
// "?puppet-quiet" (e.g. /library?puppet-quiet) it listens to no event until listen() asks it to.
//
//   auto& p = desktop.puppet();
//   ASSERT_TRUE(p.wait_mark("painted"));
//   auto info = p.invoke("cv_bridge_info");                  // no second argument
//   ASSERT_TRUE(info.resolved()) << info.describe();
//   auto bad = p.invoke("cv_open_external", json::parse(R"({"url":42})"));
//   EXPECT_EQ(bad.value.at("code"), "invalid_args");           // rejected with the plain error object
//   auto ev = p.wait_event("cv:job", [](auto& e) { return e.payload.at("step") == "done"; });
//
// FrameHost serves https://other.corvelle.test: a page of another origin that reports which app globals it
// sees and what the test's probe script found. DownloadHost scripts https://download.corvelle.test.
#include "kit/http_server.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvelle::kit {

using namespace std::chrono_literals;

// What became of one command.
struct PuppetOutcome {
  bool done = false;         // the page posted an outcome before the deadline
  bool ok = false;           // the promise resolved (else it rejected or threw)
  std::string type;          // JavaScript typeof of the value or the reason ("undefined" for a bare resolve)
  boost::json::value value;  // resolved value, or the reason (an Error as {name, message, isError: true})
  std::string page;          // the page that ran it
  std::string note;          // why there is no outcome

  bool resolved() const { return done && ok; }
  bool rejected() const { return done && !ok; }
  // The reason's `code` and `message` when it is an object with them (the app's error objects), else "".
  std::string code() const;
  std::string message() const;
  std::string describe() const;
};

struct PuppetEvent {
  std::string page;
  std::int64_t n = 0;  // per page, from 1, in the order the page heard them
  std::string event;
  boost::json::value payload;
  std::chrono::steady_clock::time_point received;
};

struct PuppetMark {
  std::string page;
  std::string name;  // "hello", "load", "painted"
  std::string url;
  bool top = true;
  boost::json::object data;  // everything the page sent (hello: bridge, deliver, webkit as typeof texts)
  std::chrono::steady_clock::time_point received;
};

class Puppet {
 public:
  // Serves `page_file` for every GET the server's other routes leave and takes the puppet's posts.
  Puppet(HttpServer& server, std::filesystem::path page_file);
  ~Puppet();
  Puppet(const Puppet&) = delete;
  Puppet& operator=(const Puppet&) = delete;

  // Runs `__CORVELLE__.core.invoke(command, args)` on the page (without a second argument when `args` is
  // empty) and waits for its outcome.
  PuppetOutcome invoke(std::string command, std::optional<boost::json::value> args = std::nullopt,
                       std::chrono::milliseconds timeout = 20s);
  // Runs `code` as the body of an async function on the page; its return value is the outcome.
  PuppetOutcome eval(std::string code, std::chrono::milliseconds timeout = 20s);
  // Runs `code` (a script) on the page once the test has the outcome: for navigations, which would cancel it.
  PuppetOutcome then(std::string code, std::chrono::milliseconds timeout = 20s);
  // Makes the page listen to one more event name (the nine app events are heard from the start).
  PuppetOutcome listen(std::string event, std::chrono::milliseconds timeout = 20s);

  // The first mark of that name on a top page (after `since` marks of any kind) within the time-out.
  std::optional<PuppetMark> wait_mark(std::string name, std::chrono::milliseconds timeout = 30s,
                                      std::size_t since = 0);
  std::vector<PuppetMark> marks() const;

  std::vector<PuppetEvent> events() const;
  // The first event of that name (from index `since` of events()) that `match` accepts.
  std::optional<PuppetEvent> wait_event(std::string name, std::function<bool(const PuppetEvent&)> match = {},
                                        std::chrono::milliseconds timeout = 20s, std::size_t since = 0);
  // Waits until `count` events of that name arrived.
  bool wait_events(std::string name, std::size_t count, std::chrono::milliseconds timeout = 20s);

  struct State;

 private:
  PuppetOutcome run(boost::json::object command, std::chrono::milliseconds timeout);
  std::shared_ptr<State> state_;
  std::thread watchdog_;
};

// For a window in the test process itself: what every wait of the desktop kit runs while it waits (on the
// waiting thread, between short waits), so that the window's main loop keeps turning. Typically
// set_wait_pump(kit::pump_main_loop) after gtk_init; an empty function turns it off.
void set_wait_pump(std::function<void()> pump);
void run_wait_pump();
// Runs the default GLib main context's pending work without blocking.
void pump_main_loop();

// The foreign-origin pages of https://other.corvelle.test (any path).
class FrameHost {
 public:
  FrameHost(HttpServer& server, std::filesystem::path frame_file);
  // The probe: the body of an async function run in the framed page; its value is the report's `probe`.
  void set_probe(std::string code);
  // The next report after `since` reports: {url, top, bridge, deliver, webkit (typeof texts), probe | probeError}.
  std::optional<boost::json::object> wait_report(std::chrono::milliseconds timeout = 20s, std::size_t since = 0);
  std::vector<boost::json::object> reports() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// https://download.corvelle.test: answers each path with what the test put there (404 for anything else),
// so the release record (/desktop/latest.json) and any file can come with a status, a stall, a reset or a
// chunked body (see kit::Reply).
class DownloadHost {
 public:
  explicit DownloadHost(HttpServer& server);
  // Serves `reply` for GET (and HEAD) of `path` from now on.
  void put(std::string path, Reply reply);
  // The next `times` requests of `path` get `reply`, before what put() set.
  void script(std::string path, Reply reply, std::size_t times = 1);
  // /desktop/latest.json with this JSON text.
  void latest(std::string json_text);
  std::vector<RecordedRequest> requests(std::string_view path) const;
  HttpServer& server() { return server_; }

 private:
  struct State;
  HttpServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace corvelle::kit
