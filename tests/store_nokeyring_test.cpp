// The secret store where no Secret Service can be reached. The Secret Service connection is cached per
// process, so each case runs in a child process forked before anything in this program touched it.
#include "store/keychain_store.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace store = corvelle::store;
namespace fs = std::filesystem;

namespace {

constexpr char secret_value[] = "value-that-must-never-show";

// Runs get, set and remove in a child whose session bus is `bus_address`; gives the three error texts
// (or "ok"), one per line.
std::string run_in_child(std::string const& bus_address) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    store::KeychainStore keychain("app.corvelle.desktop");
    std::string out;
    auto note = [&](auto const& r) { out += (r ? std::string("ok") : r.error().text()) + "\n"; };
    note(keychain.get("session"));
    note(keychain.set("session", secret_value));
    note(keychain.remove("session"));
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child failed\n";
  return out;
}

std::string const no_keychain =
    "the secret store failed: this system has no keychain this app can use\n"
    "the secret store failed: this system has no keychain this app can use\n"
    "the secret store failed: this system has no keychain this app can use\n";

TEST(NoKeychain, NoSessionBus) {
  auto out = run_in_child("unix:path=/nonexistent/corvelle-test-bus");
  EXPECT_EQ(out, no_keychain);
  EXPECT_EQ(out.find(secret_value), std::string::npos);
}

// A session bus of our own on which nothing provides the Secret Service and nothing can be started.
struct EmptyBus : ::testing::Test {
  fs::path dir;
  pid_t daemon = -1;
  std::string address;

  void SetUp() override {
    char tmpl[] = "/tmp/corvelle-bus.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream(dir / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                       "<busconfig><type>session</type><listen>unix:path="
                                    << (dir / "bus").string()
                                    << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                       "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    daemon = fork();
    if (daemon == 0) {
      close(fds[0]);
      dup2(fds[1], 3);
      std::string conf = "--config-file=" + (dir / "bus.conf").string();
      execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--print-address=3", (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    // The daemon prints its address once it listens.
    char buf[512];
    for (ssize_t n; address.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0;)
      address.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    ASSERT_NE(address.find('\n'), std::string::npos) << "dbus-daemon did not start";
    address.erase(address.find('\n'));
  }

  void TearDown() override {
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST_F(EmptyBus, NoSecretServiceOnTheBus) {
  auto out = run_in_child(address);
  EXPECT_EQ(out, no_keychain);
  EXPECT_EQ(out.find(secret_value), std::string::npos);
}

}  // namespace
