/*
 * Carries an update from an empty file beside the program to the program's own name. The order is
 * create_staging, write_all until the bytes are in, seal_staged, then install_staged, which copies
 * the current program aside before renaming the new one over it. A StagingFile passes through
 * these steps and owns an open descriptor and a name on disk; each is emptied once given up, so
 * discard can run at any point. seal_staged and install_staged discard it themselves on failure,
 * while write_all leaves that to the caller.
 */
#include "update/staging.hpp"

#include "update/hashing.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace corvelle::update {
namespace {

std::string random_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // O_EXCL still keeps two runs apart; the pid and clock only make a clash unlikely.
    auto v = static_cast<unsigned long long>(::getpid()) ^ static_cast<unsigned long long>(::time(nullptr));
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  return to_hex(bytes);
}

// A bare name such as "app" has an empty parent, which system calls do not accept as a folder, so
// it becomes ".".
std::filesystem::path folder_of(std::filesystem::path const& installed) {
  auto folder = installed.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::string staging_prefix(std::filesystem::path const& installed) {
  return "." + installed.filename().string() + ".update-";
}

std::filesystem::path previous_path(std::filesystem::path const& installed) {
  auto p = installed;
  // Appending extends the name itself, so /opt/app becomes /opt/app.previous, where the / operator
  // would add a path component.
  p += ".previous";
  return p;
}

Staged<void> check_folder_writable(std::filesystem::path const& installed) {
  if (::faccessat(AT_FDCWD, folder_of(installed).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return UpdateError::io(errno, "the program's folder is not writable");
  }
  return {};
}

Staged<StagingFile> create_staging(std::filesystem::path const& installed) {
  auto folder = folder_of(installed);
  auto prefix = staging_prefix(installed);
  std::error_code ec;
  // The prefix also matches copies that keep_previous left behind. A file still being written for
  // the same program would go too, so two runs must not overlap. Errors in the scan or a removal
  // are passed over; the open below reports a folder that cannot be used.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto path = folder / (prefix + random_suffix());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return StagingFile{path, fd};
    // Only a name clash is worth another random name; other errors go straight to the caller.
    if (errno != EEXIST) return UpdateError::io(errno, "the update could not be saved beside the program");
  }
  return UpdateError::io(EEXIST, "the update could not be saved beside the program");
}

Staged<void> write_all(StagingFile const& file, std::span<const char> bytes) {
  while (!bytes.empty()) {
    auto n = ::write(file.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return UpdateError::io(errno, "the update could not be written");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void discard(StagingFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (!file.path.empty()) ::unlink(file.path.c_str());
  file.path.clear();
}

Staged<void> seal_staged(StagingFile& file) {
  auto fail = [&](const char* what) {
    // errno is read before discard, whose close and unlink may overwrite it.
    auto error = UpdateError::io(errno, what);
    discard(file);
    return error;
  };
  if (::fsync(file.fd) != 0) return fail("the update could not be saved");
  if (::fchmod(file.fd, 0755) != 0) return fail("the update could not be made runnable");
  // The descriptor is given up before close, so that after a failing close discard does not close
  // the same number again, which another thread may hold by then.
  int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return fail("the update could not be saved");
  return {};
}

namespace {

// Copies every byte of `from` to `to` (both open), in the kernel where it can.
bool copy_bytes(int from, int to) {
  for (;;) {
    // Null offsets make the kernel use and advance both files' own positions, which lets the
    // buffer loop below continue without repeating or losing bytes.
    auto n = ::copy_file_range(from, nullptr, to, nullptr, 1u << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;  // no kernel copy between these files: copy through a buffer from where it stopped
  }
  char buf[64 * 1024];
  for (;;) {
    auto n = ::read(from, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      auto w = ::write(to, buf + at, static_cast<std::size_t>(n - at));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      at += w;
    }
  }
}

// "{installed}.previous" made afresh from `installed`: a copy under a staged name, then renamed in place.
Staged<void> keep_previous(std::filesystem::path const& installed) {
  int from = ::open(installed.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return UpdateError::io(errno, "the running program could not be kept");
  StagingFile copy;
  for (int attempt = 0; attempt < 8 && copy.fd < 0; ++attempt) {
    copy.path = folder_of(installed) / (staging_prefix(installed) + "previous-" + random_suffix());
    copy.fd = ::open(copy.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (copy.fd < 0 && errno != EEXIST) break;
  }
  if (copy.fd < 0) {
    auto error = UpdateError::io(errno, "the running program could not be kept");
    ::close(from);
    return error;
  }
  bool copied = copy_bytes(from, copy.fd);
  int copy_errno = errno;
  ::close(from);
  if (!copied) {
    discard(copy);
    return UpdateError::io(copy_errno, "the running program could not be kept");
  }
  if (auto sealed = seal_staged(copy); !sealed) return sealed.error();
  if (::rename(copy.path.c_str(), previous_path(installed).c_str()) != 0) {
    auto error = UpdateError::io(errno, "the running program could not be kept");
    ::unlink(copy.path.c_str());
    return error;
  }
  return {};
}

}  // namespace

Staged<void> install_staged(StagingFile& file, std::filesystem::path const& installed) {
  auto fail = [&](UpdateError error) {
    discard(file);
    return error;
  };
  // Only a program file is replaced: a rename over a device or other special file would swap it for this one.
  struct stat st {};
  // A symbolic link passes, and the rename below then replaces the link, not its target. A missing
  // program passes too, but keep_previous fails on opening it.
  if (::lstat(installed.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return fail(UpdateError::io(EEXIST, "the program could not be replaced"));
  }
  // This comes before the rename because afterwards the name leads to the new program and the old
  // one could no longer be copied.
  if (auto kept = keep_previous(installed); !kept) return fail(kept.error());
  if (::rename(file.path.c_str(), installed.c_str()) != 0) {
    return fail(UpdateError::io(errno, "the program could not be replaced"));
  }
  file.path.clear();
  // The rename is done; a folder that cannot be synced only weakens durability across a power cut.
  int dir = ::open(folder_of(installed).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace corvelle::update
