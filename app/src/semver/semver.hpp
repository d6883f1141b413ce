#pragma once
// Semantic versions (SemVer 2.0.0): reading "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" and ordering by
// precedence. The updater offers a version only when it is greater than the running one in this order.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
  std::string build;                    // kept for display only; it never affects precedence
};

// The version written in `text`, or none when the text is not a SemVer 2.0.0 version: numeric parts
// without leading zeros and within 64 bits, identifiers of [0-9A-Za-z-], numeric pre-release identifiers
// without leading zeros, no empty identifier, nothing before or after.
std::optional<Version> parse(std::string_view text);

// Precedence: major, minor, patch numerically; a pre-release ranks below its release; pre-release
// identifiers compare one by one (numeric ones numerically and below alphanumeric ones, alphanumeric ones in
// ASCII order), and a longer list of equal leading identifiers ranks higher. Build metadata is ignored, so
// two versions may be equivalent without being equal.
std::strong_ordering compare(Version const& a, Version const& b);

}  // namespace corvelle::semver
