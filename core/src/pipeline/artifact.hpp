#pragma once
// The build's package file on this computer: the artifacts folder, its file names, reusing a verified file an
// earlier attempt left, downloading into a partial file while the SHA-256 digest is computed alongside, the
// checksum check, and putting the finished file in place.
//
// Files in {cache}/artifacts:
//   {build id}.{job id}.part           while that job downloads the build (only one job at a time does)
//   {build id}-{artifact_file_name}    a download that passed its checksum
// Both ids pass is_safe_artifact_id, so no name leaves the folder.
#include "cloud/operations.hpp"
#include "cloud/records_jobs.hpp"
#include "shared/core.hpp"
#include "shared/job_cancel.hpp"
#include "core/job_report.hpp"
#include "pipeline/progress.hpp"
#include "runtime/runtime.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace corvelle::pipeline {

// What the install takes from the claim.
struct ArtifactRequest {
  bool native = true;  // the app's platform is not exactly "web"
  std::int64_t version_code = 0;
  std::string build_id;
  std::string name;  // artifact_file_name of "{slug or app id}-{versionName}-{versionCode}.{apk|webapp.zip}"
  std::string package_name;
  std::optional<std::string> sha256;
  std::optional<std::string> signing_cert;
  std::optional<std::string> installed_cert;
  std::uint64_t size = 0;  // the build's size, 0 when negative
  bool remove_first = false;
  bool switching = false;
  std::string job_id;  // names the job's partial file
};

ArtifactRequest make_artifact_request(cloud::TarvelJobClaim const& claim, bool remove_first, bool switching);

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool is_safe_artifact_id(std::string_view id);
// Every character (a byte that is not UTF-8 counting as one) other than ASCII letters, digits, ".", "_", "-"
// becomes "_"; the last 80 characters are kept; leading dots go; an empty result is "artifact".
std::string artifact_file_name(std::string_view text);

std::filesystem::path artifacts_dir(core::Core const& core);
std::filesystem::path partial_path(std::filesystem::path const& folder, ArtifactRequest const& request);
std::filesystem::path finished_path(std::filesystem::path const& folder, ArtifactRequest const& request);

// The first (in path order) regular file, or link to one, named "{build id}-..." with a valid UTF-8 name not
// ending in ".part"; none for an unsafe id or a folder that cannot be listed.
std::optional<std::filesystem::path> find_existing_download(std::filesystem::path const& folder,
                                                            std::string_view build_id);

// The file's SHA-256 as 64 lower-case hexadecimal characters, read 1 MiB at a time on the blocking pool.
runtime::Task<boost::system::result<std::string, std::error_code>> hash_file(std::filesystem::path path);
// The same, on the calling thread.
boost::system::result<std::string, std::error_code> hash_file_now(std::filesystem::path const& path);

// Checks a computed digest against the recorded checksum: a recorded text that is not 64 hexadecimal
// characters is malformed; otherwise they must be equal without regard to ASCII case. Nothing recorded passes.
boost::system::result<void, core::InstallFailure> check_digest(std::optional<std::string> const& recorded,
                                                               std::string_view computed);
// hash_file, then check_digest. An unreadable file, or a hashing task that died ("other error"), fails with
// "The file could not be read ({kind})."
runtime::Task<boost::system::result<void, core::InstallFailure>> verify_artifact_checksum(
    std::filesystem::path path, std::optional<std::string> recorded);

// A finished download: the digest computed while it was written.
struct Downloaded {
  std::string sha256;
  std::uint64_t bytes = 0;
};
using DownloadResult = std::variant<Downloaded, core::PipelineOutcome>;

// GETs the build (a fresh token of at least 60 s, the service client's connect and read time-outs, no
// overall one) into the partial file, writing each chunk and feeding it to SHA-256 on the blocking pool
// while the next one arrives. Cancellable while waiting for the reply and for each chunk. Gives the digest, or
// Failed / Cancelled; the caller deletes the partial file on failure.
runtime::Task<DownloadResult> download_artifact(core::Core& core, ArtifactRequest request,
                                                std::filesystem::path partial, std::shared_ptr<core::JobCancel> cancel,
                                                std::shared_ptr<ProgressSink> sink, FractionCell fraction);

using ObtainResult = std::variant<std::filesystem::path, core::PipelineOutcome>;

// The build's verified file: reused, or downloaded and checked. Runs under the build's lock; the job counts
// as a user of the build's file from here until release_artifact, whatever the result.
runtime::Task<ObtainResult> obtain_artifact(core::Core& core, ArtifactRequest request,
                                            std::shared_ptr<core::JobCancel> cancel, std::shared_ptr<ProgressSink> sink,
                                            core::ReportTarget target);

// The job is done with the build's file. With `remove` the file is deleted, unless another live job still
// uses it; either way the deletion's result is ignored.
runtime::Task<void> release_artifact(core::Core& core, ArtifactRequest request,
                                     std::optional<std::filesystem::path> file, bool remove);

// The reason of a transfer failure in the download's texts: "it stopped arriving" for a time-out, else the
// innermost cause.
std::string transfer_reason(net::Error const& error);
// The reason in "The download did not start ({reason})." for any failure before the reply's head: a transfer
// failure as above; a failure to get the download's token by its innermost cause (the transport's words when
// the service could not be reached, else the error's text without its closing full stop).
std::string open_reason(cloud::DownloadOpenError const& error);

}  // namespace corvelle::pipeline
