/*
 * Sorts a start by its arguments and builds the two printable answers as plain strings; `run`
 * switches on the result and does the printing itself.
 */
#include "lib/command_line.hpp"

namespace corvelle::lib {

CommandLine read_command_line(std::vector<std::string> const& args) {
  // Index 0 is the program's path; an empty list skips the loop and means `run`.
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Only a whole argument matches, so `--version=1` is passed over like an unknown option.
    if (args[i] == "--version") return CommandLine::version;
    if (args[i] == "--help") return CommandLine::help;
  }
  return CommandLine::run;
}

std::string version_text(BuildSettings const& build) { return build.product_name + " " + build.version + "\n"; }

std::string help_text(BuildSettings const& build) {
  auto const& name = build.program;
  auto const& scheme = build.link_scheme;
  // The descriptions line up only for an eight-letter scheme: 8 + 7 for `://LINK` + 2 spaces
  // equals the 17 columns of the `--background` row.
  return "Usage: " + name + " [--background] [" + scheme + "://LINK]\n"
         "       " + name + " --version | --help\n"
         "\n"
         "Shows the " + build.product_name + " storefront in a window. A later start hands its link to the running\n"
         "program and ends.\n"
         "\n"
         "  --background     start hidden in the notification area when the background setting is on\n"
         "  " + scheme + "://LINK  open a link: " + scheme + "://open, " + scheme + "://pair, " + scheme +
         "://game/{code or id},\n"
         "                   " + scheme + "://job/{id}\n"
         "  --version        print the version and exit\n"
         "  --help           print this help and exit\n";
}

}  // namespace corvelle::lib
