/*
 * Sorts the failures of an update into the few reasons that are shown and logged. A failed file
 * operation keeps its errno in the error, and reason_of later reads that number, not the text, to
 * pick the class.
 */
#include "update/failure.hpp"

#include <cerrno>
#include <cstring>

namespace corvelle::update {

std::string_view reason_text(FailureReason reason) {
  switch (reason) {
    case FailureReason::read_only: return "read_only";
    case FailureReason::permission: return "permission";
    case FailureReason::download: return "download";
    case FailureReason::signature: return "signature";
    case FailureReason::other: break;
  }
  // Also reached by a value outside the enumerators, so the caller always gets a word.
  return "other";
}

UpdateError UpdateError::io(int error_number, std::string what) {
  std::string text = std::move(what);
  text += ": ";
  text += std::strerror(error_number);
  return UpdateError{Kind::io, error_number, std::move(text)};
}

FailureReason reason_of(UpdateError const& error) {
  switch (error.kind) {
    case UpdateError::Kind::download: return FailureReason::download;
    case UpdateError::Kind::signature: return FailureReason::signature;
    case UpdateError::Kind::io:
      // For example, EACCES gives permission, while a full disk (ENOSPC) matches neither test and
      // ends as other.
      if (error.error_number == EACCES || error.error_number == EPERM) return FailureReason::permission;
      if (error.error_number == EROFS || error.error_number == EXDEV) return FailureReason::read_only;
      return FailureReason::other;
    case UpdateError::Kind::version:
    case UpdateError::Kind::other: break;
  }
  return FailureReason::other;
}

}  // namespace corvelle::update
