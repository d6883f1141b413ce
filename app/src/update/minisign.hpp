#pragma once
// Reading minisign public keys and signatures, and checking a signature made with minisign's default,
// pre-hashed algorithm ("ED": Ed25519 over the BLAKE2b-512 hash of the file, plus a global signature over the
// signature and the trusted comment). The legacy algorithm ("Ed", the file signed as it is) is refused: a
// signature always covers the hash computed while the file was downloaded.
//
// Release signing:  minisign -S -s KEY -m FILE -t "version:X platform:KEY file:NAME"
// (KEY the manifest's platform key of the file, e.g. "linux-x86_64": a file signed for one machine is never
// installed on another).
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvelle::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::string algorithm;  // "ED" (pre-hashed) or "Ed" (legacy), as the signature line says
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

using Blake2b512 = std::array<std::uint8_t, 64>;

template <class T>
using Checked = boost::system::result<T, std::string>;  // the failure's text

// A public key given as the standard Base64 of a whole minisign public-key file (152 characters: an
// "untrusted comment:" line, then the key line), or as the key line alone: the Base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 key. Fails on anything else.
Checked<PublicKey> read_public_key(std::string_view base64_of_key_file);

// A signature given as the standard Base64 of a whole .minisig file: valid UTF-8 with exactly four lines
// ("untrusted comment: ...", the signature's Base64, "trusted comment: ...", the global signature's Base64),
// an optional final line break, and nothing after. The algorithm is read but not judged here.
Checked<Signature> read_signature(std::string_view base64_of_minisig);

// Checks, in this order: the algorithm is "ED"; the key id is the key's; the signature covers `hash` (the
// BLAKE2b-512 of the file); the global signature covers the signature followed by the trusted comment. Only
// after this may the trusted comment be believed.
Checked<void> verify(PublicKey const& key, Signature const& signature, Blake2b512 const& hash);

// Whether the trusted comment holds `word` as a whole word (words are separated by spaces and tabs).
bool comment_has_word(std::string_view trusted_comment, std::string_view word);
// The words "version:{version}" and "platform:{platform}".
bool comment_names_version(std::string_view trusted_comment, std::string_view version);
bool comment_names_platform(std::string_view trusted_comment, std::string_view platform);

// Standard Base64 (with padding, no white space) decoded; none when the text is not exactly that.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace corvelle::update
