#pragma once
// The two questions a Linux program answers from its command line without starting: its version and its usage.
// Everything else on the command line is the running program's business (`--background`, a corvelle:// link).
#include "handle/build_settings.hpp"

#include <string>
#include <vector>

namespace corvelle::lib {

enum class CommandLine { run, version, help };

// "--version" or "--help" as any argument after the program's path (the first of the two wins); otherwise run.
CommandLine read_command_line(std::vector<std::string> const& args);

// "Corvelle {version}" and a line break: the exact line the self-update's trial run expects of a new version.
std::string version_text(BuildSettings const& build);

// A short usage naming --background, --version, --help and the corvelle:// links.
std::string help_text(BuildSettings const& build);

}  // namespace corvelle::lib
