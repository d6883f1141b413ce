#pragma once
// The four forms of a corvelle: link the storefront sends people with. The check accepts only these exact
// shapes, so an accepted link's canonical text is byte for byte the text that came in.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvelle::shell {

struct JobLink {
  std::string job_id;  // a ULID: 26 of 0-9 and A-Z without I, L, O, U
  bool operator==(JobLink const&) const = default;
};
struct GameCodeLink {
  std::string code;  // 6 of 0-9 and a-z without i, l, o, u
  bool operator==(GameCodeLink const&) const = default;
};
struct GameLink {
  std::string game_id;  // a ULID
  bool operator==(GameLink const&) const = default;
};
struct PairLink {
  bool operator==(PairLink const&) const = default;
};
struct OpenLink {
  bool operator==(OpenLink const&) const = default;
};

using DeepLink = std::variant<JobLink, GameCodeLink, GameLink, PairLink, OpenLink>;

// The link's form, or none: longer than 64 bytes, not "corvelle://" exactly, a tail with "/", "?" or "#", or
// a kind or tail of no form.
std::optional<DeepLink> parse_link(std::string_view text);

// "corvelle://job/{id}", "corvelle://game/{code or id}", "corvelle://pair", "corvelle://open".
std::string link_text(DeepLink const& link);

// The site path a link opens, or none (Job and Open links open no path).
std::optional<std::string> link_path(DeepLink const& link);

// Whether `arg` begins with "corvelle:" when ASCII letters are compared without regard to case.
bool has_link_prefix(std::string_view arg);

// The first argument after the program path that has the link prefix.
std::optional<std::string> first_link_argument(std::vector<std::string> const& args);

// A ULID as links and the site write it: 26 of 0-9 and upper-case letters without I, L, O and U.
bool is_ulid(std::string_view s);

}  // namespace corvelle::shell
