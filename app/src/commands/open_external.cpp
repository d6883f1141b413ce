/*
 * Opens links outside the app through the shell: cv_open_external takes an address from the page
 * and refuses unfit ones, while fallback_get_app opens the site's fixed "/get" page.
 */
#include "commands/args.hpp"
#include "handle/errors.hpp"
#include "commands/inline_commands.hpp"
#include "handle/app.hpp"
#include "shell/shell.hpp"
#include "shell/url_checks.hpp"

namespace corvelle::commands {

namespace {

struct OpenExternalArgs {
  std::string url;
  static constexpr auto json_spec() {
    return json::record<OpenExternalArgs>("OpenExternalArgs", json::required("url", &OpenExternalArgs::url));
  }
};

}  // namespace

Answer cv_open_external(lib::App& app, std::string const& args) {
  auto a = read_args<OpenExternalArgs>(args);
  if (!a) return a.error();
  auto const& url = a->url;
  if (url.size() < 8 || url.compare(0, 8, "https://") != 0 || !shell::is_external_https(url)) {
    return invalid_args("url must be an https URL");
  }
  auto* shell = app.shell.get();
  if (!shell || !shell->open_external(url)) {
    return command_error(core::codes::error, "That link could not be opened.");
  }
  return std::string("null");
}

Answer fallback_get_app(lib::App& app, std::string const&) {
  auto* shell = app.shell.get();
  // A missing shell or a failed open is answered as false, not as an error.
  bool opened = shell && shell->open_external(shell::site_url(app.build.site_origin, "/get"));
  return std::string(opened ? "true" : "false");
}

}  // namespace corvelle::commands
