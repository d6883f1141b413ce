#include "handle/app.hpp"

#include "instance/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

#include <gtk/gtk.h>

#include <set>
#include <thread>

namespace corvelle::lib {

// The idle sources of the work queued for one App and not yet run. Dispatch and the App's end both happen on
// the main thread; only queuing comes from other threads.
struct App::MainQueue {
  std::mutex mutex;
  bool closed = false;
  std::set<GSource*> pending;  // each holds one reference of ours
};

namespace {
std::atomic<std::thread::id> main_thread_id{};

struct MainWork {
  std::shared_ptr<App::MainQueue> queue;
  GSource* source;
  std::function<void()> fn;
};

gboolean run_main_work(gpointer data) {
  auto* work = static_cast<MainWork*>(data);
  {
    std::lock_guard lock(work->queue->mutex);
    if (work->queue->pending.erase(work->source) == 0) return G_SOURCE_REMOVE;  // dropped with its App
  }
  g_source_unref(work->source);  // the context keeps the source alive while it is dispatched
  work->fn();
  return G_SOURCE_REMOVE;
}

void drop_main_queue(App::MainQueue& queue) {
  std::set<GSource*> pending;
  {
    std::lock_guard lock(queue.mutex);
    queue.closed = true;
    pending.swap(queue.pending);
  }
  // The work's own destructors run here, outside the lock: they may queue (and so drop) further work.
  for (GSource* source : pending) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}
}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }
bool is_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

App::App(BuildSettings b, std::vector<std::string> a, std::filesystem::path exe)
    : build(std::move(b)), args(std::move(a)), executable(std::move(exe)),
      main_queue_(std::make_shared<MainQueue>()), runtime_(std::make_unique<runtime::Runtime>(4)) {
  if (main_thread_id.load() == std::thread::id{}) mark_main_thread();
}

App::~App() {
  // Window and icon belong to GTK's thread; the runtime's tasks may still hold the handle until it stops.
  runtime_->stop();
  // No task runs any more: what they queued for the main thread would only meet a handle that is going away.
  drop_main_queue(*main_queue_);
  tray_.reset();
  window_.reset();
  instance_.reset();
  std::map<std::type_index, std::shared_ptr<void>> attachments;
  {
    std::lock_guard lock(attachments_mutex_);
    attachments.swap(attachments_);
  }
  attachments.clear();
}

runtime::Executor App::executor() { return runtime_->executor(); }

void App::set_main_window(std::unique_ptr<shell::MainWindow> w) { window_ = std::move(w); }
void App::set_tray(std::unique_ptr<Tray> t) { tray_ = std::move(t); }
void App::set_single_instance(std::unique_ptr<SingleInstance> s) { instance_ = std::move(s); }

void App::request_exit(int code) {
  if (!exit_requested_) {
    exit_requested_ = true;
    exit_code_ = code;
  }
  if (gtk_main_level() > 0) gtk_main_quit();
}

void on_main(App& app, std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_main_work, new MainWork{app.main_queue_, source, std::move(fn)},
                        [](gpointer data) { delete static_cast<MainWork*>(data); });
  auto& queue = *app.main_queue_;
  {
    std::lock_guard lock(queue.mutex);
    if (!queue.closed) {
      // Listed before it is attached, so a dispatch on the main thread always finds it.
      queue.pending.insert(source);
      g_source_attach(source, nullptr);
      return;
    }
  }
  g_source_unref(source);  // the App is gone: the work is dropped here
}

}  // namespace corvelle::lib
