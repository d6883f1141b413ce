#pragma once
// Every call of the Corvelle service that is made for the signed-in account, each with its path, query, body
// and reply record. All go through `authorized` (a token of at least 30 s, one more attempt after a 401, 30 s
// per request, one resend for GET and PUT only) except the build download. Bodies that other modules build
// (desktop registration, job reports, Tarvel sync, push registration) are passed in as compact JSON text.
// No operation retries, waits or changes state on a failure beyond those rules.
#include "cloud/client.hpp"
#include "cloud/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvelle::cloud {

// Where a job was asked for; written as its text.
enum class JobSource { desktop, web, automatic, notice };
std::string_view job_source_text(JobSource source);  // "desktop", "web", "auto", "notice"

// https://…/v1/builds/{buildId}/download
std::string build_download_url(Cloud const& cloud, std::string_view build_id);

// GET v1/builds/{buildId}/download with a token of at least 60 s; one attempt, no 401 retry, no request
// time-out (the client's connect and read time-outs apply). Redirects (301, 302, 303, 307, 308) are followed up
// to 10 times, to https addresses only, with the token sent only while they stay at the service's origin (see
// cloud/redirect.hpp for the failure texts). Gives the final reply, whatever its status, with the body still to
// be read; SignedOut without a session, Unreachable when no reply came.
runtime::Task<Result<net::ResponseStream>> build_download(Cloud& cloud, std::string build_id);

// The same, keeping a transport failure as the HTTP client gave it (its kind tells a time-out from the rest);
// a failure to get the token stays a CloudError.
struct DownloadOpenError {
  std::variant<CloudError, net::Error> value;
};
[[noreturn]] void throw_exception_from_error(DownloadOpenError const& e, boost::source_location const& loc);
runtime::Task<boost::system::result<net::ResponseStream, DownloadOpenError>> open_build_download(Cloud& cloud,
                                                                                              std::string build_id);

// PUT v1/desktop with a desktop registration.
runtime::Task<Result<Desktop>> register_desktop(Cloud& cloud, std::string registration_json);

// PATCH v1/desktop/tarvel-jobs/{jobId} with a job report; the reply is dropped.
runtime::Task<Result<void>> report_job(Cloud& cloud, std::string job_id, std::string report_json);

// POST v1/desktop/tarvel-jobs/{jobId}/claim, no body (and no Content-Type).
runtime::Task<Result<TarvelJobClaim>> claim_job(Cloud& cloud, std::string job_id);

// PUT v1/desktop/tarvels/{fingerprint} with a Tarvel sync request.
runtime::Task<Result<TarvelSyncResponse>> sync_tarvel(Cloud& cloud, std::string fingerprint, std::string request_json);

// GET v1/desktop/update-rings?purposes=update,feedback
runtime::Task<Result<std::vector<UpdateRing>>> update_rings(Cloud& cloud);

// POST v1/desktop/update-rings/{ask} with {"tarvel"}; the reply is dropped.
runtime::Task<Result<void>> answer_ring(Cloud& cloud, std::string ask, std::string tarvel_id);

// GET v1/me/library, or v1/me/library?tarvel={id} for one Tarvel.
runtime::Task<Result<Library>> get_library(Cloud& cloud, std::optional<std::string> tarvel_id);
runtime::Task<Result<Library>> library(Cloud& cloud);

// GET v1/me/library, read for its realtime member.
runtime::Task<Result<LibraryRealtime>> realtime_config(Cloud& cloud);

// PUT v1/me/push-devices with a push registration; the reply is dropped.
runtime::Task<Result<void>> register_push_device(Cloud& cloud, std::string registration_json);

// DELETE v1/me/push-devices with {"provider","token"}; the reply is dropped.
runtime::Task<Result<void>> unregister_push_device(Cloud& cloud, std::string provider, std::string token);

// POST v1/me/realtime/auth with {"socketId","channelNames":[channel]}.
runtime::Task<Result<RealtimeAuthResponse>> realtime_auth(Cloud& cloud, std::string socket_id, std::string channel);

// The path of the job list: v1/me/tarvel-jobs, with "tarvel={id}" and/or "active=1" when asked.
std::string jobs_path(std::optional<std::string_view> tarvel_id, bool active_only);

// GET v1/me/tarvel-jobs[?tarvel={id}][&active=1]
runtime::Task<Result<std::vector<TarvelJob>>> jobs(Cloud& cloud, std::optional<std::string> tarvel_id,
                                                    bool active_only);

// The job creation body: tarvelId, appId, buildId (left out when absent), source.
std::string job_creation_body(std::string_view tarvel_id, std::string_view app_id,
                              std::optional<std::string_view> build_id, JobSource source);

// POST v1/me/tarvel-jobs
runtime::Task<Result<TarvelJob>> create_job(Cloud& cloud, std::string tarvel_id, std::string app_id,
                                            std::optional<std::string> build_id, JobSource source);

// GET v1/me/tarvel-jobs/{jobId}
runtime::Task<Result<TarvelJob>> job(Cloud& cloud, std::string job_id);

// DELETE v1/me/tarvel-jobs/{jobId}, no body; the reply is dropped.
runtime::Task<Result<void>> cancel_job(Cloud& cloud, std::string job_id);

}  // namespace corvelle::cloud
