#pragma once
// Text helpers for what Tarvels send: UTF-8 with replacement, Unicode white space, cuts by characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvelle::tarvel::text {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes);
// Trims Unicode white space at both ends (the text is UTF-8; stray bytes count as non-blank).
std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }
// The first `n` characters (code points) of UTF-8 text.
std::string_view cut_chars(std::string_view s, std::size_t n);
// Lower-cased by Unicode simple case mapping (ASCII when the system has no UTF-8 character tables).
std::string lower(std::string_view s);

}  // namespace corvelle::tarvel::text
