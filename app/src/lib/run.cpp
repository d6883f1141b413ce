#include "lib/run.hpp"

#include "handle/app.hpp"
#include "lib/command_line.hpp"
#include "update/relaunch.hpp"
#include "instance/single_instance.hpp"
#include "shell/navigation.hpp"
#include "update/restart_flag.hpp"

#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace corvelle::lib {

namespace {

// The program file as it is now; after an update replaced it, /proc/self/exe would name a deleted file.
std::filesystem::path executable_at_start(char const* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !p.empty()) return p;
  return std::filesystem::absolute(argv0 ? argv0 : "corvelle", ec);
}

// The answer to --version or --help on standard output; 1 when it could not be written there.
int print_answer(std::string const& text) {
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written ? 0 : 1;
}

std::string working_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

void on_run_event(App& app, RunEvent event) {
  if (event != RunEvent::exit || !update::restart_requested.load()) return;
  relaunch(app, relaunch_args(app.args), app.installed_update);
}

int run(BuildSettings settings, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Answered before anything else: no instance lock, no window, no file.
  switch (read_command_line(args)) {
    case CommandLine::version: return print_answer(version_text(settings));
    case CommandLine::help: return print_answer(help_text(settings));
    case CommandLine::run: break;
  }
  // Set only by a relaunch that had to put this program back; read before any thread exists, and kept from
  // everything this program starts (web processes, the browser, a later relaunch).
  std::optional<std::string> put_back_from;
  if (char const* v = std::getenv(put_back_variable)) {
    put_back_from.emplace(v);
    ::unsetenv(put_back_variable);
  }
  auto exe = executable_at_start(argc > 0 ? argv[0] : nullptr);

  // A second start hands its arguments over before it builds anything.
  auto instance = SingleInstance::acquire(SingleInstance::default_folder(settings.app_id),
                                          Handover{args, working_folder()});
  std::unique_ptr<SingleInstance> held;
  if (!instance && instance.error().kind == InstanceError::Kind::no_answer) {
    // A second full program beside a running one would double its agent, claims and file writes.
    std::fputs("Corvelle is already running but did not answer; try again in a moment\n", stderr);
    return 1;
  }
  if (!instance) {
    // Without a usable instance folder there is no instance to hand over to: the program still runs.
    std::fprintf(stderr, "Corvelle: %s; running without the single-instance check\n", instance.error().text.c_str());
  } else if (std::holds_alternative<SingleInstance::HandedOver>(*instance)) {
    return 0;
  } else {
    held = std::move(std::get<std::unique_ptr<SingleInstance>>(*instance));
  }

  // The program's name is the application's identifier, as its desktop entry is named: a Wayland compositor
  // takes it as the window's application id and finds the entry (and so the icon and name) by it; on X it is
  // the window's class, which the entry's StartupWMClass names.
  g_set_prgname(settings.app_id.c_str());
  g_set_application_name(settings.product_name.c_str());
  gtk_init(&argc, &argv);
  mark_main_thread();
  App app(std::move(settings), std::move(args), std::move(exe));
  app.put_back_from = std::move(put_back_from);
  if (held) {
    held->listen([&app](Handover h) { shell::on_second_instance(app, std::move(h.args), std::move(h.cwd)); });
    app.set_single_instance(std::move(held));
  }
  auto ok = setup(app);
  if (!ok) {
    if (ok.error().fatal) std::fprintf(stderr, "%s\n", ok.error().text.c_str());
    else std::fprintf(stderr, "Corvelle could not start: %s\n", ok.error().text.c_str());
    return 1;
  }
  if (!app.exit_requested()) gtk_main();
  on_run_event(app, RunEvent::exit);
  // GTK, WebKit and the runtime's tasks are not torn down one by one: the process ends here.
  if (auto* s = app.single_instance()) s->release();
  std::fflush(nullptr);
  ::_exit(app.exit_code());
}

}  // namespace corvelle::lib
