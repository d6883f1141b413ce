/*
 * Checks how a local network sweep is planned: which hosts are probed for a given outgoing
 * address, and which of them get a second try. A table feeds plan_sweep made-up adapters, so those
 * results do not depend on the machine. The later cases ask the system itself, the last one from a
 * forked child in its own network namespace, which reports back as text through a pipe.
 */
#include "tarvel/sweep_plan.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace corvelle::tarvel;
using namespace corvelle::tarvel::discover;

namespace {

// Takes a dotted IPv4 literal only; any other text fails in value() or in std::get.
Ipv4Bytes ip(std::string const& text) { return std::get<Ipv4Bytes>(TarvelAddress::parse(text).value().host()); }

// One input and the plan expected from it. Without `own` there is no outgoing address; without
// `interfaces` the adapters could not be read, which still allows a /24 around the own address.
// first and last are written without the port.
struct PlanCase {
  std::string what;
  std::optional<std::string> own;
  std::optional<std::vector<InterfaceAddress>> interfaces;
  bool loopback;
  unsigned prefix;  // 0: nothing is swept
  std::string first, last;
  std::size_t count;
};

// Loopback comes first so that a plan which took the first adapter, instead of the one holding the
// address, would get the wrong prefix.
std::vector<InterfaceAddress> adapters(std::string const& address, unsigned prefix) {
  return {{"lo", ip("127.0.0.1"), 8}, {"eth0", ip(address), prefix}};
}

TEST(SweepPlan, BuildsTheHostListFromTheOutgoingAddress) {
  PlanCase const cases[] = {
      {"/8 clamps to /22", "10.1.2.3", adapters("10.1.2.3", 8), false, 22, "10.1.0.1", "10.1.3.254", 1022},
      {"/16 clamps to /22", "192.168.5.77", adapters("192.168.5.77", 16), false, 22, "192.168.4.1",
       "192.168.7.254", 1022},
      {"/22 stays", "172.20.9.9", adapters("172.20.9.9", 22), false, 22, "172.20.8.1", "172.20.11.254", 1022},
      {"/23 stays", "192.168.0.189", adapters("192.168.0.189", 23), false, 23, "192.168.0.1", "192.168.1.254", 510},
      {"/24 stays", "192.168.0.189", adapters("192.168.0.189", 24), false, 24, "192.168.0.1", "192.168.0.254", 254},
      {"/30 stays", "10.0.0.5", adapters("10.0.0.5", 30), false, 30, "10.0.0.5", "10.0.0.6", 2},
      {"/31 becomes /24", "10.0.0.5", adapters("10.0.0.5", 31), false, 24, "10.0.0.1", "10.0.0.254", 254},
      {"/32 becomes /24", "10.0.0.5", adapters("10.0.0.5", 32), false, 24, "10.0.0.1", "10.0.0.254", 254},
      {"/0 becomes /22", "10.0.0.5", adapters("10.0.0.5", 0), false, 22, "10.0.0.1", "10.0.3.254", 1022},
      {"no adapter has it", "10.9.9.9", adapters("10.0.0.5", 16), false, 24, "10.9.9.1", "10.9.9.254", 254},
      {"adapters unreadable", "10.9.9.9", std::nullopt, false, 24, "10.9.9.1", "10.9.9.254", 254},
      {"the first adapter with the address wins", "192.168.1.10",
       std::vector<InterfaceAddress>{{"a", ip("192.168.1.10"), 30}, {"b", ip("192.168.1.10"), 24}}, false, 30,
       "192.168.1.9", "192.168.1.10", 2},
      {"link-local /16", "169.254.10.10", adapters("169.254.10.10", 16), false, 22, "169.254.8.1",
       "169.254.11.254", 1022},
      {"172.31 is private", "172.31.255.1", adapters("172.31.255.1", 24), false, 24, "172.31.255.1",
       "172.31.255.254", 254},
      {"public", "8.8.8.8", adapters("8.8.8.8", 24), false, 0, "", "", 0},
      {"public even with loopback on", "203.0.113.7", adapters("203.0.113.7", 24), true, 0, "", "", 0},
      {"172.32 is public", "172.32.0.1", adapters("172.32.0.1", 24), false, 0, "", "", 0},
      {"172.15 is public", "172.15.0.1", adapters("172.15.0.1", 24), false, 0, "", "", 0},
      {"loopback with the switch off", "127.0.0.1", adapters("10.0.0.1", 24), false, 0, "", "", 0},
      {"loopback with the switch on", "127.0.0.1", adapters("10.0.0.1", 24), true, 22, "127.0.0.1", "127.0.3.254",
       1022},
      {"no outgoing address", std::nullopt, adapters("10.0.0.1", 24), false, 0, "", "", 0},
  };
  for (auto const& c : cases) {
    std::optional<Ipv4Bytes> own;
    if (c.own) own = ip(*c.own);
    SweepPlan plan = plan_sweep(own, c.interfaces, c.loopback);
    EXPECT_EQ(plan.own, own) << c.what;
    EXPECT_EQ(plan.prefix, c.prefix) << c.what;
    ASSERT_EQ(plan.hosts.size(), c.count) << c.what;
    // Cases without hosts stop here, as front, back and *own below need a plan that has some.
    if (c.count == 0) continue;
    EXPECT_EQ(plan.hosts.front().display(), c.first + ":8843") << c.what;
    EXPECT_EQ(plan.hosts.back().display(), c.last + ":8843") << c.what;
    for (std::size_t i = 1; i < plan.hosts.size(); ++i) {
      auto a = std::get<Ipv4Bytes>(plan.hosts[i - 1].host());
      auto b = std::get<Ipv4Bytes>(plan.hosts[i].host());
      ASSERT_LT(a, b) << c.what << ": ascending";
      ASSERT_EQ(plan.hosts[i].port(), default_port);
    }
    // This computer's own address is probed like every other host.
    EXPECT_NE(std::find(plan.hosts.begin(), plan.hosts.end(), TarvelAddress(*own, default_port)), plan.hosts.end())
        << c.what;
  }
}

TEST(SweepPlan, ClampsPrefixes) {
  // The pairs lie on both sides of each change: up to 21 becomes 22, 22 to 30 stay, and 31 and 32
  // become 24.
  std::pair<unsigned, unsigned> const cases[] = {{0, 22},  {8, 22},  {21, 22}, {22, 22}, {23, 23},
                                                 {24, 24}, {29, 29}, {30, 30}, {31, 24}, {32, 24}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_prefix(in), out) << in;
}

TEST(SweepPlan, SecondPassHasTheSilentHostsOnlyWhenNothingWasFound) {
  auto a = TarvelAddress(ip("10.0.0.3"), default_port);
  auto b = TarvelAddress(ip("10.0.0.1"), default_port);
  auto c = TarvelAddress(ip("10.0.0.2"), default_port);

  SweepPasses quiet;
  quiet.record(a, ProbeEnd::silent);
  quiet.record(c, ProbeEnd::other);
  quiet.record(b, ProbeEnd::silent);
  EXPECT_EQ(quiet.second_pass(), (std::vector<TarvelAddress>{a, b}));  // in the order they fell silent

  SweepPasses refused;
  refused.record(a, ProbeEnd::other);
  EXPECT_TRUE(refused.second_pass().empty());

  SweepPasses found;
  found.record(a, ProbeEnd::silent);
  // Found between two silent hosts, to show that one hit cancels the second pass for those
  // recorded before it and after it.
  found.record(b, ProbeEnd::found);
  found.record(c, ProbeEnd::silent);
  EXPECT_TRUE(found.second_pass().empty());
}

TEST(SweepPlan, ListsTheLoopbackAdapter) {
  auto list = list_interfaces();
  ASSERT_TRUE(list);
  bool lo = false;
  for (auto const& i : *list) lo = lo || (i.address == ip("127.0.0.1") && i.prefix == 8);
  EXPECT_TRUE(lo);
}

// The real path, in a network namespace of the test's own with one private address (as the sealed test run
// allows): the outgoing address and prefix come from the system. Connecting a UDP socket sends nothing, and
// whatever would be sent dies in the dummy device.
TEST(SweepPlan, PlansFromTheSystemInAPrivateNamespace) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // unshare changes the network of the calling process, so it happens in a child and the test
  // program keeps its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Ends the child, so nothing after a call to say runs. _exit skips the exit handlers and
    // buffered output inherited from the parent. The status is 0 even for "fail: ", since the
    // parent judges by the text.
    auto say = [&](std::string const& s) {
      (void)!::write(fds[1], s.data(), s.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNET) != 0) say("skip: no network namespace here");
    // Without any route there is no outgoing address, and so no sweep.
    if (::system("ip link set lo up") != 0) say("skip: no ip tool");
    // Even with the loopback switch on, no outgoing address means no hosts.
    if (outgoing_ipv4() || !plan_sweep_here(true).hosts.empty()) say("fail: a plan without a route");
    // A dummy device where the kernel has one; otherwise the address and the route on loopback.
    if (::system("ip link add d0 type dummy 2>/dev/null && ip addr add 10.77.0.1/24 dev d0 && ip link set d0 up && "
                 "ip route add default dev d0") != 0 &&
        ::system("ip addr add 10.77.0.1/24 dev lo && ip route add default dev lo src 10.77.0.1") != 0)
      say("skip: cannot add an address");
    auto own = outgoing_ipv4();
    if (!own || *own != Ipv4Bytes{10, 77, 0, 1}) say("fail: outgoing address");
    auto plan = plan_sweep_here(false);
    say(std::to_string(plan.prefix) + " " + std::to_string(plan.hosts.size()) + " " +
        (plan.hosts.empty() ? "" : plan.hosts.front().display() + " " + plan.hosts.back().display()));
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // Reads until end of file, which comes only when every write end is closed; that is why the
  // parent closes its own copy first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Skips and failures also exit with 0, so anything else means that the child died before it
  // could report.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A "fail: " text is not caught here; it falls through to the comparison below, which prints it.
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  EXPECT_EQ(out, "24 254 10.77.0.1:8843 10.77.0.254:8843");
}

}  // namespace
