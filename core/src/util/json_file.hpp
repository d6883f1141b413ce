#pragma once
// Small files this computer keeps for itself (tarvels.json, update-watch.json): read leniently, changed under a
// lock as load-change-save, written atomically and owner-only.
//
// Reading tells three things apart: a missing file, a file whose text is not the expected content (it reads as
// the empty value), and a file that could not be read at all (an I/O failure such as EMFILE, EIO or EACCES).
// Only the last one stops a change: saving a list built on a load that merely failed would wipe the file.
//
// Writing goes to a fresh temporary file beside the target (0600, in folders made 0700), which is flushed to
// the disk and renamed over the target; the folder is then flushed too, so that the rename survives a power
// cut. A writer killed at any point leaves either the old or the new file.
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvelle::util::json_file {

// Receives the lines a file operation wants in the application's log.
using LogSink = std::function<void(std::string)>;

// A failed load or save: the I/O error and which step met it ("read", "create folder", "write", "set aside",
// "rename").
struct IoError {
  std::error_code code;
  std::string step;
};

[[noreturn]] void throw_exception_from_error(IoError const& e, boost::source_location const& loc);

// The short lower-case name of an I/O error's kind, e.g. "permission denied", "entity not found".
std::string_view io_kind_text(std::error_code const& ec);

// How reading a file went.
enum class FileState {
  missing,     // no such file (or a parent is not a folder)
  read,        // read and understood
  unreadable,  // read, but its text is not the expected content
  failed,      // could not be read: see the error
};

struct FileText {
  FileState state;  // missing, read (text holds the bytes) or failed
  std::string text;
  std::error_code error;  // set when failed
};

// The whole file's bytes (blocking).
FileText read_text(std::filesystem::path const& path);

// How a file's content reads and writes. `read` gives nothing for text that is not valid content.
template <class T>
struct Format {
  std::function<std::optional<T>(std::string_view text)> read;
  std::function<std::string(T const&)> write;
};

template <class T>
struct Loaded {
  FileState state;
  T value{};              // the empty value unless state == read
  std::error_code error;  // set when failed
};

// Reads and parses the file (blocking). Missing, unreadable and failed files give the empty value.
template <class T>
Loaded<T> load(std::filesystem::path const& path, Format<T> const& format) {
  FileText f = read_text(path);
  Loaded<T> out{f.state, T{}, f.error};
  if (f.state != FileState::read) return out;
  if (auto v = format.read(f.text)) {
    out.value = std::move(*v);
  } else {
    out.state = FileState::unreadable;
  }
  return out;
}

// What a save does with a present file whose content does not read.
struct SaveOptions {
  // When set, a present regular file whose text this calls unreadable is first moved to
  // "<name>.unreadable-<unix ms>" (and a line saying so goes to `log`); a file that cannot be read then, or
  // cannot be moved, fails the save and stays as it is. When empty, the file is simply replaced.
  std::function<bool(std::string_view text)> readable;
  LogSink log;
};

// Whether a save may put a fresh file at `path`: nothing there, a regular file, a symbolic link (the link itself
// is replaced) or a folder (the rename then fails on its own). A device, pipe or socket never is: a rename
// would silently swap it for a plain file (a settings path that resolves to /dev/null must not remove the
// device). Fails with step "replace" and "entity already exists" for such a path.
boost::system::result<void, IoError> check_replaceable(std::filesystem::path const& path);

// The two halves of an atomic write, exposed so that a crash between them can be exercised.
// write_temp: creates the missing folders (0700), writes the text into a fresh "<stem>.<32 hex>.tmp" (0600)
// beside the target, flushes it to the disk and closes it; gives the temporary file's path (removed again on
// failure).
boost::system::result<std::filesystem::path, IoError> write_temp(std::filesystem::path const& path,
                                                                 std::string_view text);
// commit_temp: refuses a target that check_replaceable refuses, sets an unreadable target aside (see
// SaveOptions), renames the temporary file over the target and flushes the folder; on failure the temporary
// file is removed.
boost::system::result<void, IoError> commit_temp(std::filesystem::path const& temp, std::filesystem::path const& path,
                                                 SaveOptions const& options = {});
// Both halves (blocking); a target that check_replaceable refuses fails before anything is written.
boost::system::result<void, IoError> write_atomic(std::filesystem::path const& path, std::string_view text,
                                                  SaveOptions const& options = {});

// What a change did. (Not a bool: a result<bool, E> takes another such result for a bool and loses its error.)
enum class Changed { nothing, saved };

// Load, change, save (blocking). The change gets the loaded value (the empty value for a missing or
// unreadable file) and returns whether it is to be saved. A load that met an I/O failure changes and saves
// nothing and gives IoError{error, "read"}.
template <class T>
boost::system::result<Changed, IoError> change(std::filesystem::path const& path, Format<T> const& format,
                                            std::function<bool(T&)> const& changer, SaveOptions const& options = {}) {
  Loaded<T> loaded = load(path, format);
  if (loaded.state == FileState::failed) return IoError{loaded.error, "read"};
  if (!changer(loaded.value)) return Changed::nothing;
  auto written = write_atomic(path, format.write(loaded.value), options);
  if (!written) return written.error();
  return Changed::saved;
}

// The same under a task lock, the whole load-change-save on the blocking pool (the change runs there too,
// while the caller waits). A change that throws fails the update as a write failure and saves nothing.
template <class T>
runtime::Task<boost::system::result<Changed, IoError>> update(runtime::AsyncMutex& lock, std::filesystem::path path,
                                                           Format<T> format, std::function<bool(T&)> changer,
                                                           SaveOptions options = {}) {
  auto guard = co_await lock.lock();
  auto work = [&] { return change<T>(path, format, changer, options); };
  auto r = co_await runtime::run_blocking(std::move(work));
  if (!r) co_return IoError{std::make_error_code(std::errc::io_error), "write"};
  co_return std::move(*r);
}

// Reads under the lock (held only for the load) on the blocking pool; a dying load gives the empty value.
template <class T>
runtime::Task<Loaded<T>> load_locked(runtime::AsyncMutex& lock, std::filesystem::path path, Format<T> format) {
  auto guard = co_await lock.lock();
  auto work = [&] { return load<T>(path, format); };
  auto r = co_await runtime::run_blocking(std::move(work));
  if (!r) co_return Loaded<T>{FileState::failed, T{}, std::make_error_code(std::errc::io_error)};
  co_return std::move(*r);
}

}  // namespace corvelle::util::json_file
