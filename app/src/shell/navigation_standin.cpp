// The least navigation until the window-content work lands: Home loads the site's library page, Reload
// reloads; the built-in page's state is not offered yet; links only bring the window forward.
#include "commands/errors.hpp"
#include "lib/app.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"
#include "shell/url_checks.hpp"
#include "shell/window.hpp"

namespace corvelle::shell {

void navigate(lib::App& app, NavTarget target) {
  lib::on_main([&app, target] {
    auto* w = app.main_window();
    if (!w) return;
    if (target == NavTarget::reload && !w->committed_uri().empty()) {
      webkit_web_view_reload(w->view());
      return;
    }
    w->load(site_url(app.build.site_origin, "/library"));
  });
}

commands::Answer fallback_state_json(lib::App&) { return commands::unsupported(); }

void on_second_instance(lib::App& app, std::vector<std::string> args, std::string) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() >= 9 && g_ascii_strncasecmp(args[i].c_str(), "corvelle:", 9) == 0) {
      handle_link(app, args[i]);
      return;
    }
  }
  show_main_window(app);
}

void handle_link(lib::App& app, std::string) { show_main_window(app); }

}  // namespace corvelle::shell
