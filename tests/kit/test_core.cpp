/*
 * Runs a Core against a throwaway directory tree under /tmp, wiring in the options' timings,
 * switches and optional cloud client, and takes everything down again in dependency order.
 */
#include "kit/test_core.hpp"

#include "tarvel/client.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace corvelle::kit {

namespace fs = std::filesystem;

TestCore::TestCore(TestCoreOptions options) {
  // mkdtemp replaces the X's in place, so this has to be a writable array, not a string literal.
  char tmpl[] = "/tmp/corvelle-core.XXXXXX";
  root_ = ::mkdtemp(tmpl);
  rt_ = std::make_unique<runtime::Runtime>(4);
  store_ = std::make_shared<store::MemoryStore>();
  core::CoreConfig config;
  config.api_base = "https://127.0.0.1:1/";
  config.folders.config = root_ / "config";
  config.folders.data = data_dir();
  config.folders.cache = root_ / "cache";
  config.folders.logs = root_ / "logs";
  config.folders.legacy_roaming_dir = legacy_roaming();
  config.folders.legacy_config_dir = legacy_config();
  config.timings = options.timings;
  config.switches = options.switches;
  config.secrets = store_;
  if (options.make_cloud) config.cloud = options.make_cloud(rt_->executor(), store_);
  core_ = std::make_shared<core::Core>(std::move(config), tarvel::make_lan_client(rt_->executor()).value());
}

TestCore::~TestCore() {
  // The Core's LAN client was built on the runtime's executor, so copies from core_ptr() must be
  // gone by now.
  core_.reset();
  rt_.reset();
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TestCore::write_file(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string TestCore::read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corvelle::kit
