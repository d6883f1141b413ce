/*
 * Starts a child program in a process group of its own, waits for it by polling and ends it
 * together with its helpers. The constructor returns only once the exec has succeeded or failed,
 * so a program that cannot be run shows up as an exception and not as an odd exit status. After
 * that, waiting, signalling and stopping share the cached exit status: it is set once the child is
 * reaped, and from then on the pid is not waited for again.
 */
#include "kit/desktop/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvelle::kit {

namespace {
// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

Process::Process(ProcessOptions options) : options_(std::move(options)) {
  if (options_.argv.empty()) throw std::runtime_error("kit::Process: no program");
  name_ = std::filesystem::path(options_.argv[0]).filename().string();
  // These arrays point into the strings of options_ and are built before the fork, since
  // allocating in the child would not be async-signal-safe.
  std::vector<char*> argv, envp;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : options_.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1};
  if (options_.input && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("kit::Process: pipe");
  int out = open(options_.output.empty() ? "/dev/null" : options_.output.c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("kit::Process: cannot open " + options_.output.string());
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) throw std::runtime_error("kit::Process: pipe");

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("kit::Process: fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    // The signal mask and ignored signals survive an exec, so both are reset or the program would
    // inherit the test's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < 32; ++s) ::signal(s, SIG_DFL);
    int null_in = options_.input ? in[0] : open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Clears close-on-exec in the child's descriptor table only; the test's own copy keeps its
    // flag.
    if (options_.pass_fd >= 0) fcntl(options_.pass_fd, F_SETFD, 0);
    if (!options_.cwd.empty() && chdir(options_.cwd.c_str()) != 0) _exit(127);
    if (argv[0][0] == '/') execve(argv[0], argv.data(), envp.data());
    else execvpe(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!write(errpipe[1], &e, sizeof e);
    _exit(127);
  }
  close(out);
  close(errpipe[1]);
  int e = 0;
  ssize_t n;
  // A successful exec closes the pipe's last write end, so read gives 0; a failed one delivers the
  // child's errno. Either way setpgid has already run, so stop() can address the group.
  while ((n = read(errpipe[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(errpipe[0]);
  if (options_.input) {
    close(in[0]);
    const std::string& text = *options_.input;
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t w = write(in[1], text.data() + done, text.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    close(in[1]);
  }
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status;
    waitpid(pid_, &status, 0);
    status_ = 127;
    throw std::runtime_error("kit::Process: cannot run " + options_.argv[0] + ": " + std::strerror(e));
  }
}

Process::~Process() {
  if (pid_ > 0) stop(std::chrono::seconds(3));
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A short back-off: the child is not ours to be notified about (GLib may watch other children by pid).
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    // Checked after waitpid, so a zero timeout still polls once, which running() relies on.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    // Sleeps 1, 2, 4, 8, 16, then 20 ms each round.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

bool Process::running() { return !wait_exit(std::chrono::milliseconds(0)); }

void Process::signal(int sig) {
  if (!status_) kill(pid_, sig);
}

int Process::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  // The whole process group: helpers a program started itself end with it.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  if (auto s = wait_exit(grace)) {
    // The program itself has ended, but helpers in its group may have outlived SIGTERM.
    kill(-pid_, SIGKILL);
    return *s;
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  return wait_exit(std::chrono::seconds(10)).value_or(-1);
}

std::string Process::output() const {
  if (options_.output.empty()) return {};
  std::ifstream f(options_.output, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace corvelle::kit
