#pragma once
// Which page may call which command, compiled in: the 24 cv_* commands from pages of the storefront's origin
// (https, exactly the site's host, its port), the three fallback_* commands from the built-in page; only in
// the window "main". Nothing else is granted to any page.
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::commands {

enum class GrantContext { local, remote };

// The grant of a command name; none for a name that no permission lists.
std::optional<GrantContext> grant_of(std::string_view command);

// "Command {name} not allowed by ACL": what the page's promise rejects with when a call is refused.
std::string access_refusal(std::string_view command);

// None when the call may go on; else the refusal text. The storefront's pages are those of "{site}/*": scheme
// https, exactly the site's host and port (443 written or not), no user name or password, any path; the
// built-in page is the one of corvelle-app://localhost.
std::optional<std::string> check_access(std::string_view command, std::string_view window_label,
                                        std::string_view page_url, std::string_view site_origin);

// The same check with what it needs of the page's address found once (for a caller that keeps it per address).
struct PageKind {
  bool builtin = false;  // the built-in page
  bool site = false;     // a page of the storefront's origin
};
PageKind page_kind(std::string_view page_url, std::string_view site_origin);
std::optional<std::string> check_access(std::string_view command, std::string_view window_label, PageKind page);

}  // namespace corvelle::commands
