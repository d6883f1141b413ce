#include "shell/delivery.hpp"

#include "json/writer.hpp"
#include "handle/app.hpp"
#include "shell/url_checks.hpp"
#include "shell/window.hpp"

#include <glib.h>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvelle::bridge {

namespace {

struct Item {
  std::string script;
  Gate gate;
};

// Calls `then` once: when the page has run what it was handed and finished its requests in flight, or when the
// patience ran out, whichever comes first. Main thread only.
struct Flush {
  std::function<void()> then;
  guint timer = 0;
  Flush() = default;
  Flush(Flush const&) = delete;
  Flush& operator=(Flush const&) = delete;
  ~Flush() {
    if (timer) g_source_remove(timer);
  }
  void fire() {
    if (!then) return;
    if (timer) g_source_remove(std::exchange(timer, 0));
    std::exchange(then, nullptr)();
  }
};

// One queue per application, which it owns; one drain pending at most.
struct Queue {
  explicit Queue(lib::App&) {}
  std::mutex mutex;
  std::deque<Item> items;
  bool drain_pending = false;
  // Main thread only: scripts handed to the page whose evaluation has not finished, what waits for that, and the
  // flushes under way (owned here, so they go with the App).
  std::size_t evaluating = 0;
  std::vector<std::function<void()>> after_evaluations;
  std::vector<std::shared_ptr<Flush>> flushes;
};

// The queued events the page shown now may hear, coalesced into few scripts; the queue is left empty.
std::vector<std::string> take_batches(lib::App& app, Queue& q) {
  std::deque<Item> items;
  {
    std::lock_guard<std::mutex> l(q.mutex);
    items.swap(q.items);
    q.drain_pending = false;
  }
  std::vector<std::string> batches;
  auto* w = app.main_window();
  if (!w || w->destroyed()) return batches;
  auto const& shown = w->committed_uri();
  bool app_page = shell::is_app_page(shown, app.build.site_origin);
  bool builtin_or_none = shown.empty() || shell::is_builtin_page(shown);
  std::string batch;
  for (auto& item : items) {
    if (!(item.gate == Gate::app_page ? app_page : builtin_or_none)) continue;
    batch += item.script;
    if (batch.size() >= batch_bytes) batches.push_back(std::exchange(batch, {}));
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

// Everything queued goes to the page now; each evaluation is counted until the page has run it.
void drain(lib::App& app, std::shared_ptr<Queue> const& q) {
  auto batches = take_batches(app, *q);
  if (batches.empty()) return;
  auto* w = app.main_window();
  std::weak_ptr<Queue> weak = q;
  for (auto& b : batches) {
    ++q->evaluating;
    w->evaluate(b, [weak] {
      auto q = weak.lock();
      if (!q || --q->evaluating > 0) return;
      auto waiting = std::move(q->after_evaluations);
      q->after_evaluations.clear();
      for (auto& fn : waiting) fn();
    });
  }
}

}  // namespace

std::string delivery_script(std::string_view event, std::string_view payload_json) {
  std::string out = "window.__CORVELLE_DELIVER__&&window.__CORVELLE_DELIVER__(";
  json::append_quoted(out, event);
  out += ",JSON.parse(";
  json::append_quoted(out, payload_json);
  out += "));";
  return out;
}

void deliver(lib::App& app, std::string_view event, std::string payload_json, Gate gate) {
  auto q = app.attachment<Queue>();
  bool schedule = false;
  {
    std::lock_guard<std::mutex> l(q->mutex);
    q->items.push_back(Item{delivery_script(event, payload_json), gate});
    if (!q->drain_pending) schedule = q->drain_pending = true;
  }
  if (schedule) lib::on_main(app, [&app, q] { drain(app, q); });
}

void deliver_now(lib::App& app, std::chrono::milliseconds patience, std::function<void()> then) {
  auto q = app.attachment<Queue>();
  drain(app, q);
  auto flush = std::make_shared<Flush>();
  flush->then = std::move(then);
  std::weak_ptr<Flush> weak = flush;
  q->flushes.push_back(flush);
  flush->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(patience.count()),
      [](gpointer data) -> gboolean {
        if (auto f = static_cast<std::weak_ptr<Flush>*>(data)->lock()) {
          f->timer = 0;  // this source ends by returning G_SOURCE_REMOVE
          f->fire();
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Flush>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<Flush>*>(data); });
  // The page ran the events; what it started on them (a report to its server, say) may end before the process.
  auto after_run = [&app, weak] {
    auto done = [weak] {
      if (auto f = weak.lock()) f->fire();
    };
    auto* w = app.main_window();
    if (!w || w->destroyed()) return done();
    w->when_loads_done(done);
  };
  if (q->evaluating == 0) after_run();
  else q->after_evaluations.push_back(std::move(after_run));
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
