#pragma once
// Pieces of the HTTP client shared by http.cpp (request preparation, no Asio) and http_io.cpp (the I/O).
#include "net/http.hpp"

#include <cstdio>
#include <memory>

namespace corvelle::net::detail {

// Where a request goes.
struct Target {
  bool tls = false;
  std::string host;         // without brackets for IPv6
  std::uint16_t port = 0;
  bool ip_literal = false;  // no SNI, and the certificate must name the address
  std::string path;         // origin-form request target: path and query
  std::string host_header;  // value of the Host field

  std::string pool_key() const;
};

Result<Target> parse_target(std::string_view url);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A request body ready to stream: bytes written before the file, the file, bytes written after it.
struct PreparedBody {
  std::string prefix;  // a string body, or the multipart part's head
  File file;
  std::uint64_t file_size = 0;
  std::string suffix;  // the multipart closing boundary
  std::string content_type;  // set for multipart bodies

  std::uint64_t content_length() const { return prefix.size() + file_size + suffix.size(); }
};

// Opens the body's file (blocking; run it on the blocking pool) and frames a multipart body.
Result<PreparedBody> prepare_body(const Request& request);

// The request line and header block, with Host, User-Agent and Content-Length filled in. Fails when a
// field name or value could break the framing (CR, LF, NUL, or a name that is not a token).
Result<std::string> request_head(const Request& request, const Target& target, const ClientOptions& options,
                                 const PreparedBody& body);

// An error cause as a lower-case phrase ("Connection refused" -> "connection refused").
std::string cause_text(std::string message);

}  // namespace corvelle::net::detail
