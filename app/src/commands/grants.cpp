/*
 * Decides whether a command call from a page may go on. The command's grant says which kind of
 * page it needs, page_kind classifies the caller's address, and check_access compares the two,
 * giving either nothing or the refusal text.
 */
#include "commands/grants.hpp"

#include "commands/table.hpp"
#include "shell/url_checks.hpp"

namespace corvelle::commands {

std::optional<GrantContext> grant_of(std::string_view command) {
  for (auto const& c : command_table()) {
    // A table entry without the "fallback_" prefix is granted to the storefront, so a new
    // command's name decides its access.
    if (c.name == command) return c.name.starts_with("fallback_") ? GrantContext::local : GrantContext::remote;
  }
  return std::nullopt;
}

std::string access_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

PageKind page_kind(std::string_view page_url, std::string_view site_origin) {
  PageKind kind;
  kind.builtin = shell::is_builtin_page(page_url);
  kind.site = !kind.builtin && shell::same_site_origin(page_url, site_origin);
  return kind;
}

std::optional<std::string> check_access(std::string_view command, std::string_view window_label, PageKind page) {
  auto grant = grant_of(command);
  // An unknown command and a wrong window get the same refusal text.
  if (!grant || window_label != "main") return access_refusal(command);
  if (*grant == GrantContext::local) return page.builtin ? std::nullopt : std::optional(access_refusal(command));
  if (!page.site) return access_refusal(command);
  return std::nullopt;
}

std::optional<std::string> check_access(std::string_view command, std::string_view window_label,
                                        std::string_view page_url, std::string_view site_origin) {
  return check_access(command, window_label, page_kind(page_url, site_origin));
}

}  // namespace corvelle::commands
