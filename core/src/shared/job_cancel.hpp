#pragma once
// The cancel handle of one install job running in this process. The page's cancel command and the install
// pipeline race on it; every change is a compare-and-exchange on one state byte, so exactly one of
// "cancelled" and "committed to the Tarvel" wins.
#include "runtime/sync.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvelle::core {

class JobCancel {
 public:
  enum class State : std::uint8_t { running = 0, cancel_requested = 1, committed = 2 };
  enum class Request { requested, already_requested, too_late };

  // running -> cancel requested, waking every waiter. A second request succeeds without effect; a request
  // after the commit fails with too_late.
  Request request_cancel();
  // running -> committed, once the build is ready and before the Tarvel is touched. False when a cancel
  // was requested first (the job then ends cancelled).
  bool commit();
  State state() const { return state_.load(std::memory_order_acquire); }
  bool cancel_requested() const { return state() == State::cancel_requested; }
  // Waits until a cancel is requested. A request made before the wait is not missed.
  runtime::Task<bool> wait_cancelled() { return woken_.wait(); }
  runtime::Signal& signal() { return woken_; }

 private:
  std::atomic<State> state_{State::running};
  runtime::Signal woken_;
};

// The install jobs running in this process, by job id. The lock is held for single map operations only.
class RunningJobs {
 public:
  void insert(std::string const& job_id, std::shared_ptr<JobCancel> handle);
  void erase(std::string const& job_id);
  std::shared_ptr<JobCancel> find(std::string const& job_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<JobCancel>> jobs_;
};

}  // namespace corvelle::core
