// The words of the desktop notifications: titles and bodies for each outcome, the name rules, the cut of long
// failure texts, and escaping for servers that read bodies as markup.
#include "notify/texts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace corvelle;
using core::InstallNotice;

namespace {

// Builds the input for one table row. Passing std::nullopt as `tarvel` stands for a Tarvel without
// a known name, which is a different input from a blank name, though both must read as "your
// Tarvel".
InstallNotice notice(std::string game, std::optional<std::string> tarvel, InstallNotice::Outcome outcome) {
  InstallNotice n;
  n.game = std::move(game);
  n.tarvel_name = std::move(tarvel);
  n.outcome = std::move(outcome);
  return n;
}

// Appends whole copies, so a multi-byte character is never split; a count of zero or less gives an
// empty string.
std::string repeat(std::string const& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NotifyTexts, InstallResults) {
  struct Case {
    InstallNotice notice;
    std::string title, body;
  };
  // Names are trimmed first, and a blank one falls back to "A game" or "your Tarvel". In the
  // failure row, runs of spaces, tabs and newlines shrink to one space each and the outer ones
  // vanish.
  Case cases[] = {
      {notice("Moss Garden", "Living room", InstallNotice::Installed{}), "Moss Garden is on Living room",
       "Installed and ready to play."},
      {notice("   ", std::nullopt, InstallNotice::Installed{}), "A game is on your Tarvel",
       "Installed and ready to play."},
      {notice(" Moss ", " \t", InstallNotice::Installed{}), "Moss is on your Tarvel", "Installed and ready to play."},
      {notice("Moss", "Den", InstallNotice::NeedsRemoval{core::RemoveFirstReason::older_build}),
       "Moss was not installed",
       "This version can only go on Den if the game is removed first, which deletes its saved data. Open "
       "Corvelle to decide."},
      {notice("Moss", "Den", InstallNotice::Failed{"  The download\n\n failed\t(HTTP 503).  "}),
       "Moss was not installed on Den", "The download failed (HTTP 503)."},
  };
  for (auto const& c : cases) {
    auto text = notify::install_text(c.notice);
    // An assertion, not an expectation, because the next lines dereference the result.
    ASSERT_TRUE(text) << c.title;
    EXPECT_EQ(text->title, c.title);
    EXPECT_EQ(text->body, c.body);
  }
  // A cancelled install gives no text at all, so callers must handle an empty result.
  EXPECT_FALSE(notify::install_text(notice("Moss", "Den", InstallNotice::Cancelled{})));
}

TEST(NotifyTexts, NewBuilds) {
  struct Case {
    std::string game;
    std::optional<std::string> version, tarvel;
    std::string title, body;
  };
  // A blank version counts as none and gives the "A new build of" title. The last row has a
  // version but no game name, and there the version is left out too.
  Case cases[] = {
      {"Moss", "1.4.0", std::nullopt, "Moss 1.4.0 is ready",
       "It can be installed on your Tarvel. Open Corvelle to update it."},
      {" Moss ", " ", "Den", "A new build of Moss is ready", "It can be installed on Den. Open Corvelle to update it."},
      {"", "1.4.0", "Den", "A new build of a game is ready", "It can be installed on Den. Open Corvelle to update it."},
  };
  for (auto const& c : cases) {
    core::BuildNotice n;
    n.game = c.game;
    n.version = c.version;
    n.tarvel_name = c.tarvel;
    auto text = notify::new_build_text(n);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.body, c.body);
  }
}

// The cut counts characters, not bytes: "é" is two bytes, one character.
TEST(NotifyTexts, LongFailuresAreCutAtCharacters) {
  struct Case {
    std::string text, body;
  };
  // The limit is 180 characters: 180 é fit although they take 360 bytes, and one more brings the
  // ellipsis. Trimming comes before counting, so 180 x and trailing blanks stay whole, while 180
  // x, a space and y make 182 and are cut. The "ab " row shows that a space just before the cut is
  // kept.
  Case cases[] = {
      {repeat("é", 179), repeat("é", 179)},
      {repeat("é", 180), repeat("é", 180)},
      {repeat("é", 181), repeat("é", 180) + "…"},
      {repeat("ab ", 100), repeat("ab ", 60).substr(0, 180) + "…"},
      {repeat("x", 180) + "   \n", repeat("x", 180)},
      {repeat("x", 180) + " y", repeat("x", 180) + "…"},
  };
  for (auto const& c : cases) EXPECT_EQ(notify::tidy_failure(c.text), c.body) << c.text.size();
}

TEST(NotifyTexts, MarkupIsEscapedOnlyForServersThatReadIt) {
  std::string body = "Tom & <b>Jerry</b> <img src=x>";
  EXPECT_EQ(notify::body_for_server(body, false), body);
  EXPECT_EQ(notify::body_for_server(body, true), "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt; &lt;img src=x&gt;");
  // The cut comes first, so it counts what the user sees and never splits an entity.
  auto cut = notify::tidy_failure(repeat("&", 200));
  // 200 ampersands are cut to 180 and the ellipsis, then each grows to five characters. Escaping
  // first would leave room for only 36 entities within the limit.
  EXPECT_EQ(notify::body_for_server(cut, true), repeat("&amp;", 180) + "…");
}

}  // namespace
