// Which log lines are the line an update or feedback ask waits for.
#include "rings/match.hpp"

#include <gtest/gtest.h>

using namespace corvelle;
using cloud::RingPurpose;

// Runs a table of log lines through matches_ask_line and compares each answer with the row's
// expected one. The rows share one expected tag and vary the line's text, its tag, the purpose or
// the code asked for. A line with no tag is checked separately after the loop.
TEST(rings_match, MatchesAskLine) {
  // Thirty-two lower-case hex digits. Rows that shorten it to 31 or use capitals in both the line
  // and the ask still expect false, so equal codes are not enough: the form counts too.
  const std::string code = "0123456789abcdef0123456789abcdef";
  const std::string tag = "TarvelWebApp:app-1";
  auto line = [&](std::optional<std::string> message, std::optional<std::string> raw = std::nullopt,
                  std::optional<std::string> line_tag = std::nullopt) {
    tarvel::LogLine l;
    // Leaving out line_tag gives the expected tag, not an empty one, so this helper cannot build
    // an untagged line.
    l.tag = line_tag ? line_tag : std::optional<std::string>(tag);
    l.message = std::move(message);
    l.raw = std::move(raw);
    return l;
  };
  struct Case {
    const char* what;
    tarvel::LogLine line;
    RingPurpose purpose;
    // The code asked for, kept apart from the one written in the line so that a row can make them
    // agree or differ.
    std::string code;
    bool want;
  };
  // Blanks are judged differently on each side: U+00A0 after the code still matches, but just
  // before the marker it does not, where a space or tab does.
  const Case cases[] = {
      {"marker and code alone", line("[Corvelle] update-check " + code), RingPurpose::update, code, true},
      {"words and a blank before", line("game says [Corvelle] update-check " + code), RingPurpose::update, code, true},
      {"a tab before", line("x\t[Corvelle] update-check " + code), RingPurpose::update, code, true},
      {"blanks after the code", line("[Corvelle] update-check " + code + " \t\r\n"), RingPurpose::update, code, true},
      {"Unicode blanks after the code", line("[Corvelle] update-check " + code + "\u00a0\u3000"),
       RingPurpose::update, code, true},
      {"feedback marker", line("[Corvelle] feedback-check " + code), RingPurpose::feedback, code, true},
      {"raw when no message", line(std::nullopt, "I/x: [Corvelle] update-check " + code), RingPurpose::update, code,
       true},
      {"message wins over raw", line("nothing", "[Corvelle] update-check " + code), RingPurpose::update, code, false},
      {"neither message nor raw", line(std::nullopt), RingPurpose::update, code, false},
      {"a letter before the marker", line("x[Corvelle] update-check " + code), RingPurpose::update, code, false},
      {"a Unicode blank before the marker", line("x\u00a0[Corvelle] update-check " + code), RingPurpose::update,
       code, false},
      {"the other purpose's marker", line("[Corvelle] feedback-check " + code), RingPurpose::update, code, false},
      {"unknown purpose", line("[Corvelle] update-check " + code), RingPurpose::other, code, false},
      {"code in upper case in the line", line("[Corvelle] update-check 0123456789ABCDEF0123456789ABCDEF"),
       RingPurpose::update, code, false},
      {"ask code in upper case", line("[Corvelle] update-check 0123456789ABCDEF0123456789ABCDEF"),
       RingPurpose::update, "0123456789ABCDEF0123456789ABCDEF", false},
      {"ask code of 31", line("[Corvelle] update-check " + code.substr(1)), RingPurpose::update, code.substr(1),
       false},
      {"something after the code", line("[Corvelle] update-check " + code + "."), RingPurpose::update, code, false},
      {"two blanks before the code", line("[Corvelle] update-check  " + code), RingPurpose::update, code, false},
      {"no blank between marker and code", line("[Corvelle] update-check" + code), RingPurpose::update, code, false},
      {"tag differs in case", line("[Corvelle] update-check " + code, std::nullopt, "tarvelwebapp:app-1"),
       RingPurpose::update, code, false},
      {"another app's tag", line("[Corvelle] update-check " + code, std::nullopt, "TarvelWebApp:app-2"),
       RingPurpose::update, code, false},
  };
  for (auto const& c : cases) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rings::matches_ask_line(c.line, tag, c.purpose, c.code), c.want);
  }
  auto untagged = line("[Corvelle] update-check " + code);
  // Clears the tag the helper filled in, so the missing tag is the sole reason for the refusal:
  // the same text with its tag matches in the first row.
  untagged.tag.reset();
  EXPECT_FALSE(rings::matches_ask_line(untagged, tag, RingPurpose::update, code));
}
