// The message rules of a log line, apart from the file: no clock, no I/O, so they can be fuzzed alone.
#include "log/log.hpp"
#include "log/redact.hpp"
#include "util/utf8.hpp"

namespace corvelle::log {

namespace {
bool is_flattened(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
}  // namespace

bool exceeds_chars(std::string_view text, std::size_t count) {
  return util::utf8::cut_chars(text, count).size() < text.size();
}

std::string process_message(std::string_view message) {
  std::string text = redact(util::utf8::repair(message));
  std::string flat;
  flat.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = util::utf8::decode_at(text, i, cp);
    if (n == 0) n = 1, cp = 0xFFFD;  // cannot happen after repair; keep the byte count sane anyway
    if (is_flattened(cp)) flat.push_back(' ');
    else flat.append(text, i, n);
    i += n;
  }
  std::string_view trimmed = util::utf8::trim(flat);
  std::string_view kept = util::utf8::cut_chars(trimmed, max_chars);
  if (kept.size() == trimmed.size()) return std::string(trimmed);
  std::size_t cut = 0;
  for (std::size_t i = kept.size(); i < trimmed.size();) {
    char32_t cp = 0;
    std::size_t n = util::utf8::decode_at(trimmed, i, cp);
    i += n == 0 ? 1 : n;
    ++cut;
  }
  std::string out(kept);
  out += "\xE2\x80\xA6(+";
  out += std::to_string(cut);
  out += " more)";
  return out;
}

}  // namespace corvelle::log
