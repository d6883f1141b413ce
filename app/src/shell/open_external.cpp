#include "shell/shell.hpp"

#include "shell/url_policy.hpp"

#include <gio/gio.h>

namespace corvelle::shell {

bool is_external_https(std::string_view url) {
  auto u = url::parse(url);
  return u && is_external_https(*u);
}

bool open_with_system(std::string const& url) {
  GError* err = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
  if (err) g_error_free(err);
  return ok;
}

bool Shell::claim_open_slot(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> l(mutex);
  if (state.last_open_external) {
    auto last = *state.last_open_external;
    if (now < last || now - last < open_external_gap) return false;
  }
  state.last_open_external = now;
  return true;
}

bool Shell::open_external(std::string const& url) {
  if (!is_external_https(url)) return false;
  if (!claim_open_slot(clock())) return false;
  bool opened = opener ? opener(url) : open_with_system(url);
  // Handing a link over starts a program, which takes a while on a busy machine, and a second click meanwhile
  // waits behind it: the gap counts from the end of the handing over.
  auto done = clock();
  std::lock_guard<std::mutex> l(mutex);
  if (state.last_open_external && *state.last_open_external < done) state.last_open_external = done;
  return opened;
}

}  // namespace corvelle::shell
