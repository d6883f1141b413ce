#pragma once
// Real minisign key pairs and signatures, made at test time by the `minisign` tool (no key material in the
// repository). A key pair lives in a temporary folder removed with the object.
//
//   kit::MinisignKey key;
//   std::string sig = key.sign(file, "version:0.1.32 platform:linux-x86_64 file:corvelle");  // .minisig text
//   settings.public_key = key.public_key_base64();
#include <filesystem>
#include <string>
#include <string_view>

namespace corvelle::kit {

class MinisignKey {
 public:
  MinisignKey();  // runs minisign -G -W; throws when the tool fails
  // An existing key pair (secret key without password); its files are left where they are.
  MinisignKey(std::filesystem::path public_key, std::filesystem::path secret_key);
  ~MinisignKey();
  MinisignKey(MinisignKey const&) = delete;
  MinisignKey& operator=(MinisignKey const&) = delete;

  // The public-key file's text, and its standard Base64 (the form of the build setting).
  std::string public_key_file() const;
  std::string public_key_base64() const;

  // Signs `file` with `minisign -S` and the trusted comment; `legacy` adds -l. Gives the .minisig text.
  std::string sign(std::filesystem::path const& file, std::string_view trusted_comment, bool legacy = false) const;

  // Runs `minisign -V` on the file and its signature text; true when it verifies.
  bool tool_verifies(std::filesystem::path const& file, std::string const& minisig) const;

  // A folder of the key's own for scratch files.
  std::filesystem::path const& folder() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path public_;
  std::filesystem::path secret_;
};

// Standard Base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

// A shell word quoted with single quotes.
std::string shell_quote(std::string_view s);

}  // namespace corvelle::kit
