#pragma once
// Folders the application makes for its own files.
#include <filesystem>
#include <system_error>

namespace corvelle::util {

// Creates the folder and its missing parents, each folder made here owner-only (0700); folders already there
// stay as they are. The error when it fails (not_a_directory when something else is in the way), else none.
std::error_code make_private_folders(std::filesystem::path const& dir);

}  // namespace corvelle::util
