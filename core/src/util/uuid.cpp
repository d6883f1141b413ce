/*
 * Draws sixteen random bytes, stamps the version and variant bits over them and renders them as
 * hexadecimal text.
 */
#include "util/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace corvelle::util {

Uuid uuid_v4() {
  Uuid u{};
  if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1)
    throw std::runtime_error("the random generator failed");
  // Only the high four bits are replaced: 0xAB becomes 0x4B.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);  // version 4
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

std::string uuid_simple(Uuid const& u) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (auto b : u) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0x0f]);
  }
  return s;
}

std::string uuid_hyphenated(Uuid const& u) {
  std::string simple = uuid_simple(u);
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
  return simple.substr(0, 8) + '-' + simple.substr(8, 4) + '-' + simple.substr(12, 4) + '-' +
         simple.substr(16, 4) + '-' + simple.substr(20);
}

}  // namespace corvelle::util
