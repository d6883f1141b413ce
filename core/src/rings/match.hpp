#pragma once
// Whether a game's log line is the line an update or feedback ask waits for. Pure.
#include "cloud/records.hpp"
#include "tarvel/logs.hpp"

#include <string_view>

namespace corvelle::rings {

// "[Corvelle] update-check " or "[Corvelle] feedback-check "; empty for any other purpose.
std::string_view ask_marker(cloud::RingPurpose purpose);

// Exactly 32 characters, each "0" to "9" or "a" to "f".
bool is_ask_code(std::string_view code);

// The line's tag equals `expected_tag` byte for byte; its message (else its raw text), without trailing
// white space, ends with the purpose's marker followed by `code`; and the marker stands at the start or after
// an ASCII blank (space, tab, line feed, form feed, carriage return).
bool matches_ask_line(tarvel::LogLine const& line, std::string_view expected_tag, cloud::RingPurpose purpose,
                      std::string_view code);

}  // namespace corvelle::rings
