#pragma once
// Runs a piece of a test in a child process inside a network namespace of its own, so that a subnet sweep
// or multicast traffic never reaches any real network. The child sets the namespace up with shell commands
// (ip ...), runs the body and hands its text back to the parent through a pipe.
//
// Call it before the test makes any thread: the child of a fork has only the forking thread.
#include <functional>
#include <string>
#include <vector>

namespace corvelle::kit {

struct PrivateNetResult {
  bool skipped = false;  // no namespace could be made here (no privilege, no ip tool); `text` says why
  std::string text;      // what the body returned, or why it was skipped
};

// In a fresh network namespace: runs each set-up command with /bin/sh (a failing one skips), then the body.
PrivateNetResult run_in_private_net(std::vector<std::string> const& setup, std::function<std::string()> body);

// The set-up of a /24 behind a veth pair: this end 10.77.0.1/24 with the default route, the peer end up but
// without an address, so the other hosts of the subnet stay silent (their ARP requests go unanswered); and
// each of `extra` (e.g. "10.77.0.5") as a host address of this computer, where fake servers can listen.
std::vector<std::string> veth_subnet(std::vector<std::string> const& extra);

}  // namespace corvelle::kit
