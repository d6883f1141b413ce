#pragma once
// The three questions the application asks before it deletes something the user cares about.
#include <cstdint>
#include <optional>
#include <string>

namespace corvelle::confirm {

enum class QuestionKind : std::uint8_t { remove, remove_and_install, forget };

struct Question {
  std::string title;
  std::string body;
  std::string confirm;  // the label of the button that means yes
  std::string cancel = "Cancel";
};

// The question's texts with the names put in: each name trimmed, and an absent or blank one replaced ("this
// game", "your Tarvel", or "this Tarvel" for forgetting). `game` is not used when forgetting.
Question question(QuestionKind kind, std::optional<std::string> const& game,
                  std::optional<std::string> const& tarvel);

}  // namespace corvelle::confirm
