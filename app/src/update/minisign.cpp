/*
 * Reads minisign public keys and signatures wrapped in Base64 and checks a signature against a
 * BLAKE2b-512 hash that the caller has already computed. The two readers check only shape and cut
 * the bytes into fixed fields; verify then decides whether key, file hash and trusted comment
 * belong together. The comment_names functions look for whole words in the trusted comment, and
 * their answer carries weight only once verify has succeeded, since until then that comment is
 * unproven text.
 */
#include "update/minisign.hpp"

#include "util/utf8.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace corvelle::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

void init_sodium() {
  // Idempotent and thread-safe; it only fails when no randomness source exists, which verifying never needs.
  if (sodium_init() < 0) return;
}

// The lines of a text file: split on "\n", one "\r" before it dropped, a final line break allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // but a second break at the end would add an empty line and so upset the callers' exact line
  // counts.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct Refusal {
  std::string text;
  // Lets one refuse() serve every result type here: the temporary turns into a failed Checked<T>
  // of whatever the function returns, and its text is moved out.
  template <class T>
  operator Checked<T>() && {
    return Checked<T>(boost::system::in_place_error, std::move(text));
  }
};
Refusal refuse(std::string text) { return Refusal{std::move(text)}; }

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  init_sodium();
  if (text.size() % 4 != 0) return std::nullopt;
  // Room for the longest result, three bytes for every four characters; padding makes it shorter.
  // "QUI=" reserves 3 bytes, decodes to the 2 bytes "AB", and the string is then cut to that
  // length.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // The decoder can stop early without an error, so anything left over is refused here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

Checked<PublicKey> read_public_key(std::string_view base64_of_key_file) {
  if (base64_of_key_file.empty()) return refuse("no updater key is configured");
  auto decoded = decode_base64(base64_of_key_file);
  if (!decoded) return refuse("the updater key is not Base64");
  std::optional<std::string> raw;
  // 42 bytes are a 2-byte algorithm, an 8-byte key id and the 32-byte Ed25519 key. Any other
  // length is taken as the two-line key file, whose second line must decode to the same layout.
  if (decoded->size() == 42) {
    raw = std::move(decoded);  // the key line alone
  } else {
    if (!util::utf8::is_valid(*decoded)) return refuse("the updater key is not text");
    auto lines = lines_of(*decoded);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
      return refuse("the updater key is not a minisign public key");
    }
    raw = decode_base64(lines[1]);
  }
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return refuse("the updater key is not an Ed25519 minisign public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Checked<Signature> read_signature(std::string_view base64_of_minisig) {
  auto file = decode_base64(base64_of_minisig);
  if (!file) return refuse("the signature is not Base64");
  if (!util::utf8::is_valid(*file)) return refuse("the signature is not text");
  auto lines = lines_of(*file);
  // Four lines in fixed order: untrusted comment, signature, trusted comment, global signature.
  // The untrusted comment is checked for its prefix and then dropped, as no signature covers it.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return refuse("the signature is not a minisign signature");
  }
  auto sig = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74. The algorithm is only stored
  // here; verify judges it.
  if (!sig || sig->size() != 74) return refuse("the signature line is malformed");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return refuse("the global signature is malformed");
  Signature out;
  out.algorithm = sig->substr(0, 2);
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Checked<void> verify(PublicKey const& key, Signature const& signature, Blake2b512 const& hash) {
  init_sodium();
  // "ED" marks a signature made over the BLAKE2b-512 hash of the file, which is what is checked
  // below. "Ed", which signs the file's own bytes, is refused, although the same two letters are
  // required in the public key.
  if (signature.algorithm != "ED") {
    return refuse("the signature's algorithm \"" + signature.algorithm + "\" is not accepted");
  }
  if (signature.key_id != key.key_id) return refuse("the file was signed with another key");
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return refuse("the signature does not match the file");
  }
  // The global signature covers the 64 signature bytes followed directly by the trusted comment
  // without its prefix or line break. This ties the comment to this one signature, so a comment
  // taken from another release fails.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return refuse("the trusted comment does not match its signature");
  }
  return {};
}

bool comment_names_version(std::string_view trusted_comment, std::string_view version) {
  return comment_has_word(trusted_comment, "version:" + std::string(version));
}

bool comment_names_platform(std::string_view trusted_comment, std::string_view platform) {
  return comment_has_word(trusted_comment, "platform:" + std::string(platform));
}

bool comment_has_word(std::string_view trusted_comment, std::string_view wanted) {
  if (wanted.empty()) return false;
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
    auto j = i;
    while (j < trusted_comment.size() && trusted_comment[j] != ' ' && trusted_comment[j] != '\t') ++j;
    // The whole word must match: "version:1.2.3" is not found in "version:1.2.30", which a plain
    // substring search would accept.
    if (j > i && trusted_comment.substr(i, j - i) == wanted) return true;
    i = j;
  }
  return false;
}

}  // namespace corvelle::update
