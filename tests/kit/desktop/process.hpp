#pragma once
// A child process of an end-to-end test: started with a given environment, its standard output and error
// kept in a file, waited for with deadlines. Destroying it ends it (SIGTERM, then SIGKILL) and reaps it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::kit {

struct ProcessOptions {
  std::vector<std::string> argv;             // argv[0] is the program (a path, or a name looked up in PATH)
  std::vector<std::string> env;              // the whole environment, "NAME=value"
  std::filesystem::path output;              // stdout and stderr go here (empty: /dev/null)
  std::optional<std::string> input;          // written to stdin, which is then closed (none: /dev/null)
  int pass_fd = -1;                          // a descriptor the child keeps (as the same number)
  std::filesystem::path cwd;                 // empty: the test's

  static ProcessOptions of(std::vector<std::string> argv, std::vector<std::string> env,
                           std::filesystem::path output) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.output = std::move(output);
    return o;
  }
};

class Process {
 public:
  explicit Process(ProcessOptions options);  // throws std::runtime_error when it cannot start
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  // The exit status (128 + signal for a signal) once it ended within `timeout`; nothing otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  // SIGTERM, up to `grace` for it to end, then SIGKILL; returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // What it wrote to stdout and stderr so far.
  std::string output() const;
  const std::filesystem::path& output_path() const { return options_.output; }

 private:
  ProcessOptions options_;
  std::string name_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace corvelle::kit
