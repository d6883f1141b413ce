#pragma once
// Starting the program again: after a self-update the running process hands over to a new one that starts in
// the background.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvelle::lib {

class App;
class SingleInstance;

// The relaunch list: the first launch argument (when there is one), then "--background".
std::vector<std::string> relaunch_args(std::vector<std::string> const& launch_args);

// Starts `executable` as a new process in a session of its own, with descriptors 0 to 2 only, argv[0] the first
// element of `argv` (the executable's path when `argv` is empty) and the rest as its arguments. Does not wait
// for it. False when the process could not be started.
bool spawn_detached(std::filesystem::path const& executable, std::vector<std::string> const& argv);

// Releases the single-instance lock and socket (so the new process becomes the instance instead of handing
// its arguments to this dying one), runs `flush`, starts `executable` with `argv` and ends this process with
// status 0, whether or not the start worked.
[[noreturn]] void relaunch_process(SingleInstance* instance, std::function<void()> const& flush,
                                   std::filesystem::path const& executable, std::vector<std::string> const& argv);

// The application's relaunch: the executable recorded at start (never /proc/self/exe, which names a deleted
// file after an update replaced it), the log flushed. Main thread.
[[noreturn]] void relaunch(App& app, std::vector<std::string> const& argv);

}  // namespace corvelle::lib
