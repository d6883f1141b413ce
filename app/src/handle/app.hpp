#pragma once
// The application handle: the build settings, the launch environment, the asynchronous runtime, the six
// managed states and the main-thread objects (window, notification-area icon). One per process, made by
// lib::run before setup; tests make their own.
#include "handle/build_settings.hpp"
#include "handle/managed.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

namespace corvelle::log {
struct Log;
}
namespace corvelle::settings {
struct Settings;
}
namespace corvelle::update {
struct UpdateFailureSlot;
}
namespace corvelle::shell {
struct Shell;
class MainWindow;
}
namespace corvelle::native {
struct Native;
}
namespace corvelle::push {
class Push;
}
namespace corvelle::lib {
class Tray;
class SingleInstance;
}

namespace corvelle::lib {

class App {
 public:
  // `args`: the launch arguments, the program's path first. `executable`: the program file as it was at start
  // (the relaunch starts this path again).
  App(BuildSettings build, std::vector<std::string> args, std::filesystem::path executable);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const BuildSettings build;
  const std::vector<std::string> args;
  const std::filesystem::path executable;

  // The asynchronous runtime that carries every network, file and timer task.
  runtime::Executor executor();
  runtime::Runtime& runtime() { return *runtime_; }

  struct MainQueue;

 private:
  // Declared before the runtime: tasks that the runtime's end destroys may still queue main-thread work or reach
  // an attachment, and find both in place.
  std::shared_ptr<MainQueue> main_queue_;
  std::mutex attachments_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> attachments_;
  // Declared before the managed states: their sockets, timers and strands point into its io_context, which must
  // still exist when they go.
  std::unique_ptr<runtime::Runtime> runtime_;

 public:
  // The managed states, registered by setup in this order.
  Managed<log::Log> log;
  Managed<settings::Settings> settings;
  Managed<update::UpdateFailureSlot> update_failure;
  Managed<shell::Shell> shell;
  Managed<native::Native> native;
  Managed<push::Push> push;

  // Set by lib::run before setup when a relaunch put this program back because the version named here could
  // not be started.
  std::optional<std::string> put_back_from;
  // The version a background self-update installed: written before update::restart_requested is set, read by
  // the exit rule only after it saw the flag set.
  std::string installed_update;

  // Main thread only.
  shell::MainWindow* main_window() const { return window_.get(); }
  void set_main_window(std::unique_ptr<shell::MainWindow> w);
  Tray* tray() const { return tray_.get(); }
  void set_tray(std::unique_ptr<Tray> t);
  SingleInstance* single_instance() const { return instance_.get(); }
  void set_single_instance(std::unique_ptr<SingleInstance> s);

  // Whether the "still running" notification was shown in this run (it is shown at most once).
  std::atomic<bool> still_running_shown{false};

  // Asks the event loop to end; the process then exits with `code` (after the run-event rule of lib::run).
  // Main thread only.
  void request_exit(int code);
  bool exit_requested() const { return exit_requested_; }
  int exit_code() const { return exit_code_; }

  // State another module keeps for this App (one T per App, made with T(App&) on first use; any thread). It is
  // destroyed with the App, on the main thread, after the runtime stopped, the work queued for the main thread
  // was dropped and the window and icon were gone. Async callbacks keep a weak_ptr to it, never the App.
  template <class T>
  std::shared_ptr<T> attachment() {
    std::lock_guard lock(attachments_mutex_);
    auto& slot = attachments_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>(*this);
    return std::static_pointer_cast<T>(slot);
  }

 private:
  friend void on_main(App& app, std::function<void()> fn);

  std::unique_ptr<shell::MainWindow> window_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<SingleInstance> instance_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
};

// Runs `fn` on the GTK main thread at the loop's next turn; callable from any thread. Never runs it at once,
// even when called on the main thread, so a caller holding a lock cannot be re-entered. Work still queued when
// `app` is destroyed is dropped (destroyed on the main thread, never run), and work queued after that is
// dropped at once: nothing runs against an App that is gone.
void on_main(App& app, std::function<void()> fn);

// True on the thread that runs the GTK loop (the thread that made the first App, or called mark_main_thread).
bool is_main_thread();
void mark_main_thread();

}  // namespace corvelle::lib
