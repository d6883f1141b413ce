#pragma once
// The desktop's proxy rule, the one the web view follows: GIO's default proxy resolver, which reads the
// desktop's proxy settings (GNOME's org.gnome.system.proxy under GNOME) or else the http_proxy, https_proxy
// and no_proxy environment (through libproxy), and may run a PAC script. Every outside connection asks it
// afresh; the Tarvel client never does.
#include "net/proxy.hpp"

namespace corvelle::net {

// A resolver that asks g_proxy_resolver_lookup. Blocking; thread-safe.
ProxyResolver system_proxy_resolver();

}  // namespace corvelle::net
