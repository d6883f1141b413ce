#pragma once
// Starting a downloaded program once before it may replace the running one. A file that is no program for this
// machine, or a damaged build, fails here instead of after the rename, where it would leave the user with
// nothing that starts.
//
// Blocks for up to `limit`: call it on the blocking pool.
#include <boost/system/result.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace corvelle::update {

// Runs `program` with `args` (and the program's path as argv[0]) directly, never through a shell: an empty
// environment, standard input and error on /dev/null, the root folder as working folder, default signal
// handling, a process group of its own. Success when it ends with status 0 within `limit` having written exactly
// `expected_line` to standard output, with or without one final line break. Otherwise the failure says why
// (never with the program's own output); a program still running at the limit is killed with its group.
boost::system::result<void, std::string> trial_run(std::filesystem::path const& program,
                                                   std::vector<std::string> const& args,
                                                   std::string const& expected_line, std::chrono::milliseconds limit);

}  // namespace corvelle::update
