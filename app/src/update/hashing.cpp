/*
 * Computes two digests over one stream of chunks, so the data need not be read twice or held in
 * memory. Construction starts both hashes, each update feeds the same bytes to both, and finish
 * closes them together, after which no more chunks may follow.
 */
#include "update/hashing.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <stdexcept>
#include <string>

namespace corvelle::update {

struct DualHasher::State {
  EVP_MD_CTX* sha = nullptr;
  crypto_generichash_state blake{};
};

DualHasher::DualHasher() : s_(std::make_unique<State>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  s_->sha = EVP_MD_CTX_new();
  if (!s_->sha || EVP_DigestInit_ex(s_->sha, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  // No key is passed, so this is plain BLAKE2b; the output length is fixed here and finish must
  // ask for the same one.
  crypto_generichash_init(&s_->blake, nullptr, 0, crypto_generichash_BYTES_MAX);
}

DualHasher::~DualHasher() { EVP_MD_CTX_free(s_->sha); }

void DualHasher::update(std::span<const char> bytes) {
  EVP_DigestUpdate(s_->sha, bytes.data(), bytes.size());
  crypto_generichash_update(&s_->blake, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Digests DualHasher::finish() {
  Digests d;
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->sha, d.sha256.data(), &len);
  crypto_generichash_final(&s_->blake, d.blake2b.data(), d.blake2b.size());
  return d;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High half first: 0xA7 gives "a" (10), then "7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace corvelle::update
