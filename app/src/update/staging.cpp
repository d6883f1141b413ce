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

std::filesystem::path folder_of(std::filesystem::path const& installed) {
  auto folder = installed.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::string staging_prefix(std::filesystem::path const& installed) {
  return "." + installed.filename().string() + ".update-";
}

Staged<StagingFile> create_staging(std::filesystem::path const& installed) {
  auto folder = folder_of(installed);
  auto prefix = staging_prefix(installed);
  std::error_code ec;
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

Staged<void> install_staged(StagingFile& file, std::filesystem::path const& installed) {
  auto fail = [&](const char* what) {
    auto error = UpdateError::io(errno, what);
    discard(file);
    return error;
  };
  // Only a program file is replaced: a rename over a device or other special file would swap it for this one.
  struct stat st {};
  if (::lstat(installed.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    errno = EEXIST;
    return fail("the program could not be replaced");
  }
  if (::fsync(file.fd) != 0) return fail("the update could not be saved");
  if (::fchmod(file.fd, 0755) != 0) return fail("the update could not be made runnable");
  int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return fail("the update could not be saved");
  if (::rename(file.path.c_str(), installed.c_str()) != 0) return fail("the program could not be replaced");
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
