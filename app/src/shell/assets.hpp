#pragma once
// The built-in page's files as the scheme handler serves them.
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::shell {

struct BuiltinAsset {
  std::string content_type;  // with charset for text
  std::string body;
  std::string csp;           // the security policy sent with it
};

// The file at `path` ("/index.html", ...), or none.
std::optional<BuiltinAsset> find_builtin_asset(std::string_view path);

// The built-in pages' policy: nothing but their own files, no connections (script messages are the only way
// to the application).
inline constexpr std::string_view builtin_csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace corvelle::shell
