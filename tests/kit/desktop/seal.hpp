#pragma once
// Seals the whole test process into namespaces of its own before it makes any thread: a mount namespace (with a
// private /tmp, so X sockets, locks and scratch folders vanish with it), a network namespace where only the
// loopback device exists, and a PID namespace whose first process runs the tests. When that process ends, for
// any reason, the kernel ends every process of the namespace: no Xvfb, bus or app outlives its test.
//
// The end-to-end test programs call it first thing in main() (kit/desktop/e2e_main.cpp does); kit::Desktop
// refuses to start in a process that was not sealed.
#include <string>

namespace corvelle::kit {

// Seals the process. Returns in the sealed process (PID 1 of the new namespace); the original process stays
// outside, waits for it and exits with its status, so this returns only there. False (with `why`) when
// the namespaces cannot be made here (no privilege): the caller reports it.
bool seal_process(std::string& why);

// True in a process that seal_process() sealed.
bool process_sealed();

// In a sealed process without a desktop (kit::Desktop keeps its own): makes `text` this process's /etc/hosts
// (a file in its private /tmp bound over it; later calls rewrite that file). Throws std::runtime_error when the
// process is not sealed or the bind fails.
void use_hosts(std::string const& text);

}  // namespace corvelle::kit
