// The window's URL policy as one table: each URL with the verdict and the answers of the single checks.
#include "shell/url_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shell = corvelle::shell;
namespace url = corvelle::url;
using shell::UrlVerdict;

namespace {

// Checks how the window's policy sorts URLs into staying in the window, opening outside or being
// refused. Each row is parsed first and then passed to classify_url and to the three single
// checks, so the verdict and the answers it should agree with are tested side by side. The site is
// a parsed URL too, and the page check compares against its origin. A second test uses a site with
// its own port and confirms that unreadable text stops at the parser, before the policy is asked.
struct Case {
  std::string url;
  UrlVerdict verdict;
  bool app;
  bool builtin;
  bool external;
};

TEST(UrlPolicy, ChecksTable) {
  // Parsed once and shared by the rows. It has no explicit port, so its effective port is 443, and
  // a row that writes :443 still counts as the same origin.
  auto site = url::parse("https://corvelle.app");
  ASSERT_TRUE(site.has_value());
  std::string s = "https://corvelle.app";
  // The longest user name that stays in the window: 32 characters are accepted, and the row that
  // adds one more opens outside. At the short end abc stays and ab opens, while me stays although
  // it has two letters.
  std::string const name32(32, 'a');
  // In these rows Stay goes with an app page, a built-in page, about:blank or about:srcdoc; Open
  // goes with an external URL that is no app page; Refuse goes with three false answers. App pages
  // also count as external https, so the verdict must put the app page first, or /library would
  // leave the window. In the game code rows, 7k2i9x fails for its i and 7k2l9u for its l and u,
  // letters that Crockford's alphabet leaves out.
  Case const cases[] = {
      // The seven page paths; query and fragment play no part.
      {s + "/library", UrlVerdict::Stay, true, false, true},
      {s + "/library?tab=all#top", UrlVerdict::Stay, true, false, true},
      {s + "/get", UrlVerdict::Stay, true, false, true},
      {s + "/redeem", UrlVerdict::Stay, true, false, true},
      {s + "/link", UrlVerdict::Stay, true, false, true},
      {s + "/signin", UrlVerdict::Stay, true, false, true},
      {s + "/signup", UrlVerdict::Stay, true, false, true},
      {s + "/forgot", UrlVerdict::Stay, true, false, true},
      {s + "/get/", UrlVerdict::Open, false, false, true},
      {s + "/", UrlVerdict::Open, false, false, true},
      {s, UrlVerdict::Open, false, false, true},
      {s + "/LIBRARY", UrlVerdict::Open, false, false, true},
      {s + "/library/", UrlVerdict::Stay, true, false, true},
      {s + "/library/game/anything/at/all", UrlVerdict::Stay, true, false, true},
      {s + "/libraryx", UrlVerdict::Open, false, false, true},
      // Dot segments are gone before the rule looks.
      {s + "/x/../library", UrlVerdict::Stay, true, false, true},
      {s + "/library/%2e%2e", UrlVerdict::Open, false, false, true},
      // Origin: scheme, host and effective port.
      {"https://corvelle.app:443/library", UrlVerdict::Stay, true, false, true},
      {"https://CORVELLE.app/library", UrlVerdict::Stay, true, false, true},
      {"https://corvelle.app./library", UrlVerdict::Open, false, false, true},
      {"https://corvelle.app:8443/library", UrlVerdict::Open, false, false, true},
      {"http://corvelle.app/library", UrlVerdict::Refuse, false, false, false},
      {"https://user@corvelle.app/library", UrlVerdict::Refuse, false, false, false},
      {"https://:pw@corvelle.app/library", UrlVerdict::Refuse, false, false, false},
      {"https://corvelle.app@evil.example/library", UrlVerdict::Refuse, false, false, false},
      {"https://corvelle.app.evil.example/library", UrlVerdict::Open, false, false, true},
      {"https://127.0.0.1/library", UrlVerdict::Open, false, false, true},
      {"https://[::1]:9/library", UrlVerdict::Open, false, false, true},
      // Game codes: lower-case Crockford base 32, exactly 6.
      {s + "/g/7k2m9x", UrlVerdict::Stay, true, false, true},
      {s + "/g/7K2M9X", UrlVerdict::Open, false, false, true},
      {s + "/g/7k2m9", UrlVerdict::Open, false, false, true},
      {s + "/g/7k2m9xz", UrlVerdict::Open, false, false, true},
      {s + "/g/7k2i9x", UrlVerdict::Open, false, false, true},
      {s + "/g/7k2l9u", UrlVerdict::Open, false, false, true},
      {s + "/g/", UrlVerdict::Open, false, false, true},
      {s + "/g/%C3%A9abcd", UrlVerdict::Open, false, false, true},
      // Redeem codes.
      {s + "/redeem/AB-cd_12", UrlVerdict::Stay, true, false, true},
      {s + "/redeem/", UrlVerdict::Open, false, false, true},
      {s + "/redeem/" + std::string(64, 'A'), UrlVerdict::Stay, true, false, true},
      {s + "/redeem/" + std::string(65, 'A'), UrlVerdict::Open, false, false, true},
      {s + "/redeem/ab.cd", UrlVerdict::Open, false, false, true},
      {s + "/redeem/ab/cd", UrlVerdict::Open, false, false, true},
      // User pages.
      {s + "/u/me", UrlVerdict::Stay, true, false, true},
      {s + "/u/ab", UrlVerdict::Open, false, false, true},
      {s + "/u/abc", UrlVerdict::Stay, true, false, true},
      {s + "/u/a-b_c", UrlVerdict::Stay, true, false, true},
      {s + "/u/" + name32, UrlVerdict::Stay, true, false, true},
      {s + "/u/" + name32 + "a", UrlVerdict::Open, false, false, true},
      {s + "/u/-abc", UrlVerdict::Open, false, false, true},
      {s + "/u/abc-", UrlVerdict::Open, false, false, true},
      {s + "/u/Abc", UrlVerdict::Open, false, false, true},
      {s + "/u/", UrlVerdict::Open, false, false, true},
      {s + "/u/m", UrlVerdict::Open, false, false, true},
      // The built-in page: only the custom scheme on localhost, any port.
      {"corvelle-app://localhost/index.html", UrlVerdict::Stay, false, true, false},
      {"corvelle-app://localhost:8080/x?y#z", UrlVerdict::Stay, false, true, false},
      {"corvelle-app://LOCALHOST/", UrlVerdict::Refuse, false, false, false},
      {"corvelle-app://other/", UrlVerdict::Refuse, false, false, false},
      {"corvelle-app:/index.html", UrlVerdict::Refuse, false, false, false},
      {"http://corvelle-app.localhost/index.html", UrlVerdict::Refuse, false, false, false},
      {"https://corvelle-app.localhost/index.html", UrlVerdict::Open, false, false, true},
      // about:, other schemes.
      {"about:blank", UrlVerdict::Stay, false, false, false},
      {"about:srcdoc", UrlVerdict::Stay, false, false, false},
      {"about:blank#x", UrlVerdict::Stay, false, false, false},
      {"about:settings", UrlVerdict::Refuse, false, false, false},
      {"about:/blank", UrlVerdict::Refuse, false, false, false},
      {"mailto:a@example.com", UrlVerdict::Refuse, false, false, false},
      {"file:///etc/passwd", UrlVerdict::Refuse, false, false, false},
      {"javascript:alert(1)", UrlVerdict::Refuse, false, false, false},
      {"data:text/html,x", UrlVerdict::Refuse, false, false, false},
      {"blob:https://corvelle.app/library", UrlVerdict::Refuse, false, false, false},
      {"corvelle://open", UrlVerdict::Refuse, false, false, false},
      {"wss://corvelle.app/library", UrlVerdict::Refuse, false, false, false},
      {"https://other.example/x", UrlVerdict::Open, false, false, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    // The policy sees the parsed form, not the text. The parser lower-cases an https host, so
    // CORVELLE.app matches the site, but keeps the case of a host under a custom scheme, so
    // LOCALHOST does not match localhost.
    auto u = url::parse(c.url);
    // Rows marked Refuse must parse as well, which shows that the refusal comes from the policy
    // and not from the parser. A row that fails here ends the whole test, and the rows after it
    // are not run.
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(shell::classify_url(*site, *u), c.verdict);
    EXPECT_EQ(shell::is_app_page(*site, *u), c.app);
    // Takes no site, unlike the page check: the built-in page is known by its own scheme and host
    // alone.
    EXPECT_EQ(shell::is_builtin_page(*u), c.builtin);
    EXPECT_EQ(shell::is_external_https(*u), c.external);
  }
}

TEST(UrlPolicy, SiteWithPortAndUnreadableInput) {
  auto site = url::parse("https://127.0.0.1:8443");
  ASSERT_TRUE(site.has_value());
  EXPECT_TRUE(shell::is_app_page(*site, *url::parse("https://127.0.0.1:8443/library")));
  // Without a port the URL means 443, which differs from the site's 8443, so the same host and
  // path are not enough.
  EXPECT_FALSE(shell::is_app_page(*site, *url::parse("https://127.0.0.1/library")));
  // The host is read as an IPv4 number: 0x7f is 127 and the last part, 1, fills the remaining
  // three bytes, giving 127.0.0.1. The origins are then equal, and abcdef is a valid six-character
  // game code.
  EXPECT_TRUE(shell::is_app_page(*site, *url::parse("https://0x7f.1:8443/g/abcdef")));
  // Unreadable input never becomes a URL, so the checks never see it: the hooks refuse it.
  for (char const* text : {"", "https://", "https://[::1/", "https://b\xC3\xBC" "cher.example/", "%"}) {
    // No base is passed, so "" and "%" fail for want of a scheme; the others have a missing host,
    // an unclosed bracket and a host outside ASCII. That last literal is split in two because the
    // c of "cher" would otherwise be read as another digit of the hex escape.
    EXPECT_FALSE(url::parse(text).has_value()) << text;
  }
}

}  // namespace
