#include "kit/pusher_sign.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corvelle::kit {

std::string hmac_sha256_hex(std::string_view secret, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<unsigned char const*>(data.data()), data.size(), out, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

std::string pusher_signature(std::string_view key, std::string_view secret, std::string_view socket_id,
                             std::string_view channel) {
  std::string signed_text = std::string(socket_id) + ":" + std::string(channel);
  return std::string(key) + ":" + hmac_sha256_hex(secret, signed_text);
}

}  // namespace corvelle::kit
