#include "net/system_proxy.hpp"

#include <gio/gio.h>

namespace corvelle::net {

ProxyResolver system_proxy_resolver() {
  return [](std::string const& url) -> std::optional<std::vector<std::string>> {
    GProxyResolver* resolver = g_proxy_resolver_get_default();  // not owned
    if (!resolver) return std::nullopt;
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (!proxies) {
      // Its message may quote the URL: it is not passed on.
      if (error) g_error_free(error);
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (gchar** p = proxies; *p; ++p) out.emplace_back(*p);
    g_strfreev(proxies);
    return out;
  };
}

}  // namespace corvelle::net
