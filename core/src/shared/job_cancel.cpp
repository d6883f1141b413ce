/*
 * Settles the race between cancelling and committing a job, and keeps a locked map through which a
 * running job's handle is found by id.
 */
#include "shared/job_cancel.hpp"

namespace corvelle::core {

JobCancel::Request JobCancel::request_cancel() {
  State expected = State::running;
  // On failure the exchange writes the actual state into `expected`, which the last return then
  // reads to tell a repeated request from a late one.
  if (state_.compare_exchange_strong(expected, State::cancel_requested, std::memory_order_acq_rel)) {
    // Set after the state change, so a woken waiter already sees the cancel.
    woken_.set();
    return Request::requested;
  }
  return expected == State::cancel_requested ? Request::already_requested : Request::too_late;
}

bool JobCancel::commit() {
  State expected = State::running;
  if (state_.compare_exchange_strong(expected, State::committed, std::memory_order_acq_rel)) return true;
  // A repeated commit also returns true.
  return expected == State::committed;
}

void RunningJobs::insert(std::string const& job_id, std::shared_ptr<JobCancel> handle) {
  std::lock_guard lk(mu_);
  jobs_[job_id] = std::move(handle);
}

void RunningJobs::erase(std::string const& job_id) {
  std::lock_guard lk(mu_);
  jobs_.erase(job_id);
}

std::shared_ptr<JobCancel> RunningJobs::find(std::string const& job_id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job_id);
  // The caller gets shared ownership, so the handle outlives a concurrent erase.
  return it == jobs_.end() ? nullptr : it->second;
}

std::size_t RunningJobs::size() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

}  // namespace corvelle::core
