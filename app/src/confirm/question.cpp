/*
 * Turns a question kind and up to two names into finished dialog text. Both names go through one
 * helper that falls back to a stock phrase, so no title is left with a gap.
 */
#include "confirm/question.hpp"

#include "util/utf8.hpp"

namespace corvelle::confirm {
namespace {

std::string name_or(std::optional<std::string> const& name, char const* replacement) {
  if (name) {
    auto t = util::utf8::trim(*name);
    if (!t.empty()) return std::string(t);
  }
  return replacement;
}

}  // namespace

Question question(QuestionKind kind, std::optional<std::string> const& game,
                  std::optional<std::string> const& tarvel) {
  switch (kind) {
    case QuestionKind::remove:
      // The cancel label is not given here and keeps its default, "Cancel". With the game "Chess"
      // and no Tarvel name, the title reads "Remove Chess from your Tarvel?".
      return {"Remove " + name_or(game, "this game") + " from " + name_or(tarvel, "your Tarvel") + "?",
              "Its saved data on the Tarvel will be deleted. This cannot be undone.", "Remove"};
    case QuestionKind::remove_and_install:
      return {"Remove " + name_or(game, "this game") + " from " + name_or(tarvel, "your Tarvel") + " first?",
              "Installing this version means removing the game first, which deletes its saved data on the "
              "Tarvel. This cannot be undone.",
              "Remove and install"};
    // Breaks out instead of returning, so the text below also covers a value outside the enum.
    case QuestionKind::forget:
      break;
  }
  return {"Forget " + name_or(tarvel, "this Tarvel") + " on this computer?",
          "Corvelle will not be able to install to it from this computer until you pair again. Nothing on the "
          "Tarvel changes.",
          "Forget"};
}

}  // namespace corvelle::confirm
