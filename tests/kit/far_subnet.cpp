/*
 * Joins the calling thread's network namespace to a second one that a dedicated thread creates for
 * itself. The constructor waits for that thread to report its id or an error, pushes one end of
 * the link into its namespace, then configures both ends. Far-side work goes through a job queue
 * guarded by mu_, and cv_ signals start, new jobs, finished jobs and shutdown.
 */
#include "kit/far_subnet.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace corvelle::kit {
namespace {

// Runs a shell command in the calling thread's network namespace (a forked child keeps its creator's);
// its output becomes the error text.
void shell(std::string const& command) {
  std::string full = "PATH=/usr/sbin:/usr/bin:/sbin:/bin; " + command + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) throw std::runtime_error("FarSubnet: cannot run: " + command);
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  // This is a wait status, not an exit code: a command that exits with 2 gives 512. Comparing with
  // zero also catches death by a signal and pclose's own -1.
  int status = ::pclose(p);
  if (status != 0) throw std::runtime_error("FarSubnet: `" + command + "` failed: " + out);
}

}  // namespace

FarSubnet::FarSubnet() {
  thread_ = std::thread([this] { far_thread_main(); });
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return started_; });
  }
  // The far thread has already returned in this case, so the join ends promptly. It is needed
  // because destroying a joinable std::thread terminates the process.
  if (!start_error_.empty()) {
    thread_.join();
    throw std::runtime_error("FarSubnet: " + start_error_);
  }
  // The path names the thread, not just the process, because unshare moved that one thread alone.
  std::string far_ns = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(far_tid_) + "/ns/net";
  try {
    shell("ip link add v0 type veth peer name v1 netns " + far_ns);
    shell(std::string("ip addr add ") + near_address + "/24 dev v0");
    shell("ip link set v0 up");
    shell("ip route add default dev v0");
    run_on_far_thread([] {
      shell("ip link set lo up");
      shell("ip link set v1 up");
      shell("ip route add 10.77.0.0/24 dev v1");
    });
  } catch (...) {
    ::system("PATH=/usr/sbin:/sbin:/usr/bin:/bin ip link del v0 >/dev/null 2>&1");
    {
      // A throwing constructor never reaches the destructor, so the thread has to be stopped and
      // joined here.
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    throw;
  }
}

FarSubnet::~FarSubnet() {
  (void)::system("PATH=/usr/sbin:/sbin:/usr/bin:/bin ip link del v0 >/dev/null 2>&1");
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FarSubnet::add_address(std::string const& host) {
  run_on_far_thread([&] { shell("ip addr add " + host + "/32 dev v1"); });
}

void FarSubnet::remove_address(std::string const& host) {
  run_on_far_thread([&] { shell("ip addr del " + host + "/32 dev v1"); });
}

void FarSubnet::run_on_far_thread(std::function<void()> const& job) {
  // Queueing from the far thread would wait forever for a job that only this thread can run.
  if (std::this_thread::get_id() == thread_.get_id()) {  // e.g. an address change inside run_far
    job();
    return;
  }
  std::exception_ptr failure;
  bool done = false;
  std::unique_lock lk(mu_);
  // Capturing locals by reference works because the caller stays blocked until done is set, after
  // the job's last use of them.
  jobs_.push_back([&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard inner(mu_);
    done = true;
    cv_.notify_all();
  });
  cv_.notify_all();
  cv_.wait(lk, [&] { return done; });
  lk.unlock();
  if (failure) std::rethrow_exception(failure);
}

void FarSubnet::far_thread_main() {
  std::unique_lock lk(mu_);
  if (::unshare(CLONE_NEWNET) != 0) start_error_ = std::string("no network namespace: ") + std::strerror(errno);
  far_tid_ = static_cast<int>(::syscall(SYS_gettid));
  started_ = true;
  cv_.notify_all();
  if (!start_error_.empty()) return;
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    // Jobs still queued at shutdown are run first; the loop ends once the queue is empty.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job locks mu_ itself to report completion, so holding it here would deadlock.
    lk.unlock();
    job();
    lk.lock();
  }
}

}  // namespace corvelle::kit
