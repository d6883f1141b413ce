#include "cloud/operations.hpp"
#include "commands/args.hpp"
#include "handle/errors.hpp"
#include "commands/tarvel_actions.hpp"
#include "handle/app.hpp"
#include "native/native.hpp"

namespace corvelle::commands {
namespace {

struct JobArgs {
  std::string job_id;
  static constexpr auto json_spec() {
    return json::record<JobArgs>("JobArgs", json::required("jobId", &JobArgs::job_id));
  }
};

}  // namespace

boost::system::result<void, core::CoreError> cancel_refused_answer(std::optional<std::string> const& status) {
  auto late = [](std::string message) { return command_error(codes::too_late, std::move(message)); };
  if (!status) return late("That install has already started, or already ended.");
  auto const& s = *status;
  if (s == "cancelled") return {};
  if (s == "failed") return late("That install has already ended: it did not go through.");
  if (s == "expired") return late("That install has already ended: it waited too long to be picked up.");
  if (s == "installed") return late("That install has already finished.");
  if (s == "claimed" || s == "downloading" || s == "installing")
    return command_error(core::codes::error,
                         "Another computer is running that install. It can be stopped there, until the build starts "
                         "going to the Tarvel.");
  return late("That install has already started, or already ended.");
}

runtime::Task<Answer> cv_cancel(lib::App& app, std::string args) {
  auto read = read_args<JobArgs>(args);
  if (!read) co_return read.error();
  if (!is_ulid(read->job_id)) co_return invalid_args("jobId must be a ULID");
  auto* native = app.native.get();
  if (!native || !native->core) co_return unsupported();
  auto& core = *native->core;

  // The answers go for good, whatever follows: a job cancelled here must not run later with them.
  if (native->agent) native->agent->drop_answers(read->job_id);

  // A job running here is stopped here. The claim puts its handle in place before it answers, so a cancel
  // right after an install was claimed here always lands in this branch.
  if (auto handle = core.running_jobs.find(read->job_id)) {
    if (handle->request_cancel() == core::JobCancel::Request::too_late)
      co_return command_error(codes::too_late, "The build is already going to the Tarvel.");
    co_return std::string("null");
  }

  auto cancelled = co_await cloud::cancel_job(*core.cloud, read->job_id);
  if (cancelled) co_return std::string("null");
  // error() returns a copy: the reply's details are read from a named one, not from a temporary.
  cloud::CloudError failure = cancelled.error();
  auto const* api = failure.get_if<cloud::CloudError::Api>();
  if (!api || api->status != 409) co_return core::from_cloud_error(failure);

  auto job = co_await cloud::job(*core.cloud, read->job_id);
  std::optional<std::string> status;
  if (job) status = job->status;
  auto answer = cancel_refused_answer(status);
  if (!answer) co_return answer.error();
  co_return std::string("null");
}

}  // namespace corvelle::commands
