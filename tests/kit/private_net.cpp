/*
 * Forks a child that enters a new network namespace, runs the set-up and the body there, and sends
 * one text back through a pipe. The parent reads to the end of the pipe, collects the child and
 * sorts the text into skipped or not. A failed pipe or fork also counts as skipped, but a child
 * that dies does not.
 */
#include "kit/private_net.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace corvelle::kit {

PrivateNetResult run_in_private_net(std::vector<std::string> const& setup, std::function<std::string()> body) {
  int fds[2];
  if (::pipe(fds) != 0) return {true, "no pipe"};
  pid_t child = ::fork();
  if (child < 0) return {true, "no fork"};
  if (child == 0) {
    ::close(fds[0]);
    // Does not return: _exit() ends the child without running the exit handlers or flushing the
    // stdio buffers copied from the parent.
    auto say = [&](std::string const& s) {
      for (std::size_t off = 0; off < s.size();) {
        ssize_t n = ::write(fds[1], s.data() + off, s.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    };
    // Must come before the ip commands, whose shells inherit the namespace and would otherwise
    // change the host's network.
    if (::unshare(CLONE_NEWNET) != 0) say("skip: no network namespace here");
    if (std::system("ip link set lo up") != 0) say("skip: no ip tool");
    for (auto const& command : setup) {
      if (std::system(command.c_str()) != 0) say("skip: set-up failed: " + command);
    }
    std::string out;
    // An exception must not leave this block, or the child would unwind into the caller's test
    // code.
    try {
      out = body();
    } catch (std::exception const& e) {
      out = std::string("exception: ") + e.what();
    }
    say(out);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading comes before waitpid(), since a child with more text than the pipe holds would block
  // in write() and never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, "child died: " + std::to_string(status) + " " + out};
  // A body may also skip by returning text that starts with "skip: ".
  if (out.rfind("skip: ", 0) == 0) return {true, out};
  return {false, out};
}

std::vector<std::string> veth_subnet(std::vector<std::string> const& extra) {
  std::vector<std::string> setup = {
      "ip link add v0 type veth peer name v1",
      "ip addr add 10.77.0.1/24 dev v0",
      "ip link set v1 up",
      "ip link set v0 up",
      "ip route add default dev v0",
  };
  for (auto const& a : extra) setup.push_back("ip addr add " + a + "/32 dev lo");
  return setup;
}

}  // namespace corvelle::kit
