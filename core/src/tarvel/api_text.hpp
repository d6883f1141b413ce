#pragma once
// Case folding for what Tarvels send (package names compare without case). The rest of the text handling is in
// util/utf8.hpp.
#include <string>
#include <string_view>

namespace corvelle::tarvel::text {

// Lower-cased by Unicode simple case mapping (ASCII when the system has no UTF-8 character tables).
std::string lower(std::string_view s);

}  // namespace corvelle::tarvel::text
