/*
 * Reads whole text files and replaces files so that a reader finds either the old content or the
 * new, not a part of it. write_atomic checks the target, has write_temp put the text into a
 * flushed file beside it, and has commit_temp rename that file over the target. Between those two
 * steps the temporary file belongs to the caller; commit_temp renames it or, on an error it
 * returns, deletes it. Errors carry the system code and the name of the step that failed.
 */
#include "util/json_file.hpp"

#include "util/folders.hpp"
#include "util/uuid.hpp"

#include <boost/throw_exception.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace corvelle::util::json_file {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The default argument reads errno at the moment of the call, so build the error before a close or
// unlink can overwrite errno.
IoError io_error(std::string step, std::error_code ec = last_error()) { return IoError{ec, std::move(step)}; }

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

boost::system::result<void, IoError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text; the rest is sent by the next round.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("write");
    }
    // Zero bytes sets no errno and would repeat forever, so it is given an error code of its own.
    if (n == 0) return io_error("write", std::make_error_code(std::errc::io_error));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself survive a power cut; the save has succeeded either way.
void sync_folder(fs::path const& dir) {
  // A bare file name has an empty parent path, which stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// The step becomes the prefix of the exception's text, ahead of the system's message.
void throw_exception_from_error(IoError const& e, boost::source_location const& loc) {
  boost::throw_exception(std::system_error(e.code, e.step), loc);
}

std::string_view io_kind_text(std::error_code const& ec) {
  // The values below are errno numbers, which have that meaning only in these two categories.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return "other error";
  switch (ec.value()) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case EINTR: return "operation interrupted";
    case EINVAL: return "invalid input parameter";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE: return "stale network file handle";
    case ENOSPC: return "no storage space";
    case EDQUOT: return "filesystem quota exceeded";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case ENAMETOOLONG: return "invalid filename";
    case ENOMEM: return "out of memory";
    case ENOSYS: return "unsupported";
    case ETIMEDOUT: return "timed out";
    case EAGAIN: return "operation would block";
    case EPIPE: return "broken pipe";
    case ESPIPE: return "seek on unseekable file";
    case EDEADLK: return "deadlock";
    default: return "uncategorized error";
  }
}

FileText read_text(fs::path const& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means a parent is not a folder, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return {FileState::missing, {}, {}};
    return {FileState::failed, {}, last_error()};
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before close, which may change errno. A folder opens without trouble
      // but fails here with EISDIR, and text read so far is dropped.
      auto ec = last_error();
      ::close(fd);
      return {FileState::failed, {}, ec};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {FileState::read, std::move(text), {}};
}

boost::system::result<void, IoError> check_replaceable(fs::path const& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};  // missing (or unreachable: the write reports that itself)
  // A link passes because the rename replaces the link itself, not its target. A FIFO, socket or
  // device is refused, since the rename would silently put a plain file in its place.
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return io_error("replace", std::make_error_code(std::errc::file_exists));
}

boost::system::result<fs::path, IoError> write_temp(fs::path const& path, std::string_view text) {
  if (auto ec = util::make_private_folders(path.parent_path())) return io_error("create folder", ec);
  fs::path temp = path;
  // The temporary file stays in the target's folder because a rename cannot cross file systems.
  // For settings.json the name is settings, a random id and .tmp.
  temp.replace_extension(util::uuid_simple(util::uuid_v4()) + ".tmp");

  // O_EXCL guarantees a new file. Its owner-only mode comes along in the rename, so the replaced
  // file's mode is not kept.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("write");
  auto fail = [&](IoError e) {
    ::unlink(temp.c_str());
    return e;
  };
  if (auto r = write_all(fd, text); !r) {
    ::close(fd);
    return fail(r.error());
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(fd) != 0) {
    auto e = io_error("write");
    ::close(fd);
    return fail(e);
  }
  // close can still report a failed write, so its result decides too.
  if (::close(fd) != 0) return fail(io_error("write"));
  return temp;
}

boost::system::result<void, IoError> commit_temp(fs::path const& temp, fs::path const& path,
                                                 SaveOptions const& options) {
  auto fail = [&](IoError e) {
    ::unlink(temp.c_str());
    return e;
  };
  // Checked again, because the target may have changed since the temporary file was written.
  if (auto r = check_replaceable(path); !r) return fail(r.error());
  // Only a regular file is set aside: a folder at the path makes the rename below fail and be reported.
  struct stat st{};
  bool regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Without a readable check the present file is replaced whatever it holds.
  if (options.readable && regular) {
    FileText present = read_text(path);
    // A file that cannot be read now is not known to be unreadable: it stays, and so does the save.
    if (present.state == FileState::failed) return fail(IoError{present.error, "set aside"});
    if (present.state == FileState::read && !options.readable(present.text)) {
      fs::path aside = path;
      // The suffix is appended to the full name, so settings.json becomes
      // settings.json.unreadable- followed by the milliseconds, in the same folder.
      aside += ".unreadable-" + std::to_string(now_unix_ms());
      if (::rename(path.c_str(), aside.c_str()) != 0) return fail(io_error("set aside"));
      if (options.log) {
        options.log(path.filename().string() + " could not be read and was set aside as " +
                    aside.filename().string() + " before being replaced");
      }
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(io_error("rename"));
  sync_folder(path.parent_path());
  return {};
}

boost::system::result<void, IoError> write_atomic(fs::path const& path, std::string_view text,
                                                  SaveOptions const& options) {
  // Checking before write_temp means a refused target leaves no new folder or temporary file
  // behind.
  if (auto r = check_replaceable(path); !r) return r.error();
  auto temp = write_temp(path, text);
  if (!temp) return temp.error();
  return commit_temp(*temp, path, options);
}

}  // namespace corvelle::util::json_file
