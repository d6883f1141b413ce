/*
 * Maps each service operation to a method, path, body and reply type, and leaves sending to the
 * client code. Calls whose reply matters go through authorized or get, lists through items, and
 * calls without a useful reply through dropped. The build download stands apart: it takes its
 * token itself, follows redirects by hand and returns a stream whose body is still unread. Ids
 * placed in a path or query are percent-encoded first, so a "/" or "&" inside one cannot change
 * the URL's structure.
 */
#include "cloud/operations.hpp"

#include "cloud/redirect.hpp"
#include "cloud/session.hpp"
#include "json/writer.hpp"

namespace corvelle::cloud {

namespace {

// A call whose reply only has to be JSON (an empty body counts as null).
runtime::Task<Result<void>> dropped(Cloud& cloud, std::string method, std::string path,
                                    std::optional<std::string> body) {
  // Reading as json::Value lets an empty 2xx body pass, but a 2xx body that is not JSON still
  // fails as Unexpected.
  auto r = co_await authorized<json::Value>(cloud, std::move(method), std::move(path), std::move(body));
  if (!r) co_return r.error();
  co_return Result<void>();
}

// Unwraps the list from the record that surrounds it in the reply, so callers get the bare vector.
template <class T>
runtime::Task<Result<std::vector<T>>> items(Cloud& cloud, std::string path) {
  auto r = co_await get<Items<T>>(cloud, std::move(path));
  if (!r) co_return r.error();
  co_return std::move(r->items);
}

}  // namespace

std::string_view job_source_text(JobSource source) {
  switch (source) {
    case JobSource::desktop: return "desktop";
    case JobSource::web: return "web";
    case JobSource::automatic: return "auto";
    case JobSource::notice: return "notice";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "desktop";
}

std::string build_download_url(Cloud const& cloud, std::string_view build_id) {
  return api_url(cloud.base(), "v1/builds/" + encode_path_segment(build_id) + "/download");
}

// Opens the download one hop at a time, so that the token and the target can be decided anew for
// each request. Failures of the token step are stored as CloudError, failures of the transport or
// of a redirect as net::Error. A 401 or 404 is not a failure here: it comes back as a stream, and
// the caller must check the status.
runtime::Task<boost::system::result<net::ResponseStream, DownloadOpenError>> open_build_download(Cloud& cloud,
                                                                                              std::string build_id) {
  auto token = co_await access_token(cloud, 60'000);
  if (!token) co_return DownloadOpenError{token.error()};
  if (!*token) co_return DownloadOpenError{CloudError::SignedOut{}};
  std::string const bearer = "Bearer " + (*token)->access_token;
  std::string url = build_download_url(cloud, build_id);
  // The token is for the service alone: once a redirect leaves its origin it is not sent again.
  bool authorised = true;
  auto http = cloud.http();
  // Counts the redirects already followed. With a limit of 10, up to eleven requests are sent, and
  // a redirect in the eleventh reply ends in the failure below.
  for (int redirects = 0;; ++redirects) {
    net::Request request;
    request.method = "GET";
    request.url = url;
    if (authorised) request.headers.emplace_back("Authorization", bearer);
    auto stream = co_await http.open(std::move(request));
    if (!stream) co_return DownloadOpenError{stream.error()};
    auto location = stream->header("Location");
    // A 3xx without a Location is an answer like any other (the caller refuses it).
    if (!is_redirect(stream->status()) || !location) co_return std::move(*stream);
    if (redirects == max_download_redirects)
      co_return DownloadOpenError{net::Error{net::ErrorKind::build, std::string(too_many_redirects_text)}};
    // The current URL goes in with the Location, which HTTP allows to be relative. It must still
    // be the URL of the reply just received, so it is replaced only afterwards.
    auto next = https_redirect_target(url, *location);
    if (!next) co_return DownloadOpenError{net::Error{net::ErrorKind::build, std::string(redirect_not_https_text)}};
    url = std::move(*next);
    // The flag can only go from true to false. If the chain leaves the service for another host
    // and then returns, the last request still goes without the token.
    authorised = authorised && same_origin(url, cloud.base());
  }
}

// The variant holds one of two failures, and each is passed to the overload for its own type. The
// std::get relies on the first branch having thrown for a net::Error.
void throw_exception_from_error(DownloadOpenError const& e, boost::source_location const& loc) {
  if (auto const* n = std::get_if<net::Error>(&e.value)) net::throw_exception_from_error(*n, loc);
  throw_exception_from_error(std::get<CloudError>(e.value), loc);
}

// Folds both kinds of failure into CloudError for callers that need no more; a time-out can then
// be told apart by its text alone.
runtime::Task<Result<net::ResponseStream>> build_download(Cloud& cloud, std::string build_id) {
  auto opened = co_await open_build_download(cloud, std::move(build_id));
  if (opened) co_return std::move(*opened);
  auto failure = opened.error();
  if (auto const* e = std::get_if<net::Error>(&failure.value)) co_return transport_error_text(*e);
  co_return std::get<CloudError>(failure.value);
}

runtime::Task<Result<Desktop>> register_desktop(Cloud& cloud, std::string registration_json) {
  co_return co_await authorized<Desktop>(cloud, "PUT", "v1/desktop", std::move(registration_json));
}

// PATCH is not resent after a transport failure, so Unreachable does not prove that the report was
// not received.
runtime::Task<Result<void>> report_job(Cloud& cloud, std::string job_id, std::string report_json) {
  co_return co_await dropped(cloud, "PATCH", "v1/desktop/tarvel-jobs/" + encode_path_segment(job_id),
                             std::move(report_json));
}

// The claim is not resent when its reply is lost, so a caller that gets Unreachable cannot tell
// whether the service recorded it.
runtime::Task<Result<TarvelJobClaim>> claim_job(Cloud& cloud, std::string job_id) {
  co_return co_await authorized<TarvelJobClaim>(
      cloud, "POST", "v1/desktop/tarvel-jobs/" + encode_path_segment(job_id) + "/claim", std::nullopt);
}

runtime::Task<Result<TarvelSyncResponse>> sync_tarvel(Cloud& cloud, std::string fingerprint,
                                                      std::string request_json) {
  co_return co_await authorized<TarvelSyncResponse>(
      cloud, "PUT", "v1/desktop/tarvels/" + encode_path_segment(fingerprint), std::move(request_json));
}

runtime::Task<Result<std::vector<UpdateRing>>> update_rings(Cloud& cloud) {
  // The comma between the purposes is written as it stands, as a separator, and not
  // percent-encoded.
  std::string path = "v1/desktop/update-rings?purposes=";
  path += purpose_text(RingPurpose::update);
  path += ',';
  path += purpose_text(RingPurpose::feedback);
  co_return co_await items<UpdateRing>(cloud, std::move(path));
}

runtime::Task<Result<void>> answer_ring(Cloud& cloud, std::string ask, std::string tarvel_id) {
  json::Writer w;
  w.begin_object().key("tarvel").string(tarvel_id).end_object();
  co_return co_await dropped(cloud, "POST", "v1/desktop/update-rings/" + encode_path_segment(ask), w.take());
}

runtime::Task<Result<Library>> get_library(Cloud& cloud, std::optional<std::string> tarvel_id) {
  std::string path = "v1/me/library";
  if (tarvel_id) path += "?tarvel=" + encode_path_segment(*tarvel_id);
  co_return co_await get<Library>(cloud, std::move(path));
}

runtime::Task<Result<Library>> library(Cloud& cloud) { co_return co_await get_library(cloud, std::nullopt); }

// Asks for the same path as library but reads the reply as a different record.
runtime::Task<Result<LibraryRealtime>> realtime_config(Cloud& cloud) {
  co_return co_await get<LibraryRealtime>(cloud, "v1/me/library");
}

runtime::Task<Result<void>> register_push_device(Cloud& cloud, std::string registration_json) {
  co_return co_await dropped(cloud, "PUT", "v1/me/push-devices", std::move(registration_json));
}

// The provider and token travel in the body of the DELETE, so they do not appear in the URL.
runtime::Task<Result<void>> unregister_push_device(Cloud& cloud, std::string provider, std::string token) {
  json::Writer w;
  w.begin_object().key("provider").string(provider).key("token").string(token).end_object();
  co_return co_await dropped(cloud, "DELETE", "v1/me/push-devices", w.take());
}

runtime::Task<Result<RealtimeAuthResponse>> realtime_auth(Cloud& cloud, std::string socket_id, std::string channel) {
  json::Writer w;
  // The service takes a list of channels, so the single name is wrapped in an array:
  // {"socketId":"1.2","channelNames":["c"]}.
  w.begin_object().key("socketId").string(socket_id).key("channelNames").begin_array().string(channel);
  w.end_array().end_object();
  co_return co_await authorized<RealtimeAuthResponse>(cloud, "POST", "v1/me/realtime/auth", w.take());
}

// The query is built apart from the path so that "?" and "&" appear only where needed. The id "a
// b" with active_only gives v1/me/tarvel-jobs?tarvel=a%20b&active=1; without an id it ends in
// ?active=1, and with neither there is no "?".
std::string jobs_path(std::optional<std::string_view> tarvel_id, bool active_only) {
  std::string query;
  if (tarvel_id) query += "tarvel=" + encode_path_segment(*tarvel_id);
  if (active_only) {
    if (!query.empty()) query += '&';
    query += "active=1";
  }
  std::string path = "v1/me/tarvel-jobs";
  if (!query.empty()) path += '?' + query;
  return path;
}

runtime::Task<Result<std::vector<TarvelJob>>> jobs(Cloud& cloud, std::optional<std::string> tarvel_id,
                                                    bool active_only) {
  // The view points into tarvel_id, which this coroutine owns, and jobs_path copies it into the
  // path.
  std::optional<std::string_view> id;
  if (tarvel_id) id = *tarvel_id;
  co_return co_await items<TarvelJob>(cloud, jobs_path(id, active_only));
}

// An absent build id leaves the key out instead of writing null. For tarvel "t", app "a" and
// JobSource::automatic the body is {"tarvelId":"t","appId":"a","source":"auto"}.
std::string job_creation_body(std::string_view tarvel_id, std::string_view app_id,
                              std::optional<std::string_view> build_id, JobSource source) {
  json::Writer w;
  w.begin_object().key("tarvelId").string(tarvel_id).key("appId").string(app_id);
  if (build_id) w.key("buildId").string(*build_id);
  w.key("source").string(job_source_text(source)).end_object();
  return w.take();
}

runtime::Task<Result<TarvelJob>> create_job(Cloud& cloud, std::string tarvel_id, std::string app_id,
                                            std::optional<std::string> build_id, JobSource source) {
  std::optional<std::string_view> build;
  if (build_id) build = *build_id;
  // The body is finished text before the request starts, so the views into the parameters are no
  // longer needed while waiting.
  auto body = job_creation_body(tarvel_id, app_id, build, source);
  co_return co_await authorized<TarvelJob>(cloud, "POST", "v1/me/tarvel-jobs", std::move(body));
}

runtime::Task<Result<TarvelJob>> job(Cloud& cloud, std::string job_id) {
  co_return co_await get<TarvelJob>(cloud, "v1/me/tarvel-jobs/" + encode_path_segment(job_id));
}

// DELETE is sent once per attempt; after Unreachable the job may or may not have been cancelled,
// and job can be used to look.
runtime::Task<Result<void>> cancel_job(Cloud& cloud, std::string job_id) {
  co_return co_await dropped(cloud, "DELETE", "v1/me/tarvel-jobs/" + encode_path_segment(job_id), std::nullopt);
}

}  // namespace corvelle::cloud
