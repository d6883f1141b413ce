#pragma once
// Percent-encoding for URL paths and query values.
#include <string>
#include <string_view>

namespace corvelle::util {

// Every byte becomes "%" and two upper-case hexadecimal digits, except A-Z a-z 0-9 "-" "_" "~" and the ASCII
// characters in `also_keep`, which pass as they are. Callers differ on "." and ":" (what their peers accept),
// hence the parameter.
std::string percent_encode(std::string_view text, std::string_view also_keep);

}  // namespace corvelle::util
