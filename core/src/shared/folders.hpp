#pragma once
// Where the application keeps its files, after the XDG base-directory rules, and where earlier tools kept theirs.
#include <boost/system/result.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvelle::core {

struct Folders {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path logs;
  // Files of earlier tools, read and never written; absent when their base folder cannot be found.
  std::optional<std::filesystem::path> legacy_roaming_dir;  // {data home}/corvelle
  std::optional<std::filesystem::path> legacy_config_dir;   // {home}/.config/tarvel-connect
};

struct FolderError {
  std::string text;
};
[[noreturn]] void throw_exception_from_error(FolderError const& e, boost::source_location const& loc);

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Resolves the folders for the application identifier from the environment (XDG_*_HOME, HOME).
// A folder whose base cannot be found fails the whole resolution: the application cannot run without it.
boost::system::result<Folders, FolderError> resolve_folders(std::string const& app_id, EnvLookup const& env);
boost::system::result<Folders, FolderError> resolve_folders(std::string const& app_id);

}  // namespace corvelle::core
