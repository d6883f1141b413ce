#pragma once
// A Core for tests of the Tarvel operations: its folders in a fresh temporary folder (removed afterwards), its
// own runtime, an in-memory secret store, loopback Tarvel addresses allowed, and neither a sweep nor multicast
// DNS unless a test switches them on (inside a namespace of its own).
#include "shared/core.hpp"
#include "runtime/runtime.hpp"
#include "cloud/client.hpp"
#include "store/memory_store.hpp"

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>

namespace corvelle::kit {

struct TestCoreOptions {
  core::Switches switches{.sweep = false, .loopback = true, .keep_artifacts = false, .mdns = std::nullopt};
  core::Timings timings{};
  // Makes the service client the Core uses (none: a Core without one, for tests that never reach the service).
  std::function<std::shared_ptr<cloud::Cloud>(runtime::Executor, store::SecretStoreHandle)> make_cloud;
};

class TestCore {
 public:
  explicit TestCore(TestCoreOptions options = {});
  ~TestCore();

  std::filesystem::path const& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path legacy_roaming() const { return root_ / "roaming" / "corvelle"; }
  std::filesystem::path legacy_config() const { return root_ / "home" / ".config" / "tarvel-connect"; }

  runtime::Runtime& rt() { return *rt_; }
  core::Core& core() { return *core_; }
  // The same Core, shared, for objects that keep it (the agent).
  std::shared_ptr<core::Core> core_ptr() { return core_; }
  store::MemoryStore& secrets() { return *store_; }

  // Runs a task to its end on the runtime.
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(*rt_, std::move(task));
  }

  // Writes a file (and its folders) under the test's folder.
  static void write_file(std::filesystem::path const& path, std::string const& text);
  static std::string read_file(std::filesystem::path const& path);

 private:
  std::filesystem::path root_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<store::MemoryStore> store_;
  std::shared_ptr<core::Core> core_;
};

}  // namespace corvelle::kit
