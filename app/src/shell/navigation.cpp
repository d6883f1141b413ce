#include "shell/navigation.hpp"

#include "shell/delivery.hpp"
#include "handle/errors.hpp"
#include "handle/app.hpp"
#include "runtime/sync.hpp"
#include "shell/checks.hpp"
#include "shell/hooks.hpp"
#include "shell/page_text.hpp"
#include "shell/shell.hpp"
#include "shell/url_policy.hpp"
#include "shell/window.hpp"

namespace corvelle::shell {
namespace {

constexpr std::chrono::seconds watch_time{25};

// The in-flight mark of one navigation task: given up exactly once, at the watch or when the task ends or is
// dropped, whichever comes first.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  InFlight(InFlight const&) = delete;
  InFlight& operator=(InFlight const&) = delete;
  ~InFlight() { give_up(); }
  void give_up() {
    if (shell_) std::exchange(shell_, nullptr)->nav_in_flight.fetch_sub(1);
  }

 private:
  std::shared_ptr<Shell> shell_;
};

std::optional<url::Url> current_page(Shell const& shell) { return shell.page.url(); }

// What a navigation does to the window, on the main thread; false when it could not be started.
bool issue(lib::App& app, url::Url const& target, bool on_builtin) {
  auto* w = app.main_window();
  if (!w || w->destroyed()) return false;
  // The site is loaded only once the top frame is held to it (the content rule list is in place).
  when_gate_ready(app, [&app, href = target.href(), on_builtin] {
    auto* win = app.main_window();
    if (!win || win->destroyed()) return;
    if (on_builtin) {
      // The built-in page leaves no entry in the window's history.
      win->evaluate("location.replace(" + page::json_string(href) + ")");
    } else {
      win->load(href);
    }
  });
  return true;
}

runtime::Task<void> navigation_task(lib::App& app, NavTarget target, std::shared_ptr<Shell> shell,
                                    std::uint64_t id) {
  InFlight mark(shell);
  auto newest = [&] { return shell->nav_requested.load() == id; };
  auto too_old = [&] {
    {
      std::lock_guard l(shell->mutex);
      shell->state.too_old = true;
    }
    set_fallback_state(app, FallbackStatus::too_old);
  };

  // 1. A window that already shows the app gets neither the starting screen nor the release check.
  bool on_app = main_window_on_app_page(app);
  if (!on_app) {
    // 2.
    set_fallback_state(app, FallbackStatus::starting);
    bool known_too_old;
    {
      std::lock_guard l(shell->mutex);
      known_too_old = shell->state.too_old;
    }
    if (known_too_old) {
      too_old();
      co_return;
    }
    // 3. The release check.
    auto download = url::parse(app.build.download_base);
    auto mine = release::parse_version(shell->version);
    if (shell->client && download && mine) {
      net::HttpClient client = *shell->client;
      url::Url origin = *download;
      ReleaseAnswer answer = co_await release_check(std::move(client), std::move(origin));
      if (answer.minimum && *mine < *answer.minimum) {
        too_old();
        co_return;
      }
    }
  }

  // 4. The site check.
  SiteAnswer site = SiteAnswer::Unreachable;
  if (shell->client) {
    net::HttpClient client = *shell->client;
    url::Url library = url::with_path(shell->origin, "/library");
    site = co_await site_check(std::move(client), std::move(library));
  }
  if (site == SiteAnswer::Unreachable) {
    if (newest()) set_fallback_state(app, FallbackStatus::offline);
    co_return;
  }

  // 5. The target.
  if (!newest() || !shell->page.window_open()) co_return;
  auto current = current_page(*shell);
  bool on_builtin = current && is_builtin_page(*current);
  url::Url to = url::with_path(shell->origin, "/library");
  if (target.kind == NavTarget::Kind::Path) {
    to = url::with_path(shell->origin, target.path);
  } else if (target.kind == NavTarget::Kind::Reload && current && is_app_page(shell->origin, *current)) {
    to = *current;
  }
  std::optional<std::string> pending;
  {
    std::lock_guard l(shell->mutex);
    pending = std::exchange(shell->state.pending_path, std::nullopt);
  }
  if (pending && !on_app) to = url::with_path(shell->origin, *pending);
  if (classify_url(shell->origin, to) != UrlVerdict::Stay) {
    set_fallback_state(app, FallbackStatus::offline);
    co_return;
  }

  // 6. Navigate, on the main thread; nothing waits for the page.
  auto [sender, receiver] = runtime::OneShot<bool>::make();
  auto started = std::make_shared<runtime::OneShot<bool>::Sender>(std::move(sender));
  lib::on_main(app, [&app, started, to, on_builtin] { started->send(issue(app, to, on_builtin)); });
  auto ok = co_await receiver.receive();
  if (!ok || !*ok) {
    set_fallback_state(app, FallbackStatus::offline);
    co_return;
  }

  // 7. Watch.
  mark.give_up();
  co_await runtime::sleep(watch_time);
  if (newest() && shell->nav_reached.load() < id && !main_window_on_app_page(app))
    set_fallback_state(app, FallbackStatus::offline);
}

}  // namespace

void navigate(lib::App& app, NavTarget const& target) {
  auto shell = app.shell.shared();
  if (!shell) return;
  std::uint64_t id = shell->nav_requested.fetch_add(1) + 1;
  shell->nav_in_flight.fetch_add(1);
  runtime::spawn(app.executor(), navigation_task(app, target, std::move(shell), id));
}

bool main_window_on_app_page(lib::App& app) {
  auto* shell = app.shell.get();
  if (!shell) return false;
  auto current = shell->page.url();
  return current && is_app_page(shell->origin, *current);
}

void set_fallback_state(lib::App& app, FallbackStatus status) {
  auto* shell = app.shell.get();
  if (!shell) return;
  {
    std::lock_guard l(shell->mutex);
    shell->state.fallback = status;
  }
  lib::on_main(app, [&app, status] {
    auto* shell = app.shell.get();
    auto* w = app.main_window();
    if (!shell || !w || w->destroyed()) return;
    show_fallback_state(app, *w, shell->page.url(), status);
  });
}

void show_fallback_state(lib::App& app, MainWindow& window, std::optional<url::Url> const& current,
                         FallbackStatus status) {
  auto* shell = app.shell.get();
  if (!shell) return;
  {
    std::lock_guard l(shell->mutex);
    shell->state.fallback = status;
  }
  if (current && !is_builtin_page(*current)) {
    // The page asks for the state itself once it has loaded.
    window.load(std::string(url::builtin_index));
    return;
  }
  WebKitWebView* view = window.view();
  char const* shown = webkit_web_view_get_uri(view);
  if (!current) {
    // No page has committed yet: unless the built-in page is what is loading (it asks for the state itself),
    // load it, so the window never stays blank behind a load that does not arrive.
    auto loading = shown ? url::parse(shown) : url::parse("");
    if (!loading || !is_builtin_page(*loading)) {
      window.load(std::string(url::builtin_index));
      return;
    }
  } else if (webkit_web_view_is_loading(view) && shown && current->href() != shown) {
    // A navigation away from the built-in page that has not arrived holds the view (WebKit shows nothing new
    // until it commits): end it, so the page is seen and its buttons answer.
    webkit_web_view_stop_loading(view);
  }
  bridge::deliver(app, "fallback:state", shell->fallback_state().serialize(), bridge::Gate::builtin_or_none);
}

commands::Answer fallback_state_json(lib::App& app) {
  auto* shell = app.shell.get();
  if (!shell) return commands::unsupported();
  return shell->fallback_state().serialize();
}

void show_page(lib::App& app, std::optional<std::string> path) {
  auto* shell = app.shell.get();
  if (!shell) return;
  auto current = shell->page.url();
  bool on_app = current && is_app_page(shell->origin, *current);
  if (!path) {
    if (on_app) {
      deliver_pending_links_now(app);
      return;
    }
    FallbackStatus status;
    {
      std::lock_guard l(shell->mutex);
      status = shell->state.fallback;
    }
    // While starting, the navigation on its way delivers the links when the app page loads.
    if (status != FallbackStatus::starting) navigate(app, NavTarget::home);
    return;
  }
  if (on_app) {
    if (current->path() == *path) {
      deliver_pending_links_now(app);
    } else {
      navigate(app, NavTarget::to_path(*path));
    }
    return;
  }
  FallbackStatus status;
  {
    std::lock_guard l(shell->mutex);
    shell->state.pending_path = *path;
    status = shell->state.fallback;
  }
  if (status != FallbackStatus::starting) navigate(app, NavTarget::home);
}

}  // namespace corvelle::shell

namespace corvelle::shell {

FallbackState Shell::fallback_state() {
  FallbackState s;
  {
    std::lock_guard l(mutex);
    s.state = state.fallback;
  }
  s.version = version;
  s.site = std::string(origin.host());
  return s;
}

}  // namespace corvelle::shell
