#pragma once
// Reads a multipart/form-data body holding one file part as it streams in, keeping only what a test checks:
// the part's name, file name and type, and the file's length and SHA-256. The file itself is never held.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::kit {

struct UploadedFile {
  std::string field_name;
  std::string file_name;
  std::string content_type;
  std::uint64_t length = 0;
  std::string sha256;  // lower-case hexadecimal

  bool operator==(UploadedFile const&) const = default;
};

// The boundary parameter of a multipart Content-Type, if any.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartDigest {
 public:
  explicit MultipartDigest(std::string boundary);
  ~MultipartDigest();
  MultipartDigest(MultipartDigest const&) = delete;
  MultipartDigest& operator=(MultipartDigest const&) = delete;

  void feed(std::string_view piece);
  // The part, once the whole body was fed; none when it is not exactly one well-formed part.
  std::optional<UploadedFile> finish();

  // The same for a body held whole.
  static std::optional<UploadedFile> read(std::string_view content_type, std::string_view body);

 private:
  void take(std::string_view data);

  std::string boundary_;
  std::string head_;  // the part's header lines, until the empty line
  bool in_data_ = false;
  bool failed_ = false;
  std::string tail_;  // the last bytes, held back until they cannot be the closing delimiter
  UploadedFile file_;
  EVP_MD_CTX* md_;
};

// The SHA-256 of `size` bytes of kit::generated_bytes(), as lower-case hexadecimal.
std::string generated_sha256(std::uint64_t size);
// The SHA-256 of a text.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvelle::kit
