/*
 * Sends events to the page by running small scripts in the application's main window. deliver
 * wraps an event in a script, queues it and posts one drain to the main thread; further events
 * join the queue until that drain empties it. The page shown at drain time, not at queue time,
 * decides which items run, and the others are dropped.
 */
#include "bridge/delivery.hpp"

#include "json/writer.hpp"
#include "lib/app.hpp"
#include "shell/url_checks.hpp"
#include "shell/window.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace corvelle::bridge {

namespace {

struct Item {
  std::string script;
  Gate gate;
};

// One queue per application; one drain pending at most.
struct Queue {
  std::mutex mutex;
  std::deque<Item> items;
  bool drain_pending = false;
};

Queue& queue_of(lib::App& app) {
  static std::mutex registry_mutex;
  static std::map<lib::App*, Queue> registry;
  std::lock_guard<std::mutex> l(registry_mutex);
  // Map nodes do not move, so the reference stays good after the lock is released and when other
  // applications are added.
  return registry[&app];
}

void drain(lib::App& app, Queue& q) {
  std::deque<Item> items;
  {
    std::lock_guard<std::mutex> l(q.mutex);
    items.swap(q.items);
    // Cleared in the same locked step as the swap: an event queued from here on posts a new drain
    // and cannot be left behind.
    q.drain_pending = false;
  }
  auto* w = app.main_window();
  if (!w || w->destroyed()) return;
  auto const& shown = w->committed_uri();
  bool app_page = shell::is_app_page(shown, app.build.site_origin);
  bool builtin_or_none = shown.empty() || shell::is_builtin_page(shown);
  std::string batch;
  for (auto& item : items) {
    if (!(item.gate == Gate::app_page ? app_page : builtin_or_none)) continue;
    batch += item.script;
    // Tested after appending, so a batch can run past batch_bytes by part of its last script.
    if (batch.size() >= batch_bytes) {
      w->evaluate(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) w->evaluate(batch);
}

}  // namespace

// The payload must be valid JSON: it travels as a quoted string into JSON.parse, and a throw there
// would also end the scripts batched after it.
std::string delivery_script(std::string_view event, std::string_view payload_json) {
  std::string out = "window.__CORVELLE_DELIVER__&&window.__CORVELLE_DELIVER__(";
  json::append_quoted(out, event);
  out += ",JSON.parse(";
  json::append_quoted(out, payload_json);
  out += "));";
  return out;
}

void deliver(lib::App& app, std::string_view event, std::string payload_json, Gate gate) {
  auto& q = queue_of(app);
  bool schedule = false;
  {
    std::lock_guard<std::mutex> l(q.mutex);
    q.items.push_back(Item{delivery_script(event, payload_json), gate});
    if (!q.drain_pending) schedule = q.drain_pending = true;
  }
  if (schedule) lib::on_main([&app, &q] { drain(app, q); });
}

void deliver_tarvels(lib::App& app) { deliver(app, "cv:tarvels", "null"); }

void deliver_tarvel_apps(lib::App& app, std::string_view tarvel_id) {
  json::Writer w;
  w.begin_object();
  w.key("tarvelId").string(tarvel_id);
  w.end_object();
  deliver(app, "cv:tarvel_apps", w.take());
}

}  // namespace corvelle::bridge
