/*
 * Lower-cases text one decoded code point at a time, using a character locale that is made on
 * first use and shared by every later call.
 */
#include "tarvel/api_text.hpp"

#include "util/utf8.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace corvelle::tarvel::text {

namespace {

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = util::utf8::decode_at(s, i, cp);
    if (n == 0) {
      // A byte that does not decode is copied unchanged and the scan moves on by one, so the loop
      // still advances.
      out += s[i];
      ++i;
      continue;
    }
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    util::utf8::append(out, cp);
    i += n;
  }
  return out;
}

}  // namespace corvelle::tarvel::text
