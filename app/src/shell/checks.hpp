#pragma once
// The two checks a navigation makes before it sends the window to the site: the release check (is this version
// still supported?) and the site check (does the site answer?). Both follow redirects themselves (the HTTP
// client never does): at most 10 hops, each Location resolved against the URL it came from, http and https
// only, all hops under one deadline. Each hop goes the way the client's proxy rule names.
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "shell/page_text.hpp"
#include "url/url.hpp"

#include <chrono>
#include <optional>

namespace corvelle::shell {

inline constexpr int max_redirects = 10;
inline constexpr std::chrono::seconds release_check_timeout{4};
inline constexpr std::chrono::seconds site_check_timeout{8};

// What the release check learnt: the service's minimum version, or none when the check was skipped (transport
// failure, time-out, a status outside 200-299, a body that is not a JSON object with a version text in
// `minimum`).
struct ReleaseAnswer {
  std::optional<release::Version> minimum;
};

// GET {download origin}/desktop/latest.json, 4 s for everything (redirects and body included).
runtime::Task<ReleaseAnswer> release_check(net::HttpClient client, url::Url download_origin);

// The `minimum` of a release record's body (invalid UTF-8 repaired first), or none.
std::optional<release::Version> release_minimum(std::string_view body);

enum class SiteAnswer {
  Reachable,    // any final status but 500-599 (4xx included)
  Unreachable,  // transport failure, time-out, too many redirects, a redirect outside http(s), or 500-599
};

// GET `url` (the site's /library); the body is not read. The client's own 5 s connect time-out applies; all
// hops together get 8 s.
runtime::Task<SiteAnswer> site_check(net::HttpClient client, url::Url url);

}  // namespace corvelle::shell
