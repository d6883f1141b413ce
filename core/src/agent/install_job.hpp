#pragma once
// One claimed install job carried to its end on this computer: the install pipeline, the job's final record
// and progress, a sync of the Tarvel after a successful install, the log line, freeing the Tarvel, the notice
// for the user and a wake-up of the agent. No outcome skips the last four.
#include "agent/agent.hpp"
#include "cloud/records.hpp"
#include "shared/job_cancel.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvelle::agent {

// What a successful claim hands to its install job.
struct InstallHandover {
  cloud::TarvelJobClaim claim;
  std::string job_id;       // the claim's job id
  std::string fingerprint;  // the Tarvel the claim was made for
  std::optional<std::string> tarvel_name;
  AgentHandle agent;
  bool remove_first = false;
  bool switching = false;
  // Made by the claim and already in Core's running jobs under job_id.
  std::shared_ptr<core::JobCancel> cancel;
};

runtime::Task<void> run_install_job(InstallHandover handover);

}  // namespace corvelle::agent
