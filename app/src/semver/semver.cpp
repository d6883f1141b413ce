/*
 * Reads semantic versions and orders them by precedence. parse takes the text apart from the back:
 * build metadata, then pre-release, then exactly three numbers, and one bad part rejects the whole
 * text. compare relies on the limits parse enforces, so a Version filled in by hand must keep
 * numeric identifiers free of leading zeros and within 64 bits.
 */
#include "semver/semver.hpp"

#include <algorithm>
#include <charconv>

namespace corvelle::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::optional<std::uint64_t> number(std::string_view s) {
  // A lone "0" passes but "01" does not. A value beyond 64 bits is reported by from_chars below
  // and gives none instead of wrapping.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on '.'; every identifier must be non-empty and of identifier characters.
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  // The build is cut off first because it may hold dashes: in "1.0.0+a-b" the dash must not start
  // a pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    if (!identifiers(build)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to identifiers, so "1.0.0-a-b" has the single
  // identifier "a-b".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (auto const& id : *pre) {
      if (all_digits(id) && !number(id)) return std::nullopt;  // leading zero, or beyond 64 bits
    }
    v.prerelease = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

std::strong_ordering compare(Version const& a, Version const& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // Works on the two truth values, false ordering below true; two releases come out equal.
    return a.prerelease.empty() <=> b.prerelease.empty();  // a release ranks above its pre-releases
  }
  auto n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto const& x = a.prerelease[i];
    auto const& y = b.prerelease[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Compared as numbers, "rc.2" ranks below "rc.10"; as text it would rank above.
      if (auto c = *number(x) <=> *number(y); c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace corvelle::semver
