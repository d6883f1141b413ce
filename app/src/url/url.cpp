/*
 * Parses URL text into a `Record`, optionally against a base, and writes the record out as one
 * normalised string with offsets into it. `parse` cleans the input, `basic_parse` walks it with a
 * state machine that calls `set_host` for the host and `run_path` for the path, and `Builder`
 * serialises the result. `to_record` goes the other way, from a `Url` back to its parts, which is
 * how a base is read and how `with_path` swaps only the path. Parts are percent-encoded as they
 * enter the record, so `Builder` copies them verbatim.
 */
#include "url/url.hpp"

#include "url/host.hpp"
#include "util/utf8.hpp"

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace corvelle::url {
namespace {

// The URL record the parser works on; a Url is its serialised form.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;
  std::optional<std::uint16_t> port;
  // Chooses which path counts: `opaque_path` when true, the segments in `path` otherwise.
  bool opaque = false;
  std::string opaque_path;
  // Segments without their slashes: "/a/b" is "a", "b"; "/" is one empty segment; no path at all
  // is an empty vector.
  std::vector<std::string> path;
  // An empty string differs from none: "x:/a?" keeps its question mark. The same goes for the
  // fragment.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The percent-encode sets, as tables over ASCII; every byte above 0x7E is in every set.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the lists, so an escape already in the text passes through unchanged. Parts
// taken from a parsed `Url` can therefore be used again without being escaped twice.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return any(" \"<>`");
    case Set::Query: return any(" \"#<>");
    case Set::SpecialQuery: return any(" \"#<>'");
    case Set::Path: return any(" \"#<>?`{}");
    case Set::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

void encode_into(std::string& out, char c, Set set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto u = static_cast<unsigned char>(c);
  if (in_set(u, set)) {
    out += '%';
    out += hex[u >> 4];
    out += hex[u & 15];
  } else {
    out += c;
  }
}

// Escaped dots count as dots, here and in `double_dot`; otherwise "/a/%2e%2e/b" would keep a
// segment that means "go up" to others.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter pair must end the text or be followed by a delimiter: "C:/x" and "C|" qualify, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Record& r) {
  if (r.scheme == "file" && r.path.size() == 1 && normalized_windows_drive_letter(r.path[0])) return;
  if (!r.path.empty()) r.path.pop_back();
}

// Input cleaning: no leading or trailing C0 control or space, no tab or newline anywhere.
std::string clean(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  return out;
}

// A state looks at the character at `p`, and the loop then moves on by one. A state that wants its
// successor to see the same character steps `p` back before it ends.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

struct HostOutcome {
  bool ok = false;
  bool unsupported = false;
};

// A scheme that is not special gets an opaque host. On failure `r` keeps the host it had.
HostOutcome set_host(Record& r, std::string_view text, bool special) {
  auto h = parse_host(text, !special);
  if (!h) return {false, h.error() == HostError::Unsupported};
  r.host_kind = h->kind;
  r.host = std::move(h->text);
  return {true, false};
}

// Runs the path states over `in` from `p` (the pathname setter starts there with an empty path).
void run_path(Record& r, std::string_view in, std::size_t p, std::string buffer, bool override_state) {
  bool special = special_scheme(r.scheme);
  for (;; ++p) {
    bool eof = p >= in.size();
    char c = eof ? '\0' : in[p];
    // With `override_state`, '?' and '#' are no delimiters; they fall to the encoder and become
    // %3F and %23, so a path set by `with_path` cannot start a query or a fragment.
    if (eof || c == '/' || (special && c == '\\') || (!override_state && (c == '?' || c == '#'))) {
      bool slash = !eof && (c == '/' || (special && c == '\\'));
      if (double_dot(buffer)) {
        shorten_path(r);
        // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
        // "/a/b/.." pops "b", adds "" and is written as "/a/". If a slash follows, nothing is
        // added, as the next segment takes the place.
        if (!slash) r.path.emplace_back();
      } else if (single_dot(buffer) && !slash) {
        r.path.emplace_back();
      } else if (!single_dot(buffer)) {
        // "C|" is stored as "C:" when it is the first segment of a file URL, the only form
        // `shorten_path` recognises as a drive.
        if (r.scheme == "file" && r.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
        r.path.push_back(buffer);
      }
      buffer.clear();
      if (eof) return;
      if (c == '?' || c == '#') {
        // Only reached without a state override; the caller continues with query or fragment.
        return;
      }
    } else {
      encode_into(buffer, c, Set::Path);
    }
  }
}

struct Outcome {
  std::optional<Record> record;
  ParseError error = ParseError::Invalid;
};

Outcome fail(ParseError e = ParseError::Invalid) { return {std::nullopt, e}; }

// Reads `in` in one walk, with a few steps back. `base` may be null; the states that read it
// without a test are entered only after it has been checked. `buffer` collects the part being read
// and is emptied whenever that part is stored, except for a drive letter handed on to the path.
Outcome basic_parse(std::string const& in, Record const* base) {
  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::size_t const n = in.size();
  auto remaining = [&](std::size_t p) { return p + 1 <= n ? std::string_view(in).substr(p + 1) : std::string_view(); };

  // `p` may step back one place before the start; it is kept signed for that.
  for (std::ptrdiff_t p = 0;; ++p) {
    bool eof = p >= static_cast<std::ptrdiff_t>(n);
    char c = eof ? '\0' : in[static_cast<std::size_t>(p)];
    auto up = static_cast<std::size_t>(p);
    // Taken afresh each round from the scheme known so far. A state that sets the scheme in the
    // middle of a round and still needs this value has to update it itself.
    bool special = special_scheme(url.scheme);

    switch (state) {
      case State::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer += lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(c);
        } else if (!eof && c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(up).substr(0, 1) == "/") {
            state = State::PathOrAuthority;
            // Skips the slash just seen, so the next state looks at what follows it: a second
            // slash starts an authority, anything else a path.
            ++p;
          } else {
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          // No colon ended the scheme, so the text has none. Start over from the first character;
          // -1 becomes 0 when the loop moves on.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        // Without a base a scheme is required. A base with an opaque path has no segments to
        // resolve against, so only a fragment may be applied to it.
        if (!base || (base->opaque && c != '#') || (base->opaque && eof)) return fail();
        if (base->opaque && c == '#') {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (!eof && c == '/' && remaining(up).substr(0, 1) == "/") {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (!eof && c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        special = special_scheme(url.scheme);
        if (!eof && c == '/') {
          state = State::RelativeSlash;
        } else if (special && !eof && c == '\\') {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (!eof && c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (!eof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && !eof && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (!eof && c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (!eof && c == '/' && remaining(up).substr(0, 1) == "/") {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (!eof && c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, b, Set::Userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail();
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address and do not start the port.
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail();
          auto h = set_host(url, buffer, special);
          if (!h.ok) return fail(h.unsupported ? ParseError::Unsupported : ParseError::Invalid);
          buffer.clear();
          state = State::Port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return fail();
          auto h = set_host(url, buffer, special);
          if (!h.ok) return fail(h.unsupported ? ParseError::Unsupported : ParseError::Invalid);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::Port:
        if (!eof && is_digit(c)) {
          buffer += c;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::size_t i = buffer.find_first_not_of('0');
            std::string_view digits = i == std::string::npos ? std::string_view("0") : std::string_view(buffer).substr(i);
            if (digits.size() > 5) return fail();
            unsigned value = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (value > 65535) return fail();
            auto d = default_port(url.scheme);
            if (d && *d == value)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(value);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail();
        }
        break;

      case State::File:
        url.scheme = "file";
        special = true;
        url.host_kind = HostKind::Empty;
        url.host.clear();
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!eof && c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (!eof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(up)))
              shorten_path(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host_kind = base->host_kind;
            url.host = base->host;
            if (!starts_with_windows_drive_letter(eof ? std::string_view() : std::string_view(in).substr(up)) &&
                !base->path.empty() && normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind = HostKind::Empty;
            url.host.clear();
            state = State::PathStart;
          } else {
            auto h = set_host(url, buffer, true);
            if (!h.ok) return fail(h.unsupported ? ParseError::Unsupported : ParseError::Invalid);
            if (url.host == "localhost") {
              url.host_kind = HostKind::Empty;
              url.host.clear();
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (!eof && c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (!eof && c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (!eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        // The path states run to the end of the path in one go.
        std::size_t end = up;
        while (end < n && in[end] != '?' && in[end] != '#') ++end;
        run_path(url, std::string_view(in).substr(0, end), up, std::move(buffer), false);
        buffer.clear();
        p = static_cast<std::ptrdiff_t>(end);
        if (end >= n) goto done;
        if (in[end] == '?') {
          url.query = std::string();
          state = State::Query;
        } else {
          url.fragment = std::string();
          state = State::Fragment;
        }
        break;
      }

      case State::OpaquePath:
        if (!eof && c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (!eof && c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (!eof) {
          encode_into(url.opaque_path, c, Set::C0);
        }
        break;

      case State::Query:
        if (eof || c == '#') {
          // Encoded only when the query is complete. The set depends on the scheme: the apostrophe
          // is escaped for special schemes alone.
          for (char b : buffer) encode_into(*url.query, b, special ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (!eof) {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::Fragment:
        if (!eof) encode_into(*url.fragment, c, Set::Fragment);
        break;
    }
    // A state that stepped `p` back at the end of the input is not done yet: `p` is below `n`
    // again, so its successor gets a round with `eof` set.
    if (eof && p >= static_cast<std::ptrdiff_t>(n)) break;
  }
done:
  return {std::move(url), ParseError::Invalid};
}

// The inverse of how `Builder` writes segments. "/" gives one empty segment and "/a/" gives "a"
// and "", so a trailing slash survives the round trip.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  std::size_t i = 1;  // past the leading "/"
  for (;;) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.emplace_back(path.substr(i));
      return out;
    }
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
}

Record to_record(Url const& u) {
  Record r;
  r.scheme = std::string(u.scheme());
  r.username = std::string(u.username());
  r.password = std::string(u.password());
  r.host_kind = u.host_kind();
  r.host = std::string(u.host());
  r.port = u.port();
  r.opaque = u.has_opaque_path();
  if (r.opaque)
    r.opaque_path = std::string(u.path());
  else
    r.path = split_path(u.path());
  if (auto q = u.query()) r.query = std::string(*q);
  if (auto f = u.fragment()) r.fragment = std::string(*f);
  return r;
}

}  // namespace

// Writes the record from left to right and notes where each part begins and ends in the string.
// The offsets are 32 bits wide.
struct Builder {
  static Url build(Record const& r) {
    Url u;
    std::string& s = u.href_;
    auto at = [&s] { return static_cast<std::uint32_t>(s.size()); };
    s += r.scheme;
    u.scheme_end_ = at();
    s += ':';
    u.special_ = special_scheme(r.scheme);
    u.host_kind_ = r.host_kind;
    u.port_ = r.port;
    // All authority offsets start at the same place, so without a "//" part the user name,
    // password and host are empty ranges.
    u.user_b_ = u.user_e_ = u.pass_b_ = u.pass_e_ = u.host_b_ = u.host_e_ = at();
    if (r.host_kind != HostKind::None) {
      s += "//";
      u.user_b_ = at();
      s += r.username;
      u.user_e_ = u.pass_b_ = u.pass_e_ = at();
      if (!r.password.empty()) {
        s += ':';
        u.pass_b_ = at();
        s += r.password;
        u.pass_e_ = at();
      }
      if (!r.username.empty() || !r.password.empty()) s += '@';
      u.host_b_ = at();
      s += r.host;
      u.host_e_ = at();
      if (r.port) {
        s += ':';
        s += std::to_string(*r.port);
      }
    }
    if (r.opaque) {
      u.opaque_path_ = true;
      u.path_b_ = at();
      s += r.opaque_path;
    } else {
      // Without a host, a path whose first segment is empty would start with "//" and be read back
      // as an authority. Segments "" and "a" under scheme x are written as "x:/.//a"; the "/."
      // lies before `path_b_` and so is not counted as path.
      if (r.host_kind == HostKind::None && r.path.size() > 1 && r.path[0].empty()) s += "/.";
      u.path_b_ = at();
      for (auto const& seg : r.path) {
        s += '/';
        s += seg;
      }
    }
    u.path_e_ = at();
    if (r.query) {
      s += '?';
      u.query_b_ = at();
      s += *r.query;
    }
    if (r.fragment) {
      s += '#';
      u.fragment_b_ = at();
      s += *r.fragment;
    }
    return u;
  }
};

// The function Boost calls when `value()` is used on a result that holds a `ParseError`.
void throw_exception_from_error(ParseError const& e, boost::source_location const&) {
  throw std::invalid_argument(e == ParseError::Unsupported ? "URL not supported" : "not a URL");
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// `port_` is empty when the text named no port or named the scheme's default one. None comes back
// only when the scheme has no default either.
std::optional<std::uint16_t> Url::effective_port() const {
  if (port_) return port_;
  return default_port(scheme());
}

std::optional<std::string_view> Url::query() const {
  // 0 can stand for "no query", as the scheme and its colon come before any query. The end leaves
  // out the '#', which sits one place before the fragment.
  if (query_b_ == 0) return std::nullopt;
  std::uint32_t e = fragment_b_ ? fragment_b_ - 1 : static_cast<std::uint32_t>(href_.size());
  return view(query_b_, e);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_b_ == 0) return std::nullopt;
  return view(fragment_b_, static_cast<std::uint32_t>(href_.size()));
}

std::string_view Url::without_fragment() const {
  if (fragment_b_ == 0) return href_;
  return std::string_view(href_).substr(0, fragment_b_ - 1);
}

boost::system::result<Url, ParseError> parse(std::string_view input, Url const* base) {
  // Bytes above 0x7E are percent-encoded one by one without being looked at again, so ill-formed
  // UTF-8 has to be turned away here.
  if (!util::utf8::is_valid(input)) return ParseError::Unsupported;
  if (input.size() > 0xFFFF'FFF) return ParseError::Unsupported;
  std::string in = clean(input);
  std::optional<Record> base_record;
  // The base is taken apart again from its finished string; its fragment is read too, but no state
  // copies it into the new URL.
  if (base) base_record = to_record(*base);
  Outcome o = basic_parse(in, base_record ? &*base_record : nullptr);
  if (!o.record) return o.error;
  Url u = Builder::build(*o.record);
  if (u.href().size() > 0xFFFF'FFFF) return ParseError::Unsupported;
  return u;
}

Url with_path(Url const& url, std::string_view path) {
  Record r = to_record(url);
  // Query and fragment go even when the path is opaque; an opaque path itself stays as it was and
  // `path` is ignored.
  r.query.reset();
  r.fragment.reset();
  if (!r.opaque) {
    r.path.clear();
    std::string in;
    for (char c : path)
      if (c != '\t' && c != '\n' && c != '\r') in += c;
    // The path start state: a leading "/" (or "\" for special schemes) is the path's own separator.
    std::size_t p = 0;
    bool special = special_scheme(r.scheme);
    if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) p = 1;
    // An empty path leaves a URL without special rules with no path at all, while a special one
    // still runs and gets the single empty segment that is written as "/".
    if (!in.empty() || special) run_path(r, in, p, std::string(), true);
  }
  return Builder::build(r);
}

}  // namespace corvelle::url
