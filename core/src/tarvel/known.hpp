#pragma once
// The list of Tarvels this computer remembers, kept in tarvels.json in the data folder, keyed by fingerprint.
// Reading is lenient (a file whose text is not a valid list is an empty list); writing is atomic (a temporary
// file renamed over the old one), and a file that does not read as a list is moved aside before a save would
// overwrite it, so that one bad record never silently costs every remembered Tarvel. A change whose load met
// an I/O failure (the file is there but could not be read) saves nothing (util/json_file.hpp).
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "tarvel/address.hpp"
#include "error/error.hpp"
#include "util/json_file.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvelle::tarvel::known {

// What a successful probe said about a Tarvel and where it answered.
struct ProbeFacts {
  TarvelAddress address;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> os;
};

// One remembered Tarvel; the field order is the key order in the file.
struct KnownTarvel {
  std::string fingerprint;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  std::optional<std::string> address;   // TarvelAddress::display() of where it last answered
  std::optional<std::int64_t> seen_at;  // Unix ms of the last successful probe ("seenAt")
  std::optional<std::string> tarvel_id;  // the service's id ("tarvelId")

  // Takes name, model, os and address from a successful probe and stamps the time; a value the probe did not
  // report becomes absent. fingerprint and tarvel_id stay.
  void refresh(ProbeFacts const& probe, std::int64_t now_unix_ms);
  void refresh(ProbeFacts const& probe);  // stamped with the current time

  bool operator==(KnownTarvel const&) const = default;
};

using KnownList = std::vector<KnownTarvel>;

// Receives the lines the list wants in the application's log.
using LogSink = std::function<void(std::string)>;

// A failed change: the I/O error and which step met it ("read", "create folder", "write", "set aside",
// "rename").
using IoError = util::json_file::IoError;
using util::json_file::io_kind_text;

// The refusal of a failed change: code "error", "This computer's list of Tarvels could not be written (...)."
core::CoreError write_error(IoError const& e);

// How reading the file went: missing, read, unreadable (not a valid list) or failed (an I/O error).
using FileState = util::json_file::FileState;

struct ReadResult {
  FileState state;
  KnownList list;  // empty unless state == read
};

struct KnownTarvels {
  // The list in the file; a missing, unreadable, invalid or failing file gives an empty list. Blocking file I/O.
  static KnownList load(std::filesystem::path const& path);
  // The same, telling a missing file, one that is not a valid list and one that could not be read apart.
  static ReadResult read(std::filesystem::path const& path);
  // How the file reads and writes.
  static util::json_file::Format<KnownList> format();
  // The text of a file, or nothing when it is not a valid list (bad JSON, duplicate key, missing fingerprint,
  // wrong type, trailing text).
  static std::optional<KnownList> parse(std::string_view text);
  // The file's text: two-space indent, keys in record order, absent values as null, no final newline.
  static std::string to_json(KnownList const& list);

  // Writes the list atomically (blocking file I/O). Folders and the file are created owner-only. When the
  // present file exists but is not a valid list, it is first moved to "<name>.unreadable-<unix ms>" and a line
  // saying so goes to the log sink; if that move fails, or the present file cannot be read, the save fails and
  // the file stays as it is.
  static boost::system::result<void, IoError> save(std::filesystem::path const& path, KnownList const& list,
                                                   LogSink const& log = {});

  // The first record whose fingerprint or tarvelId equals the key, or whose address equals the key read
  // as a Tarvel address and written back in display form. Exact, case-sensitive comparisons.
  static KnownTarvel const* find(KnownList const& list, std::string_view key);
  static KnownTarvel* find(KnownList& list, std::string_view key);
  static KnownTarvel const* find_by_fingerprint(KnownList const& list, std::string_view fingerprint);
  static KnownTarvel* find_by_fingerprint(KnownList& list, std::string_view fingerprint);
};

// How a save treats the present file: one that is not a valid list is set aside first (logged to `log`).
util::json_file::SaveOptions save_options(LogSink log);

// The two halves of a save, exposed so that a crash between them can be exercised.
// write_temp: creates the folder, writes the text into a fresh "<stem>.<32 hex>.tmp" beside the target, flushes
// it to the disk and closes it; gives the temporary file's path (removed again on failure).
boost::system::result<std::filesystem::path, IoError> write_temp(std::filesystem::path const& path,
                                                                 std::string_view text);
// commit_temp: sets an unreadable target aside (see save), then renames the temporary file over the target;
// on failure the temporary file is removed.
boost::system::result<void, IoError> commit_temp(std::filesystem::path const& temp, std::filesystem::path const& path,
                                                 LogSink const& log = {});

// A change of the list under the known-Tarvel lock: load, change, save, release. The change returns whether
// the list is to be saved. The file work (and the change) runs on the blocking pool. A load that met an I/O
// failure changes and saves nothing and fails with step "read".
runtime::Task<boost::system::result<void, IoError>> update(runtime::AsyncMutex& lock, std::filesystem::path path,
                                                          std::function<bool(KnownList&)> change);
runtime::Task<boost::system::result<void, IoError>> update(runtime::AsyncMutex& lock, std::filesystem::path path,
                                                          std::function<bool(KnownList&)> change, LogSink log);

// The whole list, read under the lock (held only for the load); a file that is not a list or cannot be read
// gives an empty list.
runtime::Task<KnownList> load_list(runtime::AsyncMutex& lock, std::filesystem::path path);

// Look-ups: the lock is held only for the load; they give a copy of the record or nothing.
runtime::Task<std::optional<KnownTarvel>> lookup(runtime::AsyncMutex& lock, std::filesystem::path path,
                                                 std::string key);
runtime::Task<std::optional<KnownTarvel>> lookup_fingerprint(runtime::AsyncMutex& lock, std::filesystem::path path,
                                                             std::string fingerprint);

// Records a successful probe of the Tarvel with this fingerprint (adding a record when there is none) and
// gives the refreshed record, or write_error() of a failed save.
runtime::Task<boost::system::result<KnownTarvel, core::CoreError>> note_probe(runtime::AsyncMutex& lock,
                                                                               std::filesystem::path path,
                                                                               ProbeFacts probe,
                                                                               std::string fingerprint);
runtime::Task<boost::system::result<KnownTarvel, core::CoreError>> note_probe(runtime::AsyncMutex& lock,
                                                                               std::filesystem::path path,
                                                                               ProbeFacts probe,
                                                                               std::string fingerprint,
                                                                               LogSink log);

// Forgets the Tarvel: every record with the fingerprint goes, the others keep their order. Nothing is written
// when there was no such record; a failed save gives write_error().
runtime::Task<boost::system::result<void, core::CoreError>> forget(runtime::AsyncMutex& lock,
                                                                  std::filesystem::path path,
                                                                  std::string fingerprint);
runtime::Task<boost::system::result<void, core::CoreError>> forget(runtime::AsyncMutex& lock,
                                                                  std::filesystem::path path,
                                                                  std::string fingerprint, LogSink log);

}  // namespace corvelle::tarvel::known
