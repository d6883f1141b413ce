#pragma once
// Why an update could not be installed: the failure the updater reports with its text, and the reason class
// the page, the log and the desktop registration see.
#include <string>
#include <string_view>

namespace corvelle::update {

// In this order; written in JSON and in the log as their names.
enum class FailureReason { read_only, permission, download, signature, other };

std::string_view reason_text(FailureReason reason);

struct UpdateError {
  enum class Kind {
    download,   // transport failure, a reply outside 200-299 (a redirect included), a body over its limit
    signature,  // SHA-256 mismatch, malformed signature data, another key or algorithm, a signature that fails
    version,    // the signed trusted comment names another version than the manifest
    io,         // a file operation failed; `error_number` holds its errno
    other,
  };
  Kind kind = Kind::other;
  int error_number = 0;
  std::string text;  // for the log; never holds a secret

  static UpdateError io(int error_number, std::string what);
};

// download → download; signature → signature; io: EACCES or EPERM → permission (tested first), EROFS (30) or
// EXDEV → read_only, anything else → other; version and other → other.
FailureReason reason_of(UpdateError const& error);

}  // namespace corvelle::update
