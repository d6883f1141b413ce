#pragma once
// The shell's managed state: the site, the shell's HTTP client, navigation counters, pending links and the
// guard that keeps the application from opening external pages in a burst.
#include "net/http.hpp"
#include "shell/current_page.hpp"
#include "shell/fallback.hpp"
#include "url/url.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::lib {
class App;
}

namespace corvelle::shell {

inline constexpr std::chrono::milliseconds open_external_gap{400};

struct ShellState {
  std::vector<std::string> pending_links;
  std::optional<std::string> pending_path;
  std::optional<std::chrono::steady_clock::time_point> last_open_external;
  bool too_old = false;
  FallbackStatus fallback = FallbackStatus::starting;  // what the built-in page shows
};

// The site origin as a parsed URL.
inline url::Url parse_site(std::string const& site) {
  auto u = url::parse(site);
  return u ? *u : *url::parse("https://site.invalid");
}

struct Shell {
  Shell(std::string site_origin, std::string app_version, std::optional<net::HttpClient> http)
      : site(std::move(site_origin)),
        origin(parse_site(site)),
        version(std::move(app_version)),
        client(std::move(http)) {}

  const std::string site;
  // The site origin, parsed: every URL check compares with it. (Setup refuses a site that is not a URL; should
  // one get here, a reserved name that matches no page stands in.)
  const url::Url origin;
  const std::string version;
  const std::optional<net::HttpClient> client;  // release and site checks

  std::mutex mutex;  // guards `state`
  ShellState state;

  std::atomic<std::uint64_t> nav_requested{0}, nav_reached{0}, nav_in_flight{0};
  std::atomic<bool> question_open{false}, started{false};

  // The main window's page as its hooks last saw it; any thread.
  CurrentPage page;

  // The current status with this program's version and the site's host.
  FallbackState fallback_state();

  // The monotonic clock; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // Hands an https URL to the system's default handler; tests may replace it.
  std::function<bool(std::string const&)> opener;

  // Opens an external https page (scheme https, a host, no user name or password) with the system's default
  // handler, at most once per 400 ms. False when the URL is refused, when it comes within 400 ms of the end of
  // the last accepted open (or before it), or when the system refused it. Any thread.
  bool open_external(std::string const& url);

  // The rate rule alone: takes the open slot at `now` when 400 ms or more passed since the last accepted open.
  bool claim_open_slot(std::chrono::steady_clock::time_point now);
};

// Whether the URL may be opened outside the window: https, a host, no user name, no password.
bool is_external_https(std::string_view url);

// Hands the URL to the desktop's default handler (GIO). False when it refused.
bool open_with_system(std::string const& url);

}  // namespace corvelle::shell
