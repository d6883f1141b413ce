#pragma once
// Percent-encoding for URL paths and query values, and its reverse.
#include <string>
#include <string_view>

namespace corvelle::util {

// Every byte becomes "%" and two upper-case hexadecimal digits, except A-Z a-z 0-9 "-" "_" "~" and the ASCII
// characters in `also_keep`, which pass as they are. Callers differ on "." and ":" (what their peers accept),
// hence the parameter.
std::string percent_encode(std::string_view text, std::string_view also_keep);

// Every "%" followed by two hexadecimal digits (either case) becomes that byte; everything else, a "%" without
// two digits after it included, stays as it is. The result may be any bytes (not necessarily UTF-8).
std::string percent_decode(std::string_view text);

}  // namespace corvelle::util
