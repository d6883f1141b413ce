/*
 * Runs one install job as nested coroutines: run_install_pipeline builds the shared Run and
 * catches exceptions, run_steps settles the Tarvel and the sign-in, and install_steps gets the
 * file, commits, uploads and waits. The Run lives in the outermost coroutine's frame and is passed
 * down by reference. Each level hands back a PipelineOutcome; run_steps then releases the file and
 * sends the final report, while its early exits have reported through report_job_failed. The
 * commit splits the work: a cancel before it ends the job, and after it the flag is not read
 * again.
 */
#include "pipeline/install.hpp"

#include "cloud/session.hpp"
#include "core/resolve.hpp"
#include "pipeline/file_error.hpp"
#include "runtime/sync.hpp"
#include "tarvel/tokens.hpp"
#include "util/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <exception>

namespace corvelle::pipeline {

namespace fs = std::filesystem;
using core::InstallStep;
using core::PipelineOutcome;

namespace {

constexpr std::size_t report_message_chars = 8000;

std::optional<std::string> cut_message(std::optional<std::string> const& text) {
  // An absent text stays absent, so the report can tell it from an empty one.
  if (!text) return std::nullopt;
  return std::string(util::utf8::cut_chars(*text, report_message_chars));
}

// The final report of an outcome.
core::JobReport final_report(PipelineOutcome const& outcome) {
  core::JobReport r;
  if (auto const* installed = outcome.get_if<PipelineOutcome::Installed>()) {
    r.status = core::JobStatus::installed;
    r.tarvel_message = cut_message(installed->message);
  } else if (auto const* needs = outcome.get_if<PipelineOutcome::NeedsRemoval>()) {
    // A needed removal goes out with the status failed; remove_first is what tells it from a plain
    // failure.
    r.status = core::JobStatus::failed;
    r.remove_first = needs->reason;
    r.tarvel_message = cut_message(needs->message);
  } else if (auto const* failed = outcome.get_if<PipelineOutcome::Failed>()) {
    r.status = core::JobStatus::failed;
    // The Tarvel's own words win over the general message, which is the fallback, so a failed
    // report carries a text either way.
    r.tarvel_message = cut_message(failed->failure.tarvel_message ? failed->failure.tarvel_message
                                                                  : std::optional(failed->failure.message));
  } else {
    r.status = core::JobStatus::cancelled;
  }
  return r;
}

// What a refused upload means for the job.
PipelineOutcome upload_refused(tarvel::TarvelError const& error, bool switching) {
  auto f = failure_from_tarvel_error(error);
  bool refused = error.kind == tarvel::TarvelError::Kind::Refused;
  // Tested before the status, so even a 500 whose text holds the downgrade code asks for removal,
  // switching or not.
  if (refused && is_version_downgrade(error.message))
    return PipelineOutcome::NeedsRemoval{core::RemoveFirstReason::older_build, f.tarvel_message};
  // A 401 (the token is no longer accepted) or a failing Tarvel says nothing about the installed game, so
  // only other worded refusals ask the user to remove it first.
  bool unrelated = refused && (error.status == 401 || error.status >= 500);
  // tarvel_message is set only for a refusal that came with words. While switching, a worded 409
  // therefore gives NeedsRemoval, but a worded 503, a 401 or a refusal without words stays Failed.
  if (switching && f.tarvel_message && !unrelated)
    return PipelineOutcome::NeedsRemoval{core::RemoveFirstReason::switch_refused, f.tarvel_message};
  return PipelineOutcome(std::move(f));
}

// The state of one run, carried from step to step.
struct Run {
  PipelineInputs in;
  // Refers to the object that in.core keeps alive.
  core::Core& core;
  core::ReportTarget target;
  std::shared_ptr<ProgressSink> sink;
  // Empty until steps 1 and 2 have passed; install_steps dereferences it without a check, so it
  // must be set before that call.
  std::optional<ArtifactRequest> request;
  bool obtained = false;  // step 8 ran: the job counts as a user of the build's file
  // Set only once obtain_artifact gave a path. With obtained true and no path, the job's use of
  // the file must still be released.
  std::optional<fs::path> file;

  void step(InstallStep s, std::optional<std::uint64_t> done = std::nullopt,
            std::optional<std::uint64_t> total = std::nullopt) {
    (*sink)(StepEvent{s, done, total, false});
  }
};

// Steps 5 to 13; gives the outcome, with which clean-up and the final report follow. `skip_cleanup` is set
// when the file was dealt with already (a cancel at the commit).
runtime::Task<PipelineOutcome> install_steps(Run& run, tarvel::TarvelClient client, std::string token,
                                             bool& skip_cleanup) {
  auto& core = run.core;
  auto& request = *run.request;
  auto& cancel = *run.in.cancel;

  // 5. Signature.
  if (!request.remove_first && request.installed_cert) {
    // A build without a recorded certificate is compared as "developer", so it passes only if the
    // installed game reports exactly that text. The comparison is skipped when the game will be
    // removed anyway or its certificate is unknown.
    std::string expected = request.signing_cert.value_or("developer");
    if (*request.installed_cert != expected)
      co_return PipelineOutcome::NeedsRemoval{core::RemoveFirstReason::signature_changed, std::nullopt};
  }
  // 6. Cancel.
  if (cancel.cancel_requested()) co_return PipelineOutcome::Cancelled{};
  // 7. The Tarvel answers with its token.
  {
    // The list itself is not used: the call shows that the Tarvel answers and takes the token
    // before time is spent on a download.
    auto listed = co_await tarvel::api::list_apps(client, token);
    if (!listed) co_return PipelineOutcome(failure_from_tarvel_error(listed.error()));
  }
  // 8. The build's file.
  run.obtained = true;
  // The obtained flag goes up before this call because the job becomes a user of the file even if
  // the call fails or throws up a cancelled outcome.
  auto obtained = co_await obtain_artifact(core, request, run.in.cancel, run.sink, run.target);
  if (auto const* outcome = std::get_if<PipelineOutcome>(&obtained)) co_return *outcome;
  run.file = std::get<fs::path>(obtained);
  // 9. Commit: from here on the job cannot be cancelled.
  if (!cancel.commit()) {
    // A cancel got in before the commit. The file is released here, and skip_cleanup keeps
    // run_steps from releasing the same use a second time.
    co_await release_artifact(core, request, run.file, true);
    skip_cleanup = true;
    co_return PipelineOutcome::Cancelled{};
  }
  // 10. Remove first.
  if (request.remove_first) {
    run.step(InstallStep::removing);
    // Read again because the list from step 7 dates from before the download. If no app matches
    // the package, there is nothing to remove and the upload goes ahead.
    auto listed = co_await tarvel::api::list_apps(client, token);
    if (!listed) co_return PipelineOutcome(failure_from_tarvel_error(listed.error()));
    auto const& apps = listed->apps;
    auto it = std::find_if(apps.begin(), apps.end(),
                           [&](tarvel::TarvelApp const& a) { return a.matches_package(request.package_name); });
    if (it != apps.end()) {
      auto removed = co_await tarvel::api::remove_app(client, token, it->id);
      if (!removed) {
        auto const& e = removed.error();
        // A 404 means that the game went away between the list and the removal, which is the state
        // wanted here; other errors end the job.
        bool gone = e.kind == tarvel::TarvelError::Kind::Refused && e.status == 404;
        if (!gone) co_return PipelineOutcome(failure_from_tarvel_error(e));
      }
    }
  }
  // 11. Upload.
  {
    // progress_report_loop sends only values above 0, so the starting 0 has to come from here. The
    // result is dropped because a lost progress report must not stop the install.
    core::JobReport report;
    report.status = core::JobStatus::installing;
    report.progress = 0.0;
    auto sent = co_await core::report_job_state(run.target, std::move(report));
    (void)sent;
  }
  auto size_of = [file = *run.file] {
    std::error_code ec;
    auto n = fs::file_size(file, ec);
    return ec ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(n);
  };
  auto sized = co_await runtime::run_blocking(std::move(size_of));
  // The outer value is missing when the blocking task died, the inner one when the size could not
  // be read. Both fall back to the size from the claim; install_on_tarvel makes its own check of
  // the file.
  std::uint64_t length = sized && *sized ? **sized : request.size;
  run.step(InstallStep::installing, std::uint64_t{0}, length);
  auto fraction = make_fraction_cell();
  // This only creates the coroutine; it is awaited together with the reports below. Both sides
  // share the fraction cell: the upload writes it and the reports read it.
  auto upload = install_on_tarvel(client, token, request, *run.file, length, run.sink, fraction);
  auto uploaded = co_await with_progress_reports(std::move(upload), run.target, fraction, core::JobStatus::installing,
                                                 core.timings.progress_report_interval);
  if (!uploaded) co_return upload_refused(uploaded.error(), request.switching);
  // 12. Finishing.
  run.step(InstallStep::finishing);
  // Gives no result on purpose: the Tarvel has accepted the upload, so the job counts as installed
  // even if the game is not listed in time.
  co_await wait_for_installed_app(client, token, request, *uploaded, core.timings.app_list_wait,
                                  core.timings.app_list_poll_interval);
  // 13.
  co_return PipelineOutcome::Installed{uploaded->message};
}

runtime::Task<PipelineOutcome> run_steps(Run& run) {
  auto& core = run.core;
  auto const& claim = run.in.claim;

  // 1. The Tarvel the job was claimed for, and only that one.
  auto const& fingerprint = claim.tarvel_fingerprint;
  // Equality alone would let through two equal texts that are not fingerprints, hence the format
  // test as well.
  if (!tarvel::tokens::is_fingerprint(fingerprint) || fingerprint != run.in.claimed_fingerprint) {
    auto error = core::CoreError::make(core::codes::error, std::string(other_tarvel_text));
    // This tells the service and gives back the failure to return, so the early exits must not go
    // on to step 15, which would report a second time.
    auto failed = co_await core::report_job_failed(run.target, std::move(error));
    co_return PipelineOutcome(std::move(failed));
  }
  auto resolved = co_await core::resolve_tarvel(core, claim.tarvel_fingerprint);
  if (!resolved) {
    auto failed = co_await core::report_job_failed(run.target, resolved.error());
    co_return PipelineOutcome(std::move(failed));
  }
  // 2. Signed in. The download takes a fresh token of its own right before its GET.
  auto token = co_await cloud::access_token(*core.cloud, 60'000);
  // There are two ways to have no token: the call failed, or it worked and nobody is signed in,
  // which becomes SignedOut. Only the token's presence matters here.
  if (!token || !*token) {
    cloud::CloudError cause = token ? cloud::CloudError(cloud::CloudError::SignedOut{}) : token.error();
    auto error = core::from_cloud_error(std::move(cause));
    auto failed = co_await core::report_job_failed(run.target, std::move(error));
    co_return PipelineOutcome(std::move(failed));
  }
  // 3, 4.
  run.request = make_artifact_request(claim, run.in.remove_first, run.in.switching);
  run.step(InstallStep::preparing);

  bool skip_cleanup = false;
  auto outcome = co_await install_steps(run, resolved->client, resolved->token, skip_cleanup);

  // 14. Clean-up: the file stays for a job that needs the game removed first (a later attempt reuses it).
  if (run.obtained && !skip_cleanup) {
    bool remove = outcome.is<PipelineOutcome::Failed>() || outcome.is<PipelineOutcome::Cancelled>() ||
                  (outcome.is<PipelineOutcome::Installed>() && !core.switches.keep_artifacts);
    // Called even when the file stays, because it also ends this job's use of the file.
    co_await release_artifact(core, *run.request, run.file, remove);
  }
  // 15.
  auto report = final_report(outcome);
  auto sent = co_await core::report_job_state(run.target, std::move(report));
  (void)sent;
  co_return outcome;
}

}  // namespace

InstallReply InstallReply::parse(std::string_view body) {
  InstallReply r;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  // With an error code, parse does not throw on a body that is not JSON; app_id then stays empty
  // and the message is still taken from the raw body.
  if (!ec && v.is_object()) {
    if (auto const* id = v.as_object().if_contains("appId"); id && id->is_string()) {
      std::string text(id->get_string());
      if (!util::utf8::is_blank(text)) r.app_id = std::move(text);
    }
  }
  r.message = tarvel::api::body_message(body);
  return r;
}

bool is_version_downgrade(std::optional<std::string_view> text) {
  // Upper-casing first makes "Failure [install_failed_version_downgrade]" count too.
  return text && util::utf8::to_upper(*text).find("INSTALL_FAILED_VERSION_DOWNGRADE") != std::string::npos;
}

std::optional<tarvel::TarvelApp> find_installed_build(std::vector<tarvel::TarvelApp> const& apps,
                                                      ArtifactRequest const& request, InstallReply const& reply) {
  for (auto const& app : apps) {
    bool identity = app.matches_package(request.package_name) || (reply.app_id && app.id == *reply.app_id);
    // For a native build with version code 42, a listed 41 is the old game and is passed over,
    // while 42 or no version code matches. A web game matches at any version.
    bool version = !app.version_code || *app.version_code == request.version_code || !request.native;
    if (identity && version) return app;
  }
  return std::nullopt;
}

runtime::Task<void> wait_for_installed_app(tarvel::TarvelClient client, std::string token, ArtifactRequest request,
                                           InstallReply reply, std::chrono::milliseconds wait,
                                           std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto listed = co_await tarvel::api::list_apps(client, token);
    // A failed or unrecognised list ends the wait at once, without another try.
    if (!listed || !listed->recognised) co_return;
    if (find_installed_build(listed->apps, request, reply)) co_return;
    // Stops when the next read would fall past the deadline. With a wait of 10 s, a poll of 3 s
    // and instant replies, reads happen at 0, 3, 6 and 9 s, and 12 > 10 ends it. Even a wait of 0
    // gets one read.
    if (std::chrono::steady_clock::now() + poll > deadline) co_return;
    if (!co_await runtime::sleep(poll)) co_return;
  }
}

runtime::Task<tarvel::TarvelResult<InstallReply>> install_on_tarvel(tarvel::TarvelClient client, std::string token,
                                                                    ArtifactRequest request, fs::path file,
                                                                    std::uint64_t length,
                                                                    std::shared_ptr<ProgressSink> sink,
                                                                    FractionCell fraction) {
  // 1. A readable regular file (a link counts as what it leads to).
  auto check = [file]() -> std::optional<std::string> {
    std::error_code ec;
    auto st = fs::status(file, ec);
    if (ec) return error_kind_text(ec);
    if (!fs::is_regular_file(st)) return std::string("not a file");
    return std::nullopt;
  };
  auto checked = co_await runtime::run_blocking(std::move(check));
  // The outer value is missing when the blocking task died; an inner text is the reason the file
  // cannot be used, so an empty inner value means go on.
  if (!checked) co_return tarvel::TarvelError::file("other error");
  if (*checked) co_return tarvel::TarvelError::file(**checked);

  // 2, 3.
  net::Request upload = client.request("POST", "v1/apps");
  tarvel::api::bearer(upload, token);
  upload.body = net::MultipartFileBody{"file", artifact_file_name(request.name), "application/zip", file};
  upload.upload_progress = [sink, fraction, length](std::uint64_t done, std::uint64_t total) {
    // Caps the count at the file's length while the end is judged by the uncapped numbers. With
    // length 1000 and total 1200, done 1100 shows 1000 of 1000 but does not yet end the transfer.
    std::uint64_t sent = std::min(done, length);
    // Both counts are present, so fraction_of has a value, 0.0 for a length of 0. Relaxed order is
    // enough because no other data is published through this number.
    fraction->store(*fraction_of(sent, length), std::memory_order_relaxed);
    (*sink)(StepEvent{InstallStep::installing, sent, length, done >= total});
  };
  // 4.
  auto sent = co_await client.send(std::move(upload), client.install_timeout, tarvel::large_reply_cap);
  if (!sent) co_return sent.error();
  // 5.
  co_return InstallReply::parse(sent->body);
}

runtime::Task<PipelineOutcome> run_install_pipeline(PipelineInputs inputs) {
  // Copied first because the next statement moves inputs away; from there on its contents are
  // reached through run.in.
  auto core_ptr = inputs.core;
  Run run{std::move(inputs), *core_ptr, {}, nullptr, std::nullopt, false, std::nullopt};
  run.target = core::ReportTarget{run.in.claim.job.id, core_ptr->cloud, core_ptr->timings.report_retry_pause};
  run.sink = std::make_shared<ProgressSink>(run.in.claim.job, run.in.reporter, core_ptr->timings.progress_window);

  // Nothing escapes to the job: an unexpected exception still ends in one final report.
  std::optional<PipelineOutcome> outcome;
  // A catch handler cannot contain co_await, so the text is kept here and the report is sent after
  // the try block.
  std::string unexpected;
  try {
    outcome = co_await run_steps(run);
  } catch (std::exception const& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown failure";
  }
  // A normal return means that the final report was already sent further down.
  if (outcome) co_return *outcome;
  PipelineOutcome failed(failure("The install stopped unexpectedly (" + unexpected + ")."));
  auto report = final_report(failed);
  auto sent = co_await core::report_job_state(run.target, std::move(report));
  (void)sent;
  co_return failed;
}

}  // namespace corvelle::pipeline
