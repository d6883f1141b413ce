#pragma once
// Puts one claimed build on one Tarvel: finds the Tarvel the job was claimed for, checks the sign-in, gets the
// build's verified file, decides whether the installed game must be removed first (and removes it when the
// user allowed that), uploads the file, waits until the Tarvel lists the game, and tells the page and the
// service how it goes. Every failure becomes an outcome after the service has been told; exactly one final
// report goes out on every path, and nothing is thrown.
#include "cloud/records_jobs.hpp"
#include "shared/core.hpp"
#include "shared/job_cancel.hpp"
#include "core/job_report.hpp"
#include "pipeline/artifact.hpp"
#include "pipeline/progress.hpp"
#include "tarvel/api.hpp"
#include "tarvel/client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::pipeline {

struct PipelineInputs {
  std::shared_ptr<core::Core> core;
  cloud::TarvelJobClaim claim;
  // The Tarvel the job was claimed for (its fingerprint). The claim's own `tarvelFingerprint` must equal it:
  // the service does not get to send the build to another Tarvel, or to make this computer probe an address.
  std::string claimed_fingerprint;
  std::shared_ptr<core::JobCancel> cancel;
  std::shared_ptr<core::JobReporter> reporter;
  bool remove_first = false;  // the user allowed removing the installed game first
  bool switching = false;     // the job replaces the installed game by a build of another channel
};

// The text of the failure when the claim names another Tarvel than the one claimed for.
inline constexpr std::string_view other_tarvel_text = "The service named another Tarvel for this job.";

runtime::Task<core::PipelineOutcome> run_install_pipeline(PipelineInputs inputs);

// What is kept of the Tarvel's answer to the upload: `appId` when the body is an object whose `appId` is a
// non-blank text (kept untrimmed), and the Tarvel's message by the rule for its refusals (a body without
// message keys is the message whole).
struct InstallReply {
  std::optional<std::string> app_id;
  std::optional<std::string> message;

  static InstallReply parse(std::string_view body);
  bool operator==(InstallReply const&) const = default;
};

// The text is present and its full Unicode upper case contains INSTALL_FAILED_VERSION_DOWNGRADE.
bool is_version_downgrade(std::optional<std::string_view> text);

// The first app, in list order, that is the installed build: its package matches (or its id is the reply's
// appId), and it reports no versionCode, the build's versionCode, or the build is a web game.
std::optional<tarvel::TarvelApp> find_installed_build(std::vector<tarvel::TarvelApp> const& apps,
                                                      ArtifactRequest const& request, InstallReply const& reply);

// Reads the Tarvel's app list every `poll` until it lists the installed build, or `wait` has passed, or the
// list cannot be read.
runtime::Task<void> wait_for_installed_app(tarvel::TarvelClient client, std::string token, ArtifactRequest request,
                                           InstallReply reply, std::chrono::milliseconds wait,
                                           std::chrono::milliseconds poll);

// Uploads the file as the one part "file" of a multipart form (application/zip, streamed in reads of up to
// 64 KiB, known length) with the install time-out, raising installing events and keeping the fraction.
runtime::Task<tarvel::TarvelResult<InstallReply>> install_on_tarvel(tarvel::TarvelClient client, std::string token,
                                                                    ArtifactRequest request,
                                                                    std::filesystem::path file, std::uint64_t length,
                                                                    std::shared_ptr<ProgressSink> sink,
                                                                    FractionCell fraction);

}  // namespace corvelle::pipeline
