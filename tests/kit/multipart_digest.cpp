/*
 * Hashes the file inside a multipart body piece by piece, wherever the pieces are cut. feed()
 * first gathers the part's header in head_, then moves file bytes through tail_, which holds back
 * enough to contain the closing delimiter. finish() checks that delimiter, hashes what precedes it
 * and ends the object's use. A malformed header sets failed_, after which further input is
 * ignored. The free functions hash data that needs no parsing.
 */
#include "kit/multipart_digest.hpp"

#include "kit/http_server.hpp"

#include <algorithm>
#include <cctype>

namespace corvelle::kit {

namespace {

// Finalises the context, so nothing may be added to it afterwards. A byte 0xAF is written as "af",
// high half first.
std::string hex_digest(EVP_MD_CTX* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  static char const hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower() is undefined for negative values other than EOF, hence the unsigned cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The quoted value of `name=` in a header line.
std::optional<std::string> param(std::string_view line, std::string_view name) {
  std::string key = std::string(name) + "=\"";
  std::size_t at = 0;
  for (;;) {
    at = line.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    // "name=" must not be the end of "filename=".
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';') break;
    at += key.size();
  }
  auto start = at + key.size();
  auto end = line.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(start, end - start));
}

}  // namespace

// The media type is compared without regard to case, but the boundary keeps its case because
// feed() and finish() match it byte for byte.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
  if (lower(content_type).rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  auto value = content_type.substr(at + 9);
  value = value.substr(0, value.find(';'));
  // For "abc" in quotes the second quote is at 4, so 3 characters are taken from position 1.
  if (!value.empty() && value.front() == '"') value = value.substr(1, value.find('"', 1) - 1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

MultipartDigest::MultipartDigest(std::string boundary) : boundary_(std::move(boundary)), md_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
}

MultipartDigest::~MultipartDigest() { EVP_MD_CTX_free(md_); }

// File bytes go through here alone, which keeps the length and the hash in step.
void MultipartDigest::take(std::string_view data) {
  EVP_DigestUpdate(md_, data.data(), data.size());
  file_.length += data.size();
}

void MultipartDigest::feed(std::string_view piece) {
  if (failed_) return;
  if (!in_data_) {
    head_.append(piece);
    // The whole of head_ is searched each time, so an empty line split between two pieces is still
    // found.
    auto end = head_.find("\r\n\r\n");
    if (end == std::string::npos) {
      // More than 64 KiB without an empty line fails, which bounds the memory used.
      if (head_.size() > (64u << 10)) failed_ = true;
      return;
    }
    std::string opening = "--" + boundary_ + "\r\n";
    // The body must begin with the delimiter itself; text before the first part is refused.
    if (head_.rfind(opening, 0) != 0) {
      failed_ = true;
      return;
    }
    // These views point into head_, so the values are copied into file_ before head_ is cleared.
    std::string_view lines(head_.data() + opening.size(), end - opening.size());
    while (!lines.empty()) {
      auto eol = lines.find("\r\n");
      auto line = lines.substr(0, eol);
      lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto name = lower(line.substr(0, colon));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-disposition") {
        // A missing parameter is recorded as an empty string and does not fail the part.
        file_.field_name = param(value, "name").value_or("");
        file_.file_name = param(value, "filename").value_or("");
      } else if (name == "content-type") {
        file_.content_type = std::string(value);
      }
    }
    in_data_ = true;
    // Whatever follows the empty line in this piece is already file data.
    std::string rest = head_.substr(end + 4);
    head_.clear();
    piece = {};
    tail_ = std::move(rest);
  } else {
    tail_.append(piece);
  }
  // Keep back as much as the closing delimiter with its line break could take.
  const std::size_t hold = boundary_.size() + 8;
  // With boundary "b" the closing delimiter and its line break take 9 bytes, so from a 20-byte
  // tail 11 are hashed and 9 kept.
  if (tail_.size() > hold) {
    take(std::string_view(tail_).substr(0, tail_.size() - hold));
    tail_.erase(0, tail_.size() - hold);
  }
}

std::optional<UploadedFile> MultipartDigest::finish() {
  if (failed_ || !in_data_) return std::nullopt;
  const std::string closing = "\r\n--" + boundary_ + "--";
  std::string_view t(tail_);
  // The line break after the closing delimiter is optional.
  if (t.ends_with("\r\n")) t.remove_suffix(2);
  if (!t.ends_with(closing)) return std::nullopt;
  take(t.substr(0, t.size() - closing.size()));
  // The context is finalised below, so later calls to feed() or finish() must stop at this flag.
  failed_ = true;  // finished once
  file_.sha256 = hex_digest(md_);
  return file_;
}

std::optional<UploadedFile> MultipartDigest::read(std::string_view content_type, std::string_view body) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) return std::nullopt;
  MultipartDigest d(*boundary);
  d.feed(body);
  return d.finish();
}

// Hashes the same first 1 MiB again and again, which relies on generated_bytes() repeating at that
// distance. A size of 2.5 MiB takes two full blocks and one half.
std::string generated_sha256(std::uint64_t size) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  const std::string block = generated_bytes(0, 1u << 20);
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    EVP_DigestUpdate(md, block.data(), n);
    done += n;
  }
  auto out = hex_digest(md);
  EVP_MD_CTX_free(md);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, bytes.data(), bytes.size());
  auto out = hex_digest(md);
  EVP_MD_CTX_free(md);
  return out;
}

}  // namespace corvelle::kit
