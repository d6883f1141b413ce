/*
 * Carries requests to the service and turns what comes back into a Reply or a CloudError.
 * authorized_reply takes a token from the session code, builds the request with json_request and
 * passes it to send_checked, which calls send and maps failures through transport_error_text or
 * parse_error_body. The two repeat rules are nested: send_checked resends after a transport
 * failure, authorized_reply tries again after a 401. A GET or PUT can therefore go out four times
 * at most, any other method twice.
 */
#include "cloud/client.hpp"

#include "cloud/session.hpp"
#include "net/system_proxy.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <array>

namespace corvelle::cloud {

namespace {

// The service's error form: {"error":{"code": text, "message": text}}.
struct ErrorInner {
  std::string code;
  std::string message;

  // Both members are required, so a body lacking either one fails to parse and parse_error_body
  // falls back to the raw text.
  static constexpr auto json_spec() {
    return json::record<ErrorInner>("ServiceError", json::required("code", &ErrorInner::code),
                                    json::required("message", &ErrorInner::message));
  }
};

struct ErrorBody {
  ErrorInner error;

  static constexpr auto json_spec() {
    return json::record<ErrorBody>("ServiceErrorBody", json::required("error", &ErrorBody::error));
  }
};

// GET and PUT can be repeated without a further effect when the first reply was lost; a repeated
// POST could act twice. The comparison is case-sensitive.
bool resendable_method(std::string_view method) { return method == "GET" || method == "PUT"; }

}  // namespace

net::Result<net::HttpClient> new_client(runtime::Executor io, std::string extra_ca_pem) {
  return new_client(std::move(io), std::move(extra_ca_pem), ClientTimeouts{});
}

net::Result<net::HttpClient> new_client(runtime::Executor io, std::string extra_ca_pem, ClientTimeouts timeouts) {
  net::ClientOptions options;
  options.user_agent = std::string(user_agent);
  options.connect_timeout = timeouts.connect;
  options.read_timeout = timeouts.read;
  options.idle_timeout = std::chrono::seconds(5);
  options.extra_ca_pem = std::move(extra_ca_pem);
  options.proxy = net::system_proxy_resolver();
  return net::HttpClient::make(std::move(io), std::move(options));
}

Cloud::Cloud(std::string base, net::HttpClient http, store::SecretStoreHandle secrets, CloudOptions options)
    : base_(std::move(base)), http_(std::move(http)), secrets_(std::move(secrets)), options_(options) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Adds exactly one "/" between the parts, provided the base has none at its end, which the Cloud
// constructor ensures: "/v1/desktop" and "v1/desktop" give the same URL.
std::string api_url(std::string_view base, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

std::string encode_path_segment(std::string_view text) { return util::percent_encode(text, ""); }

runtime::Task<net::Result<Reply>> send(Cloud& cloud, net::Request request) {
  auto http = cloud.http();
  auto r = co_await http.send(std::move(request));
  if (!r) co_return r.error();
  // Every status is a success at this level, a 500 too; send_checked judges it.
  co_return Reply{static_cast<std::uint16_t>(r->status), std::move(r->body)};
}

bool should_retry(net::Error const& error) {
  return error.kind == net::ErrorKind::send || error.kind == net::ErrorKind::body;
}

CloudError transport_error_text(net::Error const& error) {
  if (error.kind == net::ErrorKind::timeout) return CloudError::Unreachable{"it took too long to answer"};
  if (error.cause.empty()) return CloudError::Unreachable{std::string(net::kind_name(error.kind))};
  return CloudError::Unreachable{error.cause};
}

CloudError parse_error_body(std::uint16_t status, std::string_view body) {
  auto parsed = json::read<ErrorBody>(body);
  if (parsed) return CloudError::Api{std::move(parsed->error.code), std::move(parsed->error.message), status};
  // The body may be any bytes, so it is made valid UTF-8 before characters are counted. A 502 with
  // the body "Bad gateway" gives "Corvelle answered 502: Bad gateway".
  std::string text = util::utf8::repair(body);
  std::string message = "Corvelle answered " + std::to_string(status) + ": ";
  message += util::utf8::cut_chars(text, 200);
  return CloudError::Api{"error", std::move(message), status};
}

net::Request json_request(std::string method, std::string url, std::optional<std::string> body) {
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (body) {
    if (!net::find_header(request.headers, "Content-Type")) request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  return request;
}

runtime::Task<Result<Reply>> send_checked(Cloud& cloud, net::Request request) {
  request.timeout = cloud.options().request_timeout;
  std::optional<net::Request> copy;
  // Copied before the move below empties the request, and after the time-out is set, so the resend
  // gets a full time-out of its own.
  if (resendable_method(request.method)) copy = request;
  auto reply = co_await send(cloud, std::move(request));
  // The second outcome replaces the first, so a failure reported after a resend is the resend's.
  if (!reply && copy && should_retry(reply.error())) reply = co_await send(cloud, std::move(*copy));
  if (!reply) co_return transport_error_text(reply.error());
  if (reply->status < 200 || reply->status > 299) co_return parse_error_body(reply->status, reply->body);
  co_return std::move(*reply);
}

runtime::Task<Result<Reply>> authorized_reply(Cloud& cloud, std::string method, std::string path,
                                              std::optional<std::string> body, std::int64_t min_validity_ms) {
  std::optional<CloudError> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = co_await access_token(cloud, min_validity_ms);
    if (!token) co_return token.error();
    if (!*token) co_return CloudError::SignedOut{};
    std::string bearer = (*token)->access_token;
    // Method, path and body are copied, not moved, because a second attempt needs them again.
    net::Request request = json_request(method, api_url(cloud.base(), path), body);
    request.headers.emplace_back("Authorization", "Bearer " + bearer);
    auto reply = co_await send_checked(cloud, std::move(request));
    if (reply) co_return std::move(*reply);
    CloudError failure = reply.error();
    auto const* api = failure.get_if<CloudError::Api>();
    if (!api || api->status != 401) co_return failure;
    last = std::move(failure);
    co_await forget_access_token(cloud, std::move(bearer));
  }
  // Reached after two 401 replies: the caller gets the service's own second refusal, not
  // SignedOut.
  if (last) co_return *last;
  co_return CloudError::SignedOut{};
}

}  // namespace corvelle::cloud
