#pragma once
// The built-in page's scheme, corvelle-app://localhost: registered secure, CORS-enabled and local, so no remote
// page can frame it, fetch from it or navigate to it; a request that carries another Origin is refused.
#include "assets/provider.hpp"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvelle::shell {

struct SchemeResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first
};

// The response policy for one request: GET only, the Origin header absent or the built-in origin itself; the
// file by the asset table's serving rule (unknown paths get the page's document; 500 when even that cannot be
// decoded); every answer carries the built-in origin as Access-Control-Allow-Origin (never "*").
SchemeResponse respond_builtin(assets::Provider const& provider, std::string_view method, std::string_view host,
                               std::string_view path, std::optional<std::string_view> origin);

// Registers the scheme on the context, serving `table`. Call before the first view loads anything.
void register_builtin_scheme(WebKitWebContext* context, assets::Table const& table);
// The same with the table of the build's own site origin.
void register_builtin_scheme(WebKitWebContext* context);

}  // namespace corvelle::shell
