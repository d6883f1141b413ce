#pragma once
// Starting the program again: after a self-update the running process hands over to a new one that starts in
// the background.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::lib {

class App;
class SingleInstance;

// The relaunch list: the first launch argument (when there is one), then "--background".
std::vector<std::string> relaunch_args(std::vector<std::string> const& launch_args);

// Set in the environment of a program that a relaunch put back because the new version could not be started;
// its value is the version that could not be started.
inline constexpr char put_back_variable[] = "CORVELLE_PUT_BACK";

// What a relaunch does when the new executable cannot be started: the program it replaced, kept beside it, is
// renamed back over it and started instead, with `put_back_variable` set to `version` in its environment.
struct FallBack {
  std::filesystem::path previous;
  std::string version;
};

// Starts `executable` as a new process in a session of its own, with descriptors 0 to 2 only, argv[0] the first
// element of `argv` (the executable's path when `argv` is empty) and the rest as its arguments. When the exec
// fails and `fall_back` names a previous program that exists, that one is put back and started. Does not wait
// for it. False when no process could be started.
bool spawn_detached(std::filesystem::path const& executable, std::vector<std::string> const& argv,
                    std::optional<FallBack> const& fall_back = std::nullopt);

// Releases the single-instance lock and socket (so the new process becomes the instance instead of handing
// its arguments to this dying one), runs `flush`, starts `executable` with `argv` (falling back as
// spawn_detached does) and ends this process with status 0, whether or not the start worked.
[[noreturn]] void relaunch_process(SingleInstance* instance, std::function<void()> const& flush,
                                   std::filesystem::path const& executable, std::vector<std::string> const& argv,
                                   std::optional<FallBack> const& fall_back = std::nullopt);

// The application's relaunch after it installed `installed_version`: the executable recorded at start (never
// /proc/self/exe, which names a deleted file after an update replaced it), the log flushed, and
// "{executable}.previous" put back should the new program not start. Main thread.
[[noreturn]] void relaunch(App& app, std::vector<std::string> const& argv, std::string const& installed_version);

}  // namespace corvelle::lib
