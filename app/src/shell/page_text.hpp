#pragma once
// Small texts the window code shares: JSON string literals for scripts, version texts of the release record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::page {

// The text as one JSON string literal: '"' and '\' escaped, \b \t \n \f \r for those controls, \u00xx
// (lower-case hexadecimal) for the other controls below U+0020, everything else ("/" and non-ASCII included)
// as it stands.
std::string json_string(std::string_view text);

}  // namespace corvelle::page

namespace corvelle::release {

using Version = std::array<std::uint32_t, 3>;

// A version text: after trimming white space at both ends, exactly three "."-separated parts of 1 to 9 ASCII
// digits each (leading zeros allowed). Compare the arrays to compare versions.
std::optional<Version> parse_version(std::string_view text);

}  // namespace corvelle::release
