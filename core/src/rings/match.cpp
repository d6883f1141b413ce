/*
 * Decides whether one log line is the line an ask waits for, by peeling the text from its end:
 * trailing white space, then the code, then the marker. Purpose, code and tag are checked first,
 * so text is only examined for an ask that can match.
 */
#include "rings/match.hpp"

#include "util/utf8.hpp"

namespace corvelle::rings {

namespace {

// The text without trailing Unicode white space; bytes that are not UTF-8 count as non-blank.
std::string_view trim_end(std::string_view s) {
  // Scans forward because UTF-8 is decoded from the front; `end` stays just past the last
  // non-blank character, so inner blanks survive and an all-blank text gives an empty view.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = util::utf8::decode_at(s, i, cp);
    if (n == 0) {
      n = util::utf8::invalid_length(s, i);
      end = i + n;
    } else if (!util::utf8::is_white_space(cp)) {
      end = i + n;
    }
    i += n;
  }
  return s.substr(0, end);
}

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string_view ask_marker(cloud::RingPurpose purpose) {
  switch (purpose) {
    case cloud::RingPurpose::update: return "[Corvelle] update-check ";
    case cloud::RingPurpose::feedback: return "[Corvelle] feedback-check ";
    case cloud::RingPurpose::other: return {};
  }
  return {};
}

bool is_ask_code(std::string_view code) {
  if (code.size() != 32) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool matches_ask_line(tarvel::LogLine const& line, std::string_view expected_tag, cloud::RingPurpose purpose,
                      std::string_view code) {
  std::string_view marker = ask_marker(purpose);
  // An empty marker would count as a suffix of any text, so a purpose without one is refused here.
  if (marker.empty() || !is_ask_code(code)) return false;
  if (!line.tag || *line.tag != expected_tag) return false;
  // A message that is present but empty still wins over the raw text.
  std::optional<std::string> const& source = line.message ? line.message : line.raw;
  if (!source) return false;
  std::string_view text = trim_end(*source);
  if (!ends_with(text, code)) return false;
  text.remove_suffix(code.size());
  if (!ends_with(text, marker)) return false;
  text.remove_suffix(marker.size());
  return text.empty() || ascii_blank(text.back());
}

}  // namespace corvelle::rings
