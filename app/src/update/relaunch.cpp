#include "update/relaunch.hpp"

#include "handle/app.hpp"
#include "instance/single_instance.hpp"
#include "log/log.hpp"
#include "update/staging.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

extern char** environ;

namespace corvelle::lib {

std::vector<std::string> relaunch_args(std::vector<std::string> const& launch_args) {
  std::vector<std::string> out;
  if (!launch_args.empty()) out.push_back(launch_args.front());
  out.emplace_back("--background");
  return out;
}

bool spawn_detached(std::filesystem::path const& executable, std::vector<std::string> const& argv,
                    std::optional<FallBack> const& fall_back) {
  // Everything the child needs is made before fork: after fork in a threaded process only async-signal-safe
  // calls are allowed.
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::string path = executable.string();
  // The fall-back's environment: this one, with the put-back variable naming the version that did not start.
  std::string previous = fall_back ? fall_back->previous.string() : std::string();
  std::string const assignment = std::string(put_back_variable) + "=";
  std::string marker = assignment + (fall_back ? fall_back->version : std::string());
  std::vector<char*> put_back_env;
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with(assignment)) put_back_env.push_back(*e);
  }
  put_back_env.push_back(marker.data());
  put_back_env.push_back(nullptr);
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return false;

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return false;
  }
  if (pid == 0) {
    // Intermediate child: a session of its own, then the real child, so the new program is nobody's child
    // here and never a zombie of this process.
    ::setsid();
    pid_t inner = ::fork();
    if (inner != 0) ::_exit(inner < 0 ? 1 : 0);
    int keep = status_pipe[1];
    // Keep 0-2 and the status pipe (close-on-exec); close the rest.
    for (int fd = 3; fd < keep; ++fd) ::close(fd);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0U, 0);
    ::execv(path.c_str(), cargs.data());
    // The new program cannot be started: the one it replaced goes back in its place and starts instead.
    if (!previous.empty() && ::rename(previous.c_str(), path.c_str()) == 0) {
      ::execve(path.c_str(), cargs.data(), put_back_env.data());
    }
    char fail = 1;
    [[maybe_unused]] auto n = ::write(keep, &fail, 1);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; one byte means exec failed.
  char b = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &b, 1);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 && n == 0;
}

void relaunch_process(SingleInstance* instance, std::function<void()> const& flush,
                      std::filesystem::path const& executable, std::vector<std::string> const& argv,
                      std::optional<FallBack> const& fall_back) {
  if (instance) instance->release();
  if (flush) flush();
  std::fflush(stdout);
  std::fflush(stderr);
  spawn_detached(executable, argv, fall_back);
  ::_exit(0);
}

void relaunch(App& app, std::vector<std::string> const& argv, std::string const& installed_version) {
  relaunch_process(
      app.single_instance(),
      [&app] {
        if (auto* l = app.log.get()) log::flush(*l);
      },
      app.executable, argv, FallBack{update::previous_path(app.executable), installed_version});
}

}  // namespace corvelle::lib
