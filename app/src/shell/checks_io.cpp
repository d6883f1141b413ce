/*
 * Fetches the release record and probes the site, both through open_following, which sends one
 * request per hop until a final response. Each check fixes its deadline once at the start, and a
 * hop gets only the time left. release_check needs a status of 200-299 and then reads the body for
 * its version; site_check looks at the status alone. A failure on the way gives an empty or
 * Unreachable answer.
 */
#include "shell/checks.hpp"

#include "util/utf8.hpp"

#include <boost/json/parse.hpp>

namespace corvelle::shell {
namespace {

using Clock = std::chrono::steady_clock;

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Opens `url` and follows redirects until a final response, within `deadline`. None on any failure.
runtime::Task<std::optional<net::ResponseStream>> open_following(net::HttpClient& client, url::Url url,
                                                                 Clock::time_point deadline) {
  // Hop 0 is the first request, so ten redirects mean eleven requests at most; a redirect in the
  // eleventh answer ends the loop with none.
  for (int hop = 0; hop <= max_redirects; ++hop) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::nullopt;
    net::Request request;
    request.url = std::string(url.without_fragment());
    request.timeout = left;
    auto opened = co_await client.open(std::move(request));
    if (!opened) co_return std::nullopt;
    net::ResponseStream stream = std::move(*opened);
    if (!is_redirect(stream.status())) co_return std::optional<net::ResponseStream>(std::move(stream));
    auto location = stream.header("Location");
    // A redirect status without Location counts as final: site_check takes it as Reachable,
    // release_check as no answer.
    if (!location) co_return std::optional<net::ResponseStream>(std::move(stream));
    // Resolved against the URL just fetched, so "/b" keeps its scheme and host; url is replaced
    // only after that.
    auto next = url::parse(*location, &url);
    if (!next || (next->scheme() != "https" && next->scheme() != "http")) co_return std::nullopt;
    url = std::move(*next);
  }
  co_return std::nullopt;  // too many redirects
}

}  // namespace

std::optional<release::Version> release_minimum(std::string_view body) {
  std::string text = util::utf8::repair(body);
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  auto const* minimum = doc.as_object().if_contains("minimum");
  if (!minimum || !minimum->is_string()) return std::nullopt;
  auto const& s = minimum->get_string();
  return release::parse_version(std::string_view(s.data(), s.size()));
}

runtime::Task<ReleaseAnswer> release_check(net::HttpClient client, url::Url download_origin) {
  auto deadline = Clock::now() + release_check_timeout;
  url::Url record = url::with_path(download_origin, "/desktop/latest.json");
  auto stream = co_await open_following(client, std::move(record), deadline);
  if (!stream || stream->status() < 200 || stream->status() > 299) co_return ReleaseAnswer{};
  // The request's time-out covers reading the body too.
  auto body = co_await stream->read_all(1u << 20);
  if (!body) co_return ReleaseAnswer{};
  co_return ReleaseAnswer{release_minimum(*body)};
}

runtime::Task<SiteAnswer> site_check(net::HttpClient client, url::Url url) {
  auto deadline = Clock::now() + site_check_timeout;
  auto stream = co_await open_following(client, std::move(url), deadline);
  if (!stream) co_return SiteAnswer::Unreachable;
  unsigned status = stream->status();
  if (status >= 500 && status <= 599) co_return SiteAnswer::Unreachable;
  co_return SiteAnswer::Reachable;
}

}  // namespace corvelle::shell
