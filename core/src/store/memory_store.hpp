#pragma once
// A secret store held in memory, for tests that do not exercise the credential store. It applies the same
// entry-name rule, and a test can make any operation fail (with a StoreError, or by dying as a broken blocking
// call would) to drive its callers' failure paths.
#include "store/secret_store.hpp"

#include <array>
#include <cstddef>
#include <map>
#include <mutex>

namespace corvelle::store {

class MemoryStore final : public SecretStore {
 public:
  enum class Op { get, set, remove };

  Result<std::optional<std::string>> get(std::string_view entry) override;
  Result<void> set(std::string_view entry, std::string_view value) override;
  Result<void> remove(std::string_view entry) override;

  // Every later call of `op` fails with `error` (after the name rule), until cleared with none.
  void fail(Op op, std::optional<StoreError> error);
  // Every later call of `op` throws, as a blocking call that dies does; the wrappers then report it.
  void crash(Op op, bool on);
  // How many times `op` was called, whatever its outcome.
  std::size_t calls(Op op) const;
  // The raw contents, empty values included (what a test inspects after the fact).
  std::map<std::string, std::string, std::less<>> entries() const;

 private:
  Result<void> enter(Op op, std::string_view entry);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::array<std::optional<StoreError>, 3> failures_;
  std::array<bool, 3> crashes_{};
  std::array<std::size_t, 3> calls_{};
};

}  // namespace corvelle::store
