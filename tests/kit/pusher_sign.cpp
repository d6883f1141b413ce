/*
 * Turns OpenSSL's raw digests into the lower-case hex text the kit signs with, and joins a key and
 * an HMAC into a channel signature.
 */
#include "kit/pusher_sign.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corvelle::kit {

namespace {

std::string lower_hex(unsigned char const* bytes, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    // The high four bits go first, so byte 0x0a becomes "0a" and the text has 2 * n characters.
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view secret, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<unsigned char const*>(data.data()), data.size(), out, &len);
  return lower_hex(out, len);
}

std::string md5_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return lower_hex(out, len);
}

std::string pusher_signature(std::string_view key, std::string_view secret, std::string_view socket_id,
                             std::string_view channel) {
  // Socket id "1.2" and channel "private-a" give the text "1.2:private-a"; the key stays outside
  // it, as a plain prefix.
  std::string signed_text = std::string(socket_id) + ":" + std::string(channel);
  return std::string(key) + ":" + hmac_sha256_hex(secret, signed_text);
}

}  // namespace corvelle::kit
