// Links, the argument walk of a second start, JSON string literals for scripts and version texts, as tables.
#include "shell/link_forms.hpp"
#include "shell/page_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace shell = corvelle::shell;
namespace page = corvelle::page;
namespace release = corvelle::release;

namespace {

// A 26-character id in upper case. The link tables build on it: the lower-case copy and the copy
// whose last character becomes U must both be refused, although their length is right.
std::string const ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST(Links, Forms) {
  // An empty `link` means the text must be refused. An empty `path` on an accepted row, as for
  // open and job links, means link_path itself must give nothing; on refused rows it is not
  // compared.
  struct Case {
    std::string text;
    std::optional<shell::DeepLink> link;
    std::optional<std::string> path;
  };
  std::string lower_ulid = "01arz3ndektsv4rrffq69g5fav";
  // Matching is exact: case, a trailing slash, a query, a fragment or an outer space each turn a
  // good link into a refused one. A game link takes a six-character lower-case code or the long
  // id, while a job link takes only the long id. 7k2i9x has the right length and fails on its
  // letter i.
  Case const cases[] = {
      {"corvelle://open", shell::OpenLink{}, std::nullopt},
      {"corvelle://pair", shell::PairLink{}, "/library/tarvels"},
      {"corvelle://game/7k2m9x", shell::GameCodeLink{"7k2m9x"}, "/g/7k2m9x"},
      {"corvelle://game/" + ulid, shell::GameLink{ulid}, "/library/game/" + ulid},
      {"corvelle://job/" + ulid, shell::JobLink{ulid}, std::nullopt},
      {"corvelle://pair/", std::nullopt, std::nullopt},
      {"corvelle://open/", std::nullopt, std::nullopt},
      {"corvelle://open?x", std::nullopt, std::nullopt},
      {"corvelle://game/7K2M9X", std::nullopt, std::nullopt},
      {"corvelle://game/7k2i9x", std::nullopt, std::nullopt},
      {"corvelle://game/7k2m9", std::nullopt, std::nullopt},
      {"corvelle://game/" + lower_ulid, std::nullopt, std::nullopt},
      {"corvelle://game/" + ulid.substr(0, 25) + "U", std::nullopt, std::nullopt},
      {"corvelle://job/7k2m9x", std::nullopt, std::nullopt},
      {"corvelle://job/" + ulid + "?x=1", std::nullopt, std::nullopt},
      {"corvelle://job/" + ulid + "#x", std::nullopt, std::nullopt},
      {"corvelle://job/" + ulid + "/", std::nullopt, std::nullopt},
      {"corvelle://game/7k2m9x/more", std::nullopt, std::nullopt},
      {"CORVELLE://open", std::nullopt, std::nullopt},
      {"corvelle:open", std::nullopt, std::nullopt},
      {"corvelle:/open", std::nullopt, std::nullopt},
      {"corvelle://", std::nullopt, std::nullopt},
      {"corvelle://Open", std::nullopt, std::nullopt},
      {"corvelle://library", std::nullopt, std::nullopt},
      {"corvelle://game/7k2m9x" + std::string(64, 'a'), std::nullopt, std::nullopt},
      {" corvelle://open", std::nullopt, std::nullopt},
      {"corvelle://open ", std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = shell::parse_link(c.text);
    EXPECT_EQ(got, c.link);
    // Refused rows stop here, since dereferencing an empty optional is undefined.
    if (got) {
      EXPECT_EQ(shell::link_text(*got), c.text);  // the canonical text is the text that came in
      EXPECT_EQ(shell::link_path(*got), c.path);
    }
  }
}

TEST(Links, ArgumentWalk) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> link;
  };
  Case const cases[] = {
      {{"/usr/bin/corvelle"}, std::nullopt},
      {{"/usr/bin/corvelle", "--background"}, std::nullopt},
      {{"corvelle://open"}, std::nullopt},  // the program path is never a link
      {{"/usr/bin/corvelle", "--background", "corvelle://pair", "corvelle://open"}, "corvelle://pair"},
      {{"/usr/bin/corvelle", "CORVELLE://open"}, "CORVELLE://open"},
      {{"/usr/bin/corvelle", "Corvelle:x"}, "Corvelle:x"},
      {{"/usr/bin/corvelle", "corvelle"}, std::nullopt},
      {{"/usr/bin/corvelle", "xcorvelle://open", "corvelle:"}, "corvelle:"},
  };
  for (auto const& c : cases) EXPECT_EQ(shell::first_link_argument(c.args), c.link);
}

TEST(PageText, JsonStringIsWhatJsonReadsBack) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // Only quotes, backslashes and characters below 0x20 are escaped; 0x7f, slashes and é pass
  // through unchanged. The zero byte needs the explicit length 1, because a plain C string would
  // end there and leave the text empty.
  Case const cases[] = {
      {"https://corvelle.app/library", "\"https://corvelle.app/library\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"é/–</script>", "\"é/–</script>\""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(page::json_string(c.text), c.literal);
    // The line above pins the exact spelling; this one has an independent parser confirm the
    // meaning. Parse throws on invalid JSON, which also fails the test.
    EXPECT_EQ(boost::json::parse(page::json_string(c.text)).as_string(), c.text);
  }
}

TEST(PageText, VersionTexts) {
  struct Case {
    char const* text;
    std::optional<release::Version> version;
  };
  // White space is dropped around the version but refused inside it, and leading zeros are
  // accepted, so 01 reads as 1. 999999999 passes while 1234567890 is refused, although it would
  // fit a signed 32-bit integer.
  Case const cases[] = {
      {"0.1.31", release::Version{0, 1, 31}},
      {" 0.1.31 ", release::Version{0, 1, 31}},
      {"\t0.1.31\n", release::Version{0, 1, 31}},
      {"01.2.3", release::Version{1, 2, 3}},
      {"999999999.0.0", release::Version{999999999, 0, 0}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"1.2.1234567890", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(release::parse_version(c.text), c.version) << c.text;
  EXPECT_LT(*release::parse_version("0.1.31"), *release::parse_version("0.2.0"));
  // Parts compare as numbers: as plain text, 0.10.0 would sort before 0.9.0.
  EXPECT_LT(*release::parse_version("0.9.0"), *release::parse_version("0.10.0"));
}

}  // namespace
