// The secret store where no Secret Service can be reached, and a sign-in there. The Secret Service connection
// is cached per process, so each case runs in a child process forked before anything in this program touched
// it (or made a thread).
#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "util/clock.hpp"
#include "kit/fake_service.hpp"
#include "runtime/runtime.hpp"
#include "store/keychain_store.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace store = corvelle::store;
namespace fs = std::filesystem;

namespace {

constexpr char secret_value[] = "value-that-must-never-show";

// Runs `body` in a child whose session bus is `bus_address`; gives what it returned.
std::string in_child(std::string const& bus_address, std::function<std::string()> const& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    std::string out = body();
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

// Runs get, set and remove in a child whose session bus is `bus_address`; gives the three error texts
// (or "ok"), one per line.
std::string run_in_child(std::string const& bus_address) {
  return in_child(bus_address, [] {
    store::KeychainStore keychain("app.corvelle.desktop");
    std::string out;
    auto note = [&](auto const& r) { out += (r ? std::string("ok") : r.error().text()) + "\n"; };
    note(keychain.get("session"));
    note(keychain.set("session", secret_value));
    note(keychain.remove("session"));
    return out;
  });
}

// A device-code sign-in against the fake service with the application's keychain store; gives what the
// sign-in and the calls after it saw, one line each.
std::string sign_in_in_child(std::string const& bus_address) {
  return in_child(bus_address, [] {
    namespace cloud = corvelle::cloud;
    namespace runtime = corvelle::runtime;
    runtime::Runtime rt{2};
    corvelle::kit::FakeService service;
    auto keychain = std::make_shared<store::KeychainStore>("app.corvelle.desktop");
    auto client = corvelle::kit::make_cloud(rt.executor(), service, keychain);
    std::string out;
    auto start = runtime::block_on(rt, cloud::start_device_sign_in(*client));
    if (!start) return "start: " + start.error().text() + "\n";
    auto plan = cloud::device_poll_plan(*start, corvelle::core::now_unix_ms());
    auto signed_in = runtime::block_on(rt, cloud::poll_device_sign_in(*client, plan));
    if (signed_in.kind != cloud::SignInOutcome::Kind::signed_in)
      return "not signed in: " + (signed_in.error ? signed_in.error->text() : std::string("no error")) + "\n";
    out += "signed in as " + signed_in.user_id.value_or("nobody") + "\n";
    out += "not stored: " + (signed_in.not_stored ? signed_in.not_stored->text() : std::string("-")) + "\n";
    auto user = runtime::block_on(rt, cloud::user_id(*client));
    out += "user: " + (user ? user->value_or("none") : user.error().text()) + "\n";
    auto token = runtime::block_on(rt, cloud::access_token(*client, 0));
    out += std::string("access token: ") + (token ? (*token ? "yes" : "none") : token.error().text().c_str()) + "\n";
    auto library = runtime::block_on(rt, cloud::library(*client));
    out += "library: " + (library ? std::string("read") : library.error().text()) + "\n";
    return out;
  });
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

// A desktop session without a keyring (a plain window manager): the sign-in still holds for this run.
TEST_F(EmptyBus, ASignInHoldsForTheRunWithoutASecretService) {
  EXPECT_EQ(sign_in_in_child(address),
            "signed in as 01HUSER0000000000000000000\n"
            "not stored: the secret store failed: this system has no keychain this app can use\n"
            "user: 01HUSER0000000000000000000\n"
            "access token: yes\n"
            "library: read\n");
}

}  // namespace
