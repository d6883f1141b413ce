/*
 * Hands a job's final progress to the Host and keeps it under a mutex until its job is taken out.
 */
#include "agent/install_job_pipeline.hpp"

namespace corvelle::agent {

runtime::Task<JobOutcome> run_pipeline(InstallHandover const& h, std::shared_ptr<core::JobCancel> cancel,
                                       std::shared_ptr<LatestProgress> latest) {
  (void)h;
  (void)latest;
  JobOutcome o;
  if (cancel->cancel_requested()) {
    o.kind = JobOutcome::Kind::cancelled;
    co_return o;
  }
  o.kind = JobOutcome::Kind::failed;
  o.failure_message = "Installing is not built into this version yet.";
  co_return o;
}

void report_final(std::shared_ptr<LatestProgress> const& latest, core::Host& host, core::JobProgress progress) {
  // Called before the lock is taken, so the Host's code does not run while mu is held.
  host.job_progress(progress);
  std::lock_guard lk(latest->mu);
  latest->progress = std::move(progress);
}

std::optional<cloud::TarvelJob> take_latest(std::shared_ptr<LatestProgress> const& latest) {
  std::lock_guard lk(latest->mu);
  // Moving from an optional would leave it engaged; the exchange empties it, so a second take
  // gives none.
  auto p = std::exchange(latest->progress, std::nullopt);
  if (!p) return std::nullopt;
  return std::move(p->job);
}

}  // namespace corvelle::agent
