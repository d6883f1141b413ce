/*
 * Decodes, repairs, trims, cuts and upper-cases UTF-8 text, keeping no state between calls. The
 * scanning functions step through a text with decode_at, whose 0 means that no well-formed
 * sequence starts there; repair then skips invalid_length bytes, while trim and cut_chars skip
 * one. Only well-formed text goes to libunistring, so to_upper repairs its input first when
 * needed.
 */
#include "util/utf8.hpp"

#include <unicase.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace corvelle::util::utf8 {

// The caller must pass i below s.size(), as the first byte is read unchecked; cp is left untouched
// when the result is 0.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t v;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Indexed by sequence length, the smallest code point that needs that many bytes: C0 80 decodes
  // to 0, below 0x80, so this overlong form is refused.
  static constexpr char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < min_for[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

// Also needs i below s.size(). E2 82 41 gives 2, since 82 may follow E2 but 41 cannot continue it;
// E0 80 gives 1, since E0 needs a second byte of at least A0.
std::size_t invalid_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else return 1;
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
  }
  return k;
}

bool is_valid(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_at(s, i, cp);
    if (n == 0) {
      out += replacement;
      i += invalid_length(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The caller must pass a valid code point, as nothing is checked here: a surrogate comes out as
// three bytes that decode_at refuses.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  char32_t cp;
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_at(s, i, cp);
    // decode_at does not set cp on failure, so a non-blank value is put there; a white space left
    // from the previous step would otherwise get the bad byte trimmed.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (!is_white_space(cp)) {
      if (first == s.size()) first = i;
      last = i + n;
    }
    i += n;
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

std::string_view cut_chars(std::string_view s, std::size_t n) {
  char32_t cp;
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    std::size_t len = decode_at(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

namespace {

// libunistring's full case mapping with no language, so no tailoring and no locale: the input is valid UTF-8.
std::string upper_valid(std::string_view s) {
  if (s.empty()) return {};
  std::size_t len = 0;
  // Given a null buffer, the library allocates the result, which is therefore copied and then
  // freed here.
  auto* out = u8_toupper(reinterpret_cast<std::uint8_t const*>(s.data()), s.size(), nullptr, nullptr, nullptr, &len);
  if (!out) throw std::bad_alloc();  // the only failure left for valid input
  std::string r(reinterpret_cast<char const*>(out), len);
  std::free(out);
  return r;
}

}  // namespace

std::string to_upper(std::string_view s) {
  if (is_valid(s)) return upper_valid(s);
  return upper_valid(repair(s));
}

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  char32_t cp = 0;
  std::size_t n = decode_at(s, 0, cp);
  // Unlike to_upper, this repairs nothing: a bad first byte returns the text unchanged.
  if (n == 0) return std::string(s);
  std::string out = upper_valid(s.substr(0, n));
  out.append(s.substr(n));
  return out;
}

}  // namespace corvelle::util::utf8
