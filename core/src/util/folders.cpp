/*
 * Makes a folder path from the top down, recursing until it meets a parent that exists.
 */
#include "util/folders.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace corvelle::util {

std::error_code make_private_folders(std::filesystem::path const& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return std::error_code(errno, std::generic_category());
  // A root is its own parent, which ends the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto ec = make_private_folders(dir.parent_path())) return ec;
  }
  // EEXIST is accepted because another process may create the folder after the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace corvelle::util
