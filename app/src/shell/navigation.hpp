#pragma once
// Moving the main window: navigation tasks toward the storefront (with the release and site checks), the
// built-in page's state, and bringing the window to a site path for links.
#include "handle/call.hpp"
#include "shell/fallback.hpp"
#include "url/url.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::lib {
class App;
}

namespace corvelle::shell {

struct Shell;
class MainWindow;

// Where a navigation leads: the library, a site path, or the page shown again.
struct NavTarget {
  enum class Kind : std::uint8_t { Home, Path, Reload };
  Kind kind = Kind::Home;
  std::string path;  // Path only: a site path beginning with "/"

  static NavTarget to_path(std::string path) { return NavTarget{Kind::Path, std::move(path)}; }
  static const NavTarget home;
  static const NavTarget reload;
};
inline const NavTarget NavTarget::home{NavTarget::Kind::Home, {}};
inline const NavTarget NavTarget::reload{NavTarget::Kind::Reload, {}};

// Counts the request and starts one navigation task on the runtime; returns at once. Any thread.
void navigate(lib::App& app, NavTarget const& target);

// Brings the window to `path` on the site, or (no path) only makes sure the pending links reach the page.
// Any thread.
void show_page(lib::App& app, std::optional<std::string> path);

// The main window exists, its page is known, and it is an app page. Any thread.
bool main_window_on_app_page(lib::App& app);

// Records the status and shows it: sends the window to the built-in page, or hands the page the new state when
// it is there already. Any thread (the window is reached on the main thread).
void set_fallback_state(lib::App& app, FallbackStatus status);

// The same with the window and its current URL in hand. Main thread.
void show_fallback_state(lib::App& app, MainWindow& window, std::optional<url::Url> const& current,
                         FallbackStatus status);

// The built-in page's state as fallback_state answers it.
commands::Answer fallback_state_json(lib::App& app);

// A later start handed over its arguments and working folder. Main thread.
void on_second_instance(lib::App& app, std::vector<std::string> args, std::string cwd);

// A corvelle: link from the command line or a later start: checked, logged, kept for the page and acted on.
// Main thread.
void handle_link(lib::App& app, std::string link);

// Un-minimise, show and focus the main window; each failure ignored. Main thread.
void show_main_window(lib::App& app);

// Hands the pending links to the page as "cv:deep_link" when `url` is an app page. Any thread.
void deliver_pending_links(lib::App& app, url::Url const& url);
// The same with the main window's current page, when there is one.
void deliver_pending_links_now(lib::App& app);

// Starts the link install task for a job on the runtime, detached.
void spawn_link_install(lib::App& app, std::string job_id);

}  // namespace corvelle::shell
