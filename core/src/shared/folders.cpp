/*
 * Builds the application's config, data, cache and log folders from environment variables, plus
 * the places where earlier tools kept files. Variables are read through the caller's lookup
 * function; the overload without one reads the process environment. A base that cannot be found
 * ends the resolution with an error, and nothing is created or checked on disk.
 */
#include "shared/folders.hpp"

#include <cstdlib>
#include <stdexcept>

namespace corvelle::core {

namespace {

// An XDG variable counts only when it holds an absolute path; otherwise the default under HOME applies.
std::optional<std::filesystem::path> base_dir(EnvLookup const& env, const char* var, const char* fallback_under_home) {
  // With HOME=/home/u and XDG_DATA_HOME=share, the relative value is skipped and the data base
  // becomes /home/u/.local/share.
  if (auto v = env(var); v && !v->empty() && std::filesystem::path(*v).is_absolute()) return std::filesystem::path(*v);
  auto home = env("HOME");
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute()) return std::nullopt;
  return std::filesystem::path(*home) / fallback_under_home;
}

}  // namespace

// Boost.System calls this when value() is asked of a result that holds an error.
void throw_exception_from_error(FolderError const& e, boost::source_location const&) {
  throw std::runtime_error(e.text);
}

boost::system::result<Folders, FolderError> resolve_folders(std::string const& app_id, EnvLookup const& env) {
  auto config = base_dir(env, "XDG_CONFIG_HOME", ".config");
  auto data = base_dir(env, "XDG_DATA_HOME", ".local/share");
  auto cache = base_dir(env, "XDG_CACHE_HOME", ".cache");
  auto state = base_dir(env, "XDG_STATE_HOME", ".local/state");
  if (!config) return FolderError{"the configuration folder cannot be found"};
  if (!data) return FolderError{"the data folder cannot be found"};
  if (!cache) return FolderError{"the cache folder cannot be found"};
  if (!state) return FolderError{"the log folder cannot be found"};

  Folders f;
  f.config = *config / app_id;
  f.data = *data / app_id;
  f.cache = *cache / app_id;
  f.logs = *state / app_id;
  // Follows XDG_DATA_HOME, whereas legacy_config_dir is built from HOME alone and ignores
  // XDG_CONFIG_HOME.
  f.legacy_roaming_dir = *data / "corvelle";
  // HOME can still be missing here when all four XDG variables are set; the field then stays empty
  // and the call succeeds.
  if (auto home = env("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute())
    f.legacy_config_dir = std::filesystem::path(*home) / ".config" / "tarvel-connect";
  return f;
}

boost::system::result<Folders, FolderError> resolve_folders(std::string const& app_id) {
  return resolve_folders(app_id, [](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
}

}  // namespace corvelle::core
