#pragma once
// An application handle for tests of the application's pieces, with its folders under a fresh temporary
// folder and the end-to-end programs' hosts.
#include "handle/app.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace corvelle::apptest {

inline lib::BuildSettings test_build() {
  lib::BuildSettings b;
  b.program = "corvelle-test";
  b.site_origin = "https://store.corvelle.test";
  b.service_base = "https://api.corvelle.test";
  b.download_base = "https://download.corvelle.test";
  b.version = "0.1.31";
  return b;
}

inline std::filesystem::path temp_folder(std::string const& what) {
  std::string tmpl = "/tmp/corvelle-" + what + ".XXXXXX";
  std::string buf = tmpl;
  return ::mkdtemp(buf.data());
}

inline std::string read_text(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(std::filesystem::path const& p, std::string const& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A handle with Log, Settings and Shell registered over a temporary folder; no window.
struct AppFixture {
  explicit AppFixture(settings::Stored stored = {}) : root(temp_folder("app")) {
    app = std::make_unique<lib::App>(test_build(), std::vector<std::string>{"/usr/bin/corvelle"},
                                     "/usr/bin/corvelle");
    app->log.set(std::make_shared<log::Log>(root / "logs"));
    app->settings.set(std::make_shared<settings::Settings>(root / "config" / "settings.json", stored));
    app->shell.set(std::make_shared<shell::Shell>(app->build.site_origin, app->build.version, std::nullopt));
  }
  ~AppFixture() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  std::unique_ptr<lib::App> app;
};

}  // namespace corvelle::apptest
