/*
 * Converts install steps and removal reasons to their JSON texts and back through two tables
 * indexed by enumerator value.
 */
#include "shared/host.hpp"

#include <array>

namespace corvelle::core {

namespace {

// The order must follow the numbers of InstallStep: verifying is 2, so its text stands at index 2.
// A new enumerator needs its text at the same position.
constexpr std::array<std::string_view, 9> step_texts{"preparing", "downloading", "verifying",
                                                     "removing",  "installing",  "finishing",
                                                     "done",      "failed",      "cancelled"};
constexpr std::array<std::string_view, 3> reason_texts{"older_build", "signature_changed", "switch_refused"};

}  // namespace

// at() throws std::out_of_range for a number outside the table.
std::string_view json_text(InstallStep step) { return step_texts.at(static_cast<std::size_t>(step)); }

std::string_view json_text(RemoveFirstReason reason) { return reason_texts.at(static_cast<std::size_t>(reason)); }

std::optional<InstallStep> install_step_from_text(std::string_view text) {
  // The match is exact and case-sensitive, and the index found is the enumerator's number.
  for (std::size_t i = 0; i < step_texts.size(); ++i)
    if (step_texts[i] == text) return static_cast<InstallStep>(i);
  return std::nullopt;
}

std::optional<RemoveFirstReason> remove_first_reason_from_text(std::string_view text) {
  for (std::size_t i = 0; i < reason_texts.size(); ++i)
    if (reason_texts[i] == text) return static_cast<RemoveFirstReason>(i);
  return std::nullopt;
}

}  // namespace corvelle::core
