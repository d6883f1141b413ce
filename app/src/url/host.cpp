/*
 * Turns the host text of a URL into a kind and a serialised form, or an error. `parse_host` takes
 * one of three ways: bracketed text is read and rewritten as IPv6, an opaque host is only checked
 * and percent-encoded, and the rest is decoded and lower-cased, then must be a valid IPv4 address
 * if its last label looks like a number. Addresses are written from their numeric value, so
 * different spellings of one address end as the same text.
 */
#include "url/host.hpp"

#include "util/percent.hpp"

#include <optional>
#include <vector>

namespace corvelle::url {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Gives at least one part even for empty input, so callers may use `back()` unchecked. A trailing
// dot yields an empty last part: "a." becomes "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find('.', i);
    if (j == std::string_view::npos) {
      parts.push_back(s.substr(i));
      return parts;
    }
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal; values above 2^32 are kept as 2^32 + 1.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Nothing after the prefix leaves this at 0, so "0x" alone reads as zero.
  std::uint64_t v = 0;
  constexpr std::uint64_t cap = (std::uint64_t{1} << 32) + 1;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Capping in every round keeps a long run of digits from wrapping round to a small value. The
    // cap lies above the largest limit `parse_ipv4` uses, 2^32, so a capped part is refused there.
    if (v > cap) v = cap;
  }
  return v;
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all bytes the earlier ones leave. "192.168.257" has three parts, so the
  // limit is 2^16; 257 fits and the address is 192.168.1.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string serialize_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + '.' + std::to_string((v >> 16) & 255) + '.' + std::to_string((v >> 8) & 255) +
         '.' + std::to_string(v & 255);
}

}  // namespace

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  // Index of the first piece after "::", which may occur once. The gap itself is counted as one
  // piece, so it stands for at least one zero.
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were just read as hexadecimal; step back and read them again as decimal. The
      // IPv4 tail fills two pieces, so it may start at index 6 at the latest.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a piece: "1.2" gives 1 * 0x100 + 2 = 0x0102. `piece` moves on
        // after the second and the fourth part.
        a[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails while "1::" goes on to the
      // gap.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first. For "1::2" the 2 sits at index 2
    // with `piece` 3, so one swap exchanges indexes 2 and 7, leaving zeros between.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(std::array<std::uint16_t, 8> const& a) {
  // Starting at length 1 leaves a lone zero piece written as "0", and the strict comparison below
  // keeps the first of two equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    auto v = a[static_cast<std::size_t>(i)];
    if (ignore0 && v == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before the run has already written its own colon, so one more completes the
      // "::"; only a run at the start needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

boost::system::result<ParsedHost, HostError> parse_host(std::string_view text, bool opaque) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return HostError::Invalid;
    auto a = parse_ipv6(text.substr(1, text.size() - 2));
    if (!a) return HostError::Invalid;
    return ParsedHost{HostKind::Ipv6, "[" + serialize_ipv6(*a) + "]"};
  }
  if (opaque) {
    std::string out;
    for (char c : text) {
      auto u = static_cast<unsigned char>(c);
      if (forbidden_host(u)) return HostError::Invalid;
      // '%' is left alone, so escapes already in an opaque host stay as they are.
      if (u < 0x20 || u > 0x7E) {
        static constexpr char hex[] = "0123456789ABCDEF";
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 15];
      } else {
        out += c;
      }
    }
    return ParsedHost{out.empty() ? HostKind::Empty : HostKind::Opaque, std::move(out)};
  }
  // Decoding comes before all checks, so "%41" ends as "a" and an escaped "/" is refused like a
  // plain one.
  std::string domain = util::percent_decode(text);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return HostError::Unsupported;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (domain.empty()) return HostError::Invalid;
  for (char c : domain)
    if (forbidden_domain(static_cast<unsigned char>(c))) return HostError::Invalid;
  // Runs after lower-casing, so "XN--" is found as well.
  for (auto label : split_dots(domain))
    if (label.substr(0, 4) == "xn--") return HostError::Unsupported;
  if (ends_in_number(domain)) {
    auto v = parse_ipv4(domain);
    if (!v) return HostError::Invalid;
    return ParsedHost{HostKind::Ipv4, serialize_ipv4(*v)};
  }
  return ParsedHost{HostKind::Domain, std::move(domain)};
}

}  // namespace corvelle::url
