#pragma once
// The file an update is downloaded into, beside the installed executable (so the final rename stays on one
// file system), and the install that puts it in place while keeping the replaced program as
// "{executable}.previous", which a relaunch that cannot start the new one puts back. Every function here
// blocks: call it on the blocking pool. Failures carry the errno for the reason mapping.
#include "update/failure.hpp"

#include <boost/system/result.hpp>

#include <filesystem>
#include <span>
#include <string>

namespace corvelle::update {

template <class T>
using Staged = boost::system::result<T, UpdateError>;

struct StagingFile {
  std::filesystem::path path;
  int fd = -1;
};

// The name prefix of staged files of `installed`: ".{file name}.update-".
std::string staging_prefix(std::filesystem::path const& installed);

// "{installed}.previous": the program an install replaced, in the same folder.
std::filesystem::path previous_path(std::filesystem::path const& installed);

// Whether this user may create and rename files in the folder of `installed` (the check the kernel makes with
// the process's effective ids). Fails with the errno that says why not: EACCES or EPERM (permission), EROFS.
Staged<void> check_folder_writable(std::filesystem::path const& installed);

// Removes leftover staged files of `installed` (an earlier run that ended mid-download), then creates a new one
// in the same folder with O_CREAT|O_EXCL|O_CLOEXEC, mode 0600, under a random name with the staging prefix.
Staged<StagingFile> create_staging(std::filesystem::path const& installed);

// Writes every byte, retrying short writes and EINTR.
Staged<void> write_all(StagingFile const& file, std::span<const char> bytes);

// fsync, fchmod 0755, close: the staged file is complete and can be run (a file still open for writing
// cannot). On failure the staged file is removed.
Staged<void> seal_staged(StagingFile& file);

// Copies `installed` to "{installed}.previous" (mode 0755, through a staged copy renamed in place, so there is
// one whole copy at any time), then renames the sealed staged file over `installed` and fsyncs the folder. On
// failure the staged file is removed; `installed` is replaced only by the last step.
Staged<void> install_staged(StagingFile& file, std::filesystem::path const& installed);

// Closes and removes the staged file; never fails.
void discard(StagingFile& file);

}  // namespace corvelle::update
