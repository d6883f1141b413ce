/*
 * Removes a Tarvel from the known list by its fingerprint, as one change handed to update(), whose
 * failure write_error turns into a CoreError.
 */
#include "tarvel/known.hpp"

#include <algorithm>

namespace corvelle::tarvel::known {

runtime::Task<boost::system::result<void, core::CoreError>> forget(runtime::AsyncMutex& lock,
                                                                  std::filesystem::path path,
                                                                  std::string fingerprint, LogSink log) {
  // The closure borrows fingerprint from this coroutine's frame, which stays alive because
  // update() is awaited before the frame ends. It erases every entry that matches, duplicates
  // included, and returns false when none did.
  std::function<bool(KnownList&)> change = [&fingerprint](KnownList& list) {
    return std::erase_if(list, [&](KnownTarvel const& t) { return t.fingerprint == fingerprint; }) > 0;
  };
  auto saved = co_await update(lock, std::move(path), std::move(change), std::move(log));
  if (!saved) co_return write_error(saved.error());
  co_return boost::system::result<void, core::CoreError>{};
}

runtime::Task<boost::system::result<void, core::CoreError>> forget(runtime::AsyncMutex& lock,
                                                                  std::filesystem::path path,
                                                                  std::string fingerprint) {
  LogSink none;
  co_return co_await forget(lock, std::move(path), std::move(fingerprint), std::move(none));
}

}  // namespace corvelle::tarvel::known
