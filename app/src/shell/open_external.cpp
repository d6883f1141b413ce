#include "shell/shell.hpp"

#include <boost/url/parse.hpp>

#include <gio/gio.h>

namespace corvelle::shell {

bool is_external_https(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || u->scheme() != "https" || !u->has_authority() || u->encoded_host().empty()) return false;
  return !u->has_userinfo();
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
  return opener ? opener(url) : open_with_system(url);
}

}  // namespace corvelle::shell
