// The URL parser and the window's URL checks: whatever parses serialises to a text that parses to itself, and the
// page rule equals its regular-expression form.
#include "check.hpp"

#include "shell/url_policy.hpp"
#include "url/url.hpp"

// This has to stand before the include: pcre2.h uses it to map the unsuffixed names, such as
// pcre2_compile, to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace url = corvelle::url;
namespace shell = corvelle::shell;

namespace {

pcre2_code* page_rule() {
  static pcre2_code* code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // A second statement of the rule in shell::is_app_path, so a change to either one must be made
    // in both. The /g/ code is six characters without i, l, o or u. A user name is 1 + (1 to 30) +
    // 1, so 3 to 32 characters, which is why the two-letter "me" needs its own alternative.
    char const* pattern =
        "^(?:/library|/get|/redeem|/link|/signin|/signup|/forgot|/library/.*|/g/[0-9a-hjkmnp-tv-z]{6}"
        "|/redeem/[A-Za-z0-9_-]{1,64}|/u/(?:me|[a-z0-9][a-z0-9_-]{1,30}[a-z0-9]))$";
    // DOTALL lets the dot in /library/.* cross line breaks. DOLLAR_ENDONLY stops $ from matching
    // before a final newline, so "/get" matches but "/get" followed by a newline does not.
    auto* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                            PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
    FUZZ_CHECK(c != nullptr);
    return c;
  }();
  return code;
}

bool rule_matches(std::string_view path) {
  // One match block is reused by every call, so this function must not run on two threads at once.
  // Negative results count as no match, and that includes matching errors.
  static pcre2_match_data* md = pcre2_match_data_create(4, nullptr);
  return pcre2_match(page_rule(), reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0, md, nullptr) >= 0;
}

void check(url::Url const& u, url::Url const& site) {
  auto again = url::parse(u.href());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == u.href());
  FUZZ_CHECK(again->path() == u.path());
  FUZZ_CHECK(again->host() == u.host());

  FUZZ_CHECK(shell::is_app_path(u.path()) == rule_matches(u.path()));
  // The port is compared in its effective form, so an explicit :443 and an absent port on https
  // are the same origin.
  bool same_origin = u.scheme() == site.scheme() && u.has_host() && u.host() == site.host() &&
                     u.effective_port() == site.effective_port();
  bool app = shell::is_app_page(site, u);
  FUZZ_CHECK(app == (same_origin && shell::has_no_credentials(u) && !u.has_opaque_path() &&
                     rule_matches(u.path())));
  auto verdict = shell::classify_url(site, u);
  if (app || shell::is_builtin_page(u)) FUZZ_CHECK(verdict == shell::UrlVerdict::Stay);
  if (verdict == shell::UrlVerdict::Open) FUZZ_CHECK(u.scheme() == "https" && !app);

  // Setting a URL's own path again must leave that path unchanged and drop the query and fragment.
  auto p = url::with_path(u, u.path());
  FUZZ_CHECK(p.path() == u.path());
  FUZZ_CHECK(!p.query() && !p.fragment());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  static url::Url const site = *url::parse("https://corvelle.app");
  static url::Url const base = *url::parse("https://corvelle.app/library/game/x?q#f");
  if (auto u = url::parse(text)) check(*u, site);
  if (auto r = url::parse(text, &base)) check(*r, site);
  // Paths on the site origin reach the page rule directly.
  check(url::with_path(site, text), site);
  return 0;
}
