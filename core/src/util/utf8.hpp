#pragma once
// UTF-8 decoding, repair, Unicode white space and upper case, shared by everything that reads text from peers or files.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvelle::util::utf8 {

// U+FFFD, written in place of bytes that are not UTF-8.
inline constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i] (with its code point in `cp`), or 0 when none starts there.
// Overlong forms, surrogates and values above U+10FFFF are not well-formed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp);

// Length of the maximal invalid subpart at s[i], where decode_at found no sequence: the longest start of a
// sequence that could still have become valid, or one byte.
std::size_t invalid_length(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);

// The text with every maximal invalid subpart replaced by one U+FFFD (as the Unicode standard recommends and
// browsers do).
std::string repair(std::string_view s);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t cp);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Without Unicode white space at either end; bytes that are not UTF-8 count as non-blank.
std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// The first `n` characters (code points); each byte that is not UTF-8 counts as one character.
std::string_view cut_chars(std::string_view s, std::size_t n);

// Full Unicode upper case (special casing included: "straße" gives "STRASSE", the ligature "ﬁ" gives "FI"), the
// same under every process locale (a Turkish locale does not turn "i" into "İ"). Bytes that are not UTF-8 are
// first replaced as repair() does.
std::string to_upper(std::string_view s);

// The text with its first character replaced by that character's full upper case (which may be longer, as
// "ß" giving "SS"); the rest stays as it is. A text that does not start with a UTF-8 character is unchanged.
std::string upper_first(std::string_view s);

}  // namespace corvelle::util::utf8
