#include "update/trial_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvelle::update {
namespace {

using Clock = std::chrono::steady_clock;

boost::system::result<void, std::string> refuse(std::string why) {
  return {boost::system::in_place_error, std::move(why)};
}

// A version line is short; more than this is not the answer we wait for.
constexpr std::size_t output_limit = 4096;

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(SpawnSetup const&) = delete;
  SpawnSetup& operator=(SpawnSetup const&) = delete;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

boost::system::result<void, std::string> trial_run(std::filesystem::path const& program,
                                                   std::vector<std::string> const& args,
                                                   std::string const& expected_line, std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return refuse(std::string("no pipe: ") + std::strerror(errno));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  posix_spawn_file_actions_addchdir_np(&setup.actions, "/");
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string path = program.string();
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  // A process another thread forks in the moment the file was still open for writing holds that descriptor
  // until its own exec, and the kernel refuses to run a file open for writing: that passes within moments.
  for (int again = 0; spawned == ETXTBSY && again < 10; ++again) {
    ::poll(nullptr, 0, 20);
    spawned = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  }
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return refuse(std::string("it could not be started: ") + std::strerror(spawned));
  }

  auto deadline = Clock::now() + limit;
  std::string output;
  bool too_long = false;
  for (bool open = true; open;) {
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (Clock::now() >= deadline) break;
      continue;
    }
    char buf[1024];
    auto n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
    } else if (output.size() + static_cast<std::size_t>(n) > output_limit) {
      too_long = true;
      break;
    } else {
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);

  // The end of the program itself, seen without reaping it, so that its process group cannot be taken over by
  // another process before the group is killed below.
  bool ended = false;
  int status = 0;
  while (!too_long) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      ended = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    ::poll(nullptr, 0, std::min(remaining_ms(deadline), 10));
  }
  // Whatever it left running in its group, and the program itself when it did not end in time.
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (too_long) return refuse("it printed more than a version line");
  if (!ended) return refuse("it did not finish within " + std::to_string(limit.count()) + " ms");
  if (WIFSIGNALED(status)) return refuse("it was ended by signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return refuse("it ended with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (output != expected_line && output != expected_line + "\n") return refuse("it printed another version");
  return {};
}

}  // namespace corvelle::update
