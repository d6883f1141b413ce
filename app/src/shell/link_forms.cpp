/*
 * Turns the text of a corvelle: link into a DeepLink, and a DeepLink back into its text or its
 * site path. Arguments are first screened loosely by prefix, and what passes goes on to the strict
 * parser, so a link can be picked out and still be refused. The functions share no state and leave
 * their input unchanged.
 */
#include "shell/link_forms.hpp"

namespace corvelle::shell {
namespace {

constexpr std::string_view prefix = "corvelle://";

bool is_upper_crockford(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
}
bool is_lower_crockford(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u');
}

bool is_game_code(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (!is_lower_crockford(c)) return false;
  return true;
}

}  // namespace

bool is_ulid(std::string_view s) {
  if (s.size() != 26) return false;
  for (char c : s)
    if (!is_upper_crockford(c)) return false;
  return true;
}

std::optional<DeepLink> parse_link(std::string_view text) {
  if (text.size() > 64 || text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  std::string_view kind = rest;
  std::optional<std::string_view> tail;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    kind = rest.substr(0, slash);
    tail = rest.substr(slash + 1);
  }
  if (tail && tail->find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  if (kind == "job" && tail && is_ulid(*tail)) return JobLink{std::string(*tail)};
  // The two game forms cannot overlap: 26 characters here, 6 below.
  if (kind == "game" && tail && is_ulid(*tail)) return GameLink{std::string(*tail)};
  if (kind == "game" && tail && is_game_code(*tail)) return GameCodeLink{std::string(*tail)};
  if (kind == "pair" && !tail) return PairLink{};
  if (kind == "open" && !tail) return OpenLink{};
  return std::nullopt;
}

// The visitor needs an overload for every alternative, so a new link type fails to compile until
// it is added here and in link_path.
std::string link_text(DeepLink const& link) {
  struct V {
    std::string operator()(JobLink const& l) const { return "corvelle://job/" + l.job_id; }
    std::string operator()(GameCodeLink const& l) const { return "corvelle://game/" + l.code; }
    std::string operator()(GameLink const& l) const { return "corvelle://game/" + l.game_id; }
    std::string operator()(PairLink const&) const { return "corvelle://pair"; }
    std::string operator()(OpenLink const&) const { return "corvelle://open"; }
  };
  return std::visit(V{}, link);
}

std::optional<std::string> link_path(DeepLink const& link) {
  struct V {
    std::optional<std::string> operator()(JobLink const&) const { return std::nullopt; }
    std::optional<std::string> operator()(GameCodeLink const& l) const { return "/g/" + l.code; }
    std::optional<std::string> operator()(GameLink const& l) const { return "/library/game/" + l.game_id; }
    std::optional<std::string> operator()(PairLink const&) const { return "/library/tarvels"; }
    std::optional<std::string> operator()(OpenLink const&) const { return std::nullopt; }
  };
  return std::visit(V{}, link);
}

// Wider than parse_link: "CORVELLE:x" passes here, then is refused there and logged as dropped
// rather than ignored.
bool has_link_prefix(std::string_view arg) {
  constexpr std::string_view p = "corvelle:";
  if (arg.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != p[i]) return false;
  }
  return true;
}

std::optional<std::string> first_link_argument(std::vector<std::string> const& args) {
  // Starts at 1 to skip the program path; an empty list yields none.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (has_link_prefix(args[i])) return args[i];
  return std::nullopt;
}

}  // namespace corvelle::shell
