/*
 * Keeps, per build, an async mutex for work on its file and the set of job ids using that file.
 * mu_ guards both maps for short lookups and is not held across an await.
 */
#include "shared/build_files.hpp"

namespace corvelle::core {

std::shared_ptr<runtime::AsyncMutex> BuildFiles::mutex_of(std::string const& build_id) {
  std::lock_guard lk(mu_);
  // A new build gets a null entry, filled under the same lock so that two jobs cannot end up with
  // different mutexes.
  auto& m = locks_[build_id];
  if (!m) m = std::make_shared<runtime::AsyncMutex>();
  return m;
}

runtime::Task<std::optional<runtime::AsyncMutex::Guard>> BuildFiles::lock(std::string build_id,
                                                                          runtime::Signal* cancel) {
  // The mutex outlives every guard on it: entries are never removed (one small entry per build this
  // process installed).
  auto m = mutex_of(build_id);
  if (auto now = m->try_lock()) co_return std::move(*now);
  auto wait = m->lock();
  auto raced = co_await runtime::race(std::move(wait), std::nullopt, cancel);
  if (raced.end != runtime::RaceEnd::done) co_return std::nullopt;
  co_return std::move(*raced.value);
}

void BuildFiles::use(std::string const& build_id, std::string const& job_id) {
  std::lock_guard lk(mu_);
  // A set counts a job once, however often it registers.
  users_[build_id].insert(job_id);
}

bool BuildFiles::release(std::string const& build_id, std::string const& job_id) {
  std::lock_guard lk(mu_);
  auto it = users_.find(build_id);
  // An unregistered or already fully released build also gives true.
  if (it == users_.end()) return true;
  it->second.erase(job_id);
  // With jobs A and B registered, releasing A gives false, then releasing B gives true.
  if (!it->second.empty()) return false;
  users_.erase(it);
  return true;
}

std::size_t BuildFiles::users(std::string const& build_id) const {
  std::lock_guard lk(mu_);
  auto it = users_.find(build_id);
  return it == users_.end() ? 0 : it->second.size();
}

}  // namespace corvelle::core
