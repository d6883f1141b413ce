/*
 * Starts a program with its stdin and stdout on pipes and collects what it prints. A reader thread
 * splits the output into lines and appends them to lines_ under mu_, where the test's thread
 * searches or copies them; changed_ signals new lines and the end of the output. Two free
 * functions read a process's CPU time and memory from /proc.
 */
#include "kit/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace corvelle::kit {

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's ends out of the child, which would otherwise hold its own stdin
  // open and never see it end. The dup2 copies on 0 and 1 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  in_ = in[1];
  out_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
}

// Killing the child first ends its stdout, so the reader's read returns and the join can finish;
// out_ is closed last because the reader uses it until then.
ChildProcess::~ChildProcess() {
  kill();
  if (in_ >= 0) ::close(in_);
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::read_loop() {
  // The unfinished tail between reads: "ab" followed by "c\nd" gives the line "abc" and leaves "d"
  // here.
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    std::vector<std::string> got;
    while ((pos = pending.find('\n')) != std::string::npos) {
      got.push_back(pending.substr(0, pos));
      pending.erase(0, pos + 1);
    }
    if (!got.empty()) {
      std::lock_guard lk(mu_);
      for (auto& l : got) lines_.push_back(std::move(l));
      changed_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool ChildProcess::send_line(std::string const& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ChildProcess::wait_for_line(std::function<bool(std::string const&)> const& match,
                                 std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  // lines_ only grows, so after a wake the search goes on from here. `match` runs with mu_ held
  // and must not call lines().
  std::size_t seen = 0;
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (match(lines_[seen])) return true;
    if (closed_) return false;
    if (changed_.wait_until(lk, until) == std::cv_status::timeout && seen == lines_.size()) return false;
  }
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

void ChildProcess::kill() {
  // Once reaped, the pid may belong to another process, so it is not signalled again.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::chrono::microseconds process_cpu_time(pid_t pid) {
  // The scheduler's nanosecond counts of every thread; /proc/<pid>/stat counts in 10 ms ticks only.
  std::uint64_t ns = 0;
  std::error_code ec;
  for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t t = 0;
    if (in >> t) ns += t;
  }
  return std::chrono::microseconds(ns / 1000);
}

std::size_t process_rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // "VmRSS:  2048 kB" gives 2048, returned as 2097152 bytes.
      std::istringstream s(line.substr(6));
      std::size_t kb = 0;
      s >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

}  // namespace corvelle::kit
