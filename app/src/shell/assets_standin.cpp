// Until the built-in page's files are embedded, the built-in origin serves one empty page.
#include "shell/assets.hpp"

namespace corvelle::shell {

std::optional<BuiltinAsset> find_builtin_asset(std::string_view path) {
  if (path != "/index.html" && path != "/") return std::nullopt;
  return BuiltinAsset{"text/html; charset=utf-8",
                      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Corvelle</title></head><body></body></html>",
                      std::string(builtin_csp)};
}

}  // namespace corvelle::shell
