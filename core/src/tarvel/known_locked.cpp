// The list's changes and look-ups under the known-Tarvel lock. Kept apart from known.cpp so that the file's
// reading and writing build without the coroutine runtime (the fuzz targets link that part alone).
#include "tarvel/known.hpp"

namespace corvelle::tarvel::known {

namespace fs = std::filesystem;

// The list comes back by value, a snapshot: an update made after this load is not seen in it, and
// changing it does not touch the file.
runtime::Task<KnownList> load_list(runtime::AsyncMutex& lock, fs::path path) {
  // A listing shows what can be read: a file that failed to read lists as empty (only changes refuse it).
  auto format = KnownTarvels::format();
  auto loaded = co_await util::json_file::load_locked(lock, std::move(path), std::move(format));
  co_return std::move(loaded.value);
}

runtime::Task<boost::system::result<void, IoError>> update(runtime::AsyncMutex& lock, fs::path path,
                                                          std::function<bool(KnownList&)> change, LogSink log) {
  auto format = KnownTarvels::format();
  auto options = save_options(std::move(log));
  // The result's value is dropped on success, so a caller learns that the update went through but
  // not whether its change altered the list.
  auto r = co_await util::json_file::update(lock, std::move(path), std::move(format), std::move(change),
                                            std::move(options));
  if (!r) co_return r.error();
  co_return boost::system::result<void, IoError>{};
}

runtime::Task<boost::system::result<void, IoError>> update(runtime::AsyncMutex& lock, fs::path path,
                                                          std::function<bool(KnownList&)> change) {
  LogSink none;
  co_return co_await update(lock, std::move(path), std::move(change), std::move(none));
}

runtime::Task<std::optional<KnownTarvel>> lookup(runtime::AsyncMutex& lock, fs::path path, std::string key) {
  KnownList list = co_await load_list(lock, std::move(path));
  // t points into the local list, which dies with this coroutine, so the entry itself is returned
  // and not the pointer.
  if (auto const* t = KnownTarvels::find(list, key)) co_return *t;
  co_return std::nullopt;
}

runtime::Task<std::optional<KnownTarvel>> lookup_fingerprint(runtime::AsyncMutex& lock, fs::path path,
                                                             std::string fingerprint) {
  KnownList list = co_await load_list(lock, std::move(path));
  if (auto const* t = KnownTarvels::find_by_fingerprint(list, fingerprint)) co_return *t;
  co_return std::nullopt;
}

// Finds the entry with this fingerprint or adds one, refreshes it from the probe and returns it as
// it stood inside the change. The search and the insertion happen in one closure on the same list,
// so they cannot work from two different loads.
runtime::Task<boost::system::result<KnownTarvel, core::CoreError>> note_probe(runtime::AsyncMutex& lock, fs::path path,
                                                                       ProbeFacts probe, std::string fingerprint,
                                                                       LogSink log) {
  KnownTarvel copy;
  // Captures by reference are sound here because the parameters and copy live in this frame until
  // the awaited update is over.
  std::function<bool(KnownList&)> change = [&](KnownList& list) {
    auto* t = KnownTarvels::find_by_fingerprint(list, fingerprint);
    if (!t) {
      // A new entry starts with nothing but its fingerprint; the refresh below is shared by new
      // and known entries.
      list.push_back(KnownTarvel{fingerprint, {}, {}, {}, {}, {}, {}});
      // The pointer is taken after push_back, which may move the list's elements.
      t = &list.back();
    }
    t->refresh(probe);
    copy = *t;
    // True even for an entry that was already there, unlike forget, which answers false when it
    // changed nothing.
    return true;
  };
  auto r = co_await update(lock, std::move(path), std::move(change), std::move(log));
  // On failure copy may already be filled in, but the caller gets the error alone.
  if (!r) co_return write_error(r.error());
  co_return copy;
}

runtime::Task<boost::system::result<KnownTarvel, core::CoreError>> note_probe(runtime::AsyncMutex& lock, fs::path path,
                                                                       ProbeFacts probe, std::string fingerprint) {
  LogSink none;
  co_return co_await note_probe(lock, std::move(path), std::move(probe), std::move(fingerprint), std::move(none));
}

}  // namespace corvelle::tarvel::known
