#include "kit/desktop/seal.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corvelle::kit {
namespace {

bool sealed = false;
pid_t child = -1;

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void forward(int sig) {
  if (child > 0) kill(child, sig);
}

// Maps the caller's ids to root in a new user namespace, for runs without root (scripts/test already maps).
bool become_root(std::string& why) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER) != 0) {
    why = error_text("unshare(user)");
    return false;
  }
  auto put = [](const char* path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    return bool(f.flush());
  };
  put("/proc/self/setgroups", "deny");
  if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    why = "cannot write the user namespace's id maps";
    return false;
  }
  return true;
}

bool loopback_up(std::string& why) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = error_text("socket");
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) why = error_text("bringing lo up");
  close(fd);
  return ok;
}

}  // namespace

bool process_sealed() { return sealed; }

void use_hosts(std::string const& text) {
  static bool bound = false;
  if (!sealed) throw std::runtime_error("kit::use_hosts: the process is not sealed");
  char const* path = "/tmp/kit-sealed-hosts";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) throw std::runtime_error("kit::use_hosts: cannot write the hosts file");
  }
  if (bound) return;
  if (mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(error_text("kit::use_hosts: binding the hosts file"));
  bound = true;
}

bool seal_process(std::string& why) {
  if (sealed) return true;
  if (geteuid() != 0 && !become_root(why)) return false;
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
    why = error_text("unshare(mount, net, pid)");
    return false;
  }
  std::fflush(nullptr);
  child = fork();
  if (child < 0) {
    why = error_text("fork");
    return false;
  }
  if (child > 0) {
    // The original process: stays outside, passes on the usual termination signals, ends as the child did.
    signal(SIGTERM, forward);
    signal(SIGINT, forward);
    signal(SIGHUP, forward);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    _exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }

  // PID 1 of the new namespace. If the outer process is killed (a time-out of the test runner), so is this one,
  // and with it every process of the namespace.
  // (The parent is outside the namespace, so getppid() says 0 here and cannot tell whether it already died;
  // the parent's waitpid keeps it alive until this process ends, and it is only killed from outside.)
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // As PID 1 this process ignores signals it has no handler for; give the usual ones their usual effect.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, [](int s) { _exit(128 + s); });

  auto die = [](const std::string& text) {
    std::fprintf(stderr, "kit: cannot seal the test process: %s\n", text.c_str());
    _exit(1);
  };
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die(error_text("making / private"));
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die(error_text("mounting /proc"));
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) die(error_text("mounting /tmp"));
  // Xvfb compiles its keymap into /var/lib/xkb/server-<display>.xkm. Sealed processes each have a /tmp of their
  // own, so they all pick the same display number, and without a folder of their own there they overwrite each
  // other's keymap while an X server reads it ("XKB: Failed to compile keymap").
  struct stat xkb{};
  if (stat("/var/lib/xkb", &xkb) == 0 && S_ISDIR(xkb.st_mode) &&
      mount("tmpfs", "/var/lib/xkb", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    die(error_text("mounting /var/lib/xkb"));
  // The device files every program writes to: a rename or unlink over a mount point fails (EBUSY), so nothing
  // a test runs can swap the machine's /dev/null for a plain file.
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"}) {
    if (mount(dev, dev, nullptr, MS_BIND, nullptr) != 0) die(error_text((std::string("binding ") + dev).c_str()));
  }
  std::string err;
  if (!loopback_up(err)) die(err);
  sealed = true;
  return true;
}

}  // namespace corvelle::kit
