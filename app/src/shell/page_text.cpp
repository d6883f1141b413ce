/*
 * Quotes text as a JSON string and reads three-part version numbers, which navigation uses to
 * build page scripts and to compare releases.
 */
#include "shell/page_text.hpp"

#include "json/writer.hpp"
#include "util/utf8.hpp"

namespace corvelle::page {

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  json::append_quoted(out, text);
  return out;
}

}  // namespace corvelle::page

namespace corvelle::release {

std::optional<Version> parse_version(std::string_view text) {
  std::string_view t = util::utf8::trim(text);
  Version v{};
  std::size_t part = 0;
  std::size_t i = 0;
  for (;;) {
    if (part == 3) return std::nullopt;
    std::size_t j = i;
    std::uint32_t n = 0;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') {
      n = n * 10 + static_cast<std::uint32_t>(t[j] - '0');
      ++j;
      // Nine digits, at most 999999999, fit in 32 bits; a tenth is refused.
      if (j - i > 9) return std::nullopt;
    }
    if (j == i) return std::nullopt;
    v[part++] = n;
    if (j == t.size()) break;
    if (t[j] != '.') return std::nullopt;
    i = j + 1;
  }
  if (part != 3) return std::nullopt;
  return v;
}

}  // namespace corvelle::release
