#include "commands/grants.hpp"

#include "commands/table.hpp"
#include "shell/url_checks.hpp"

namespace corvelle::commands {

std::optional<GrantContext> grant_of(std::string_view command) {
  for (auto const& c : command_table()) {
    if (c.name == command) return c.name.starts_with("fallback_") ? GrantContext::local : GrantContext::remote;
  }
  return std::nullopt;
}

bool is_builtin_origin(std::string_view url) { return shell::is_builtin_page(url); }

bool matches_site(std::string_view url, std::string_view site_origin) {
  return shell::same_site_origin(url, site_origin);
}

std::optional<std::string> check_access(std::string_view command, std::string_view window_label,
                                        std::string_view page_url, std::string_view site_origin) {
  auto refused = [&] { return "Command " + std::string(command) + " not allowed by ACL"; };
  auto grant = grant_of(command);
  if (!grant || window_label != "main") return refused();
  bool local = is_builtin_origin(page_url);
  if (*grant == GrantContext::local) return local ? std::nullopt : std::optional<std::string>(refused());
  if (local || !matches_site(page_url, site_origin)) return refused();
  return std::nullopt;
}

}  // namespace corvelle::commands
