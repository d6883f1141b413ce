/*
 * Turns a list of services into one JSON argument, starts a Python child with it and follows that
 * child through two pipes. The constructor reports no error: after a failed start, ready() returns
 * false. ready() waits for the child's first output line, and the destructor closes the pipes
 * before it waits for the child to exit. The namespace check stands apart and shares no state with
 * the class.
 */
#include "kit/mdns_responder.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

extern char** environ;

namespace corvelle::kit {

using namespace std::chrono_literals;

bool in_sealed_namespace() {
  auto* names = ::if_nameindex();
  if (!names) return false;
  int count = 0;
  bool only_lo = true;
  // The array ends at an entry whose index is 0. An eth0 beside lo clears only_lo; an empty array
  // leaves it true, so the count is tested too.
  for (auto* n = names; n->if_index != 0; ++n, ++count) only_lo = only_lo && std::string_view(n->if_name) == "lo";
  ::if_freenameindex(names);
  if (!only_lo || count != 1) return false;

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool ok = true;
  bool any = false;
  for (auto* i = list; i; i = i->ifa_next) {
    any = true;
    unsigned want = IFF_UP | IFF_LOOPBACK | IFF_MULTICAST;
    // One interface can appear several times, once per address, and each entry must carry all
    // three flags.
    ok = ok && (i->ifa_flags & want) == want;
  }
  ::freeifaddrs(list);
  return ok && any;
}

namespace {

std::string quoted(std::string const& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

MdnsResponder::MdnsResponder(std::vector<MdnsService> const& services) {
  std::string json = "[";
  for (auto const& s : services) {
    if (json.size() > 1) json += ",";
    json += "{\"type\":" + quoted(s.type) + ",\"name\":" + quoted(s.name) + ",\"host\":" + quoted(s.host) +
            ",\"port\":" + std::to_string(s.port) + ",\"addresses\":[" + (s.address.empty() ? "" : quoted(s.address)) +
            "],\"txt\":{";
    bool first = true;
    for (auto const& [k, v] : s.txt) {
      json += (first ? "" : ",") + quoted(k) + ":" + quoted(v);
      first = false;
    }
    json += "}}";
  }
  json += "]";

  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, which would otherwise hold its own
  // input open and never see it close. The dup2 actions leave descriptors 0 and 1 open across the
  // exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = std::string(CORVELLE_TEST_DATA_DIR) + "/mdns_responder.py";
  char const* argv[] = {"/usr/bin/python3", script.c_str(), json.c_str(), nullptr};
  if (::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

MdnsResponder::~MdnsResponder() {
  // Closing its standard input ends the responder, which says goodbye to the link first.
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  // With pid_ at -1, kill() would signal every process it may reach.
  if (pid_ <= 0) return;
  // 100 waits of 0.1 s give the child about ten seconds before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(100'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool MdnsResponder::ready() {
  std::string got;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The 30 s cover the whole line, not each read. A negative timeout would make poll() wait
    // without limit.
    if (left <= 0ms || stdout_ < 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[64];
    ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.rfind("ready", 0) == 0;
}

}  // namespace corvelle::kit
