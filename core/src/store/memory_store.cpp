/*
 * Implements the secret store on a map, with failures that can be switched on per operation. get,
 * set and remove take the mutex and then pass through enter(), which counts the call and decides
 * whether it may go on; only then is the map touched.
 */
#include "store/memory_store.hpp"

#include <stdexcept>

namespace corvelle::store {

namespace {
std::size_t index(MemoryStore::Op op) { return static_cast<std::size_t>(op); }
}  // namespace

Result<void> MemoryStore::enter(Op op, std::string_view entry) {
  // Caller holds mutex_.
  ++calls_[index(op)];
  // The name rule comes first, so a bad name yields invalid_name even while a crash or failure is
  // set.
  if (auto ok = keychain_entry(entry); !ok) return ok.error();
  // Takes precedence over a set failure. The call is already counted, and the caller's lock_guard
  // releases the mutex as the exception passes.
  if (crashes_[index(op)]) throw std::runtime_error("memory store: injected crash");
  if (failures_[index(op)]) return *failures_[index(op)];
  return {};
}

Result<std::optional<std::string>> MemoryStore::get(std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto ok = enter(Op::get, entry); !ok) return ok.error();
  auto it = entries_.find(entry);
  // An empty value reads as absent, as in KeychainStore, though entries() still shows it.
  if (it == entries_.end() || it->second.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<void> MemoryStore::set(std::string_view entry, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto ok = enter(Op::set, entry); !ok) return ok;
  entries_.insert_or_assign(std::string(entry), std::string(value));
  return {};
}

Result<void> MemoryStore::remove(std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto ok = enter(Op::remove, entry); !ok) return ok;
  if (auto it = entries_.find(entry); it != entries_.end()) entries_.erase(it);
  return {};
}

void MemoryStore::fail(Op op, std::optional<StoreError> error) {
  std::lock_guard lock(mutex_);
  failures_[index(op)] = std::move(error);
}

void MemoryStore::crash(Op op, bool on) {
  std::lock_guard lock(mutex_);
  crashes_[index(op)] = on;
}

std::size_t MemoryStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return calls_[index(op)];
}

// Returns a copy, so the caller can inspect it without the lock.
std::map<std::string, std::string, std::less<>> MemoryStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace corvelle::store
