#include "lib/app.hpp"

#include "lib/single_instance.hpp"
#include "lib/tray.hpp"
#include "shell/window.hpp"

#include <gtk/gtk.h>

#include <thread>

namespace corvelle::lib {

namespace {
std::atomic<std::thread::id> main_thread_id{};
}

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }
bool is_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

App::App(BuildSettings b, std::vector<std::string> a, std::filesystem::path exe)
    : build(std::move(b)), args(std::move(a)), executable(std::move(exe)),
      runtime_(std::make_unique<runtime::Runtime>(4)) {
  if (main_thread_id.load() == std::thread::id{}) mark_main_thread();
}

App::~App() {
  // Window and icon belong to GTK's thread; the runtime's tasks may still hold the handle until it stops.
  runtime_->stop();
  tray_.reset();
  window_.reset();
  instance_.reset();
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

void on_main(std::function<void()> fn) {
  auto* held = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace corvelle::lib
