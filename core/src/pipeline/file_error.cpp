/*
 * Turns system error numbers into short fixed phrases through one switch; the error_code overload
 * first makes sure that its number really is an errno.
 */
#include "pipeline/file_error.hpp"

#include <cerrno>

namespace corvelle::pipeline {

std::string error_kind_text(int e) {
  switch (e) {
    case ENOENT: return "entity not found";
    // Cases that share a return share a text, so EACCES and EPERM cannot be told apart by the
    // result.
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case ENOSPC:
    case EDQUOT: return "no storage space";
    case EFBIG: return "file too large";
    case EROFS: return "read-only filesystem";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ENOTEMPTY: return "directory not empty";
    case EBUSY: return "resource busy";
    case EXDEV: return "cross-device link";
    case ENAMETOOLONG: return "invalid filename";
    case EINVAL: return "invalid input parameter";
    case EINTR: return "operation interrupted";
    case ENOMEM: return "out of memory";
    case EMFILE:
    case ENFILE: return "too many open files";
    case ELOOP: return "filesystem loop or indirection limit";
    case EIO: return "input/output error";
    case ETXTBSY: return "executable file busy";
    case ESTALE: return "stale network file handle";
    default: return "other error";
  }
}

std::string error_kind_text(std::error_code const& ec) {
  // A number has the switch's meaning only in these two categories. A 2 from another library's
  // category is not ENOENT, so it gives "other error" instead of "entity not found".
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return error_kind_text(ec.value());
  return "other error";
}

}  // namespace corvelle::pipeline
