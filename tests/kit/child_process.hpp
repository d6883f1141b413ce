#pragma once
// A program run as a child process for tests and benchmarks: its stdin is a pipe the test writes lines to, its
// stdout is read line by line on a thread of its own (so the child never blocks on a full pipe) and kept for
// the test to wait on. Destroying it kills the child (SIGKILL) and reaps it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvelle::kit {

class ChildProcess {
 public:
  ChildProcess(std::string program, std::vector<std::string> args);
  ~ChildProcess();
  ChildProcess(ChildProcess const&) = delete;
  ChildProcess& operator=(ChildProcess const&) = delete;

  pid_t pid() const { return pid_; }
  // Writes one line (a newline is added) to the child's stdin; false when the pipe is closed.
  bool send_line(std::string const& line);
  // Waits until some line read so far satisfies `match`; false when the deadline passed or stdout closed first.
  bool wait_for_line(std::function<bool(std::string const&)> const& match, std::chrono::milliseconds deadline);
  std::vector<std::string> lines() const;
  // SIGKILL and reap; the exit is not waited for twice.
  void kill();

 private:
  void read_loop();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  bool reaped_ = false;
  std::thread reader_;
};

// CPU time (user + system) the process used so far, and its resident set size, from /proc.
std::chrono::microseconds process_cpu_time(pid_t pid);
std::size_t process_rss_bytes(pid_t pid);

}  // namespace corvelle::kit
