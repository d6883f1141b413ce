#pragma once
// The built-in page's security policy. Its script-src gets the asset table's script hashes on HTML documents.
#include <string_view>

namespace corvelle::shell {

// The built-in pages' policy: nothing but their own files, no connections (script messages are the only way
// to the application).
inline constexpr std::string_view builtin_csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace corvelle::shell
