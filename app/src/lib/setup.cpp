// Setup: the fixed order in which the application builds its objects before the loop runs.
#include "agent/agent.hpp"
#include "agent/policy.hpp"
#include "agent/round.hpp"
#include "assets/tables.hpp"
#include "cloud/client.hpp"
#include "shared/core.hpp"
#include "shared/folders.hpp"
#include "host/app_host.hpp"
#include "handle/app.hpp"
#include "assets/icon.hpp"
#include "shell/menu.hpp"
#include "lib/run.hpp"
#include "instance/single_instance.hpp"
#include "shell/tray.hpp"
#include "log/log.hpp"
#include "native/native.hpp"
#include "net/system_proxy.hpp"
#include "push/push.hpp"
#include "settings/settings.hpp"
#include "shell/hooks.hpp"
#include "shell/link_forms.hpp"
#include "shell/navigation.hpp"
#include "shell/scheme.hpp"
#include "shell/shell.hpp"
#include "shell/url_checks.hpp"
#include "shell/web_context.hpp"
#include "shell/window.hpp"
#include "store/keychain_store.hpp"
#include "tarvel/client.hpp"
#include "update/app_update.hpp"
#include "update/failure_slot.hpp"
#include "url/url.hpp"

#include <glib.h>

namespace corvelle::lib {

namespace {

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

boost::system::result<void, SetupError> setup(App& app) {
  auto const& build = app.build;

  // 1. Folders.
  auto folders = core::resolve_folders(build.app_id);
  if (!folders) return SetupError{folders.error().text};

  // 2-3. The log and its first line.
  auto log = std::make_shared<log::Log>(folders->logs);
  log::write_log_line(*log, "app", "Corvelle " + build.version + " started on linux");
  app.log.set(log);

  // 4-5. Settings.
  auto settings_path = folders->config / "settings.json";
  auto stored = settings::read_file(settings_path);
  bool background = stored.background;
  app.settings.set(std::make_shared<settings::Settings>(settings_path, stored));

  // 6. No failed self-update yet, unless a relaunch put this program back because the new one did not start.
  app.update_failure.set(std::make_shared<update::UpdateFailureSlot>());
  if (app.put_back_from) update::note_put_back(app, *app.put_back_from);

  // 7. The site origin must be an https URL with a host.
  // Read by the parser the shell reads it with, so the shell never meets a site it cannot read.
  auto site = url::parse(build.site_origin);
  if (!site || site->host().empty()) {
    return SetupError{"the production origin is a URL", true};
  }

  // 8-9. The shell and its client.
  net::ClientOptions shell_options;
  shell_options.user_agent = "Corvelle-Desktop/" + build.version;
  shell_options.connect_timeout = std::chrono::seconds(5);
  shell_options.proxy = net::system_proxy_resolver();
  auto shell_client = net::HttpClient::make(app.executor(), shell_options);
  if (!shell_client)
    shell_client = net::HttpClient::make(app.executor(), net::ClientOptions{.proxy = net::system_proxy_resolver()});
  std::optional<net::HttpClient> client;
  if (shell_client) client = *shell_client;
  app.shell.set(std::make_shared<shell::Shell>(build.site_origin, build.version, std::move(client)));

  // 10-16. The secret store, the clients and the core.
  auto secrets = std::make_shared<store::KeychainStore>(build.app_id);
  auto lan = tarvel::make_lan_client(app.executor());
  if (!lan) return SetupError{"a client with no TLS configuration of its own cannot fail to build", true};
  auto cloud_http = cloud::new_client(app.executor());
  if (!cloud_http) return SetupError{"the default TLS configuration cannot fail to build", true};
  core::CoreConfig config;
  config.api_base = build.service_base;
  config.folders = *folders;
  config.secrets = secrets;
  config.cloud = std::make_shared<cloud::Cloud>(trim_trailing_slashes(build.service_base), *cloud_http, secrets);
  auto the_core = std::make_shared<core::Core>(std::move(config), *lan);

  // 17. The Host.
  auto host = std::make_shared<host::AppHost>(app);

  // 18-19. The agent, with this computer's name and the realtime and ask states.
  agent::AgentConfig agent_config;
  agent_config.app_version = build.version;
  agent_config.desktop_name = agent::desktop_name_from_system();
  agent_config.update_watch_path = folders->data / "update-watch.json";
  agent_config.core = the_core;
  agent_config.host = host;
  agent_config.realtime = std::make_shared<agent::RealtimeState>();
  agent_config.rings = std::make_shared<agent::RingsState>();
  agent_config.executor = app.executor();
  auto the_agent = agent::Agent::make(std::move(agent_config));

  // 20-21. Native; the agent's task, which runs until the process ends.
  auto native = std::make_shared<native::Native>();
  native->core = the_core;
  native->agent = the_agent;
  runtime::spawn(app.executor(), agent::run_agent(the_agent));

  // 22. Native, then Push.
  app.native.set(native);
  app.push.set(std::make_shared<push::Push>());

  // 23. The main window, on the built-in page.
  WebKitWebContext* context = shell::make_web_context(folders->data / "web", folders->cache / "web");
  shell::register_builtin_scheme(context, build.assets ? *build.assets : assets::table_default);
  auto menu = build_menu(app);
  auto window = std::make_unique<shell::MainWindow>(app, context, menu.bar, menu.accel);
  g_object_unref(context);  // the view holds it
  shell::install_hooks(app, *window);
  window->load(std::string(shell::builtin_index));
  // After the load has started the web view's processes: the icon theme's first lookup reads its index files,
  // which the web processes need not wait for. The window is not shown yet.
  set_window_icon(window->window());
  app.set_main_window(std::move(window));

  // 24. The notification-area icon, visible with the background setting.
  auto icon_folder = SingleInstance::default_folder(build.app_id) / "icons";
  auto tray = Tray::create(app, icon_folder);
  if (!tray) return SetupError{"the notification-area icon cannot be made"};
  tray->set_visible(background);
  app.set_tray(std::move(tray));

  // 25. The first link among the launch arguments.
  if (auto link = shell::first_link_argument(app.args)) shell::handle_link(app, *link);

  // 26. Shown unless started in the background with the setting on.
  bool background_flag = false;
  for (auto const& a : app.args) background_flag = background_flag || a == "--background";
  if (!background || !background_flag) app.main_window()->show_and_focus();

  // 27-28. Started; the first navigation.
  app.shell.get()->started.store(true);
  shell::navigate(app, shell::NavTarget::home);

  // 29. The self-update task, which runs until the process ends; none in a program a package manager updates.
  if (build.self_update) runtime::spawn(app.executor(), update::update_task(app));
  return {};
}

}  // namespace corvelle::lib
