#pragma once
// The one URL parser of the application: the web's URL rules (the ones browsers and WebKit apply) for the
// special schemes (http, https, ws, wss, ftp, file), opaque hosts and paths for every other scheme, about: pages
// included. Everything that judges a URL (the window's URL policy, the site pattern, the configured site,
// redirects of the release and site checks) reads it through here, so all of them see the same URL. The log's
// address rule reads the addresses it rewrites through here too, so it redacts the query and drops the user
// info that a browser would find in them.
//
// What this parser refuses although a browser would accept it (the checks then refuse the URL):
//   - input that is not UTF-8;
//   - a special host that is not ASCII once percent-decoded (internationalised names), or that has a label
//     starting with "xn--" (their punycode would need checking);
// Everything else follows the rules exactly; tests compare every field with Node's URL over tricky inputs.
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::url {

// The origin the built-in fallback page is served from: "corvelle-app://localhost" (any port). The web view
// registers the scheme; nothing else is ever the built-in page.
inline constexpr std::string_view builtin_scheme = "corvelle-app";
inline constexpr std::string_view builtin_host = "localhost";
// The built-in page's document.
inline constexpr std::string_view builtin_index = "corvelle-app://localhost/index.html";

enum class ParseError : std::uint8_t {
  Invalid,      // not a URL by the web's rules
  Unsupported,  // a URL by the web's rules that this parser does not take (see the header's list)
};

// For result::value() on a failed parse (a caller's bug): throws std::invalid_argument.
[[noreturn]] void throw_exception_from_error(ParseError const& e, boost::source_location const& loc);

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque, Empty };

// A parsed URL, kept as its serialised text plus the places of its parts: cheap to copy, and every accessor is a
// view into the text (no allocation).
class Url {
 public:
  // The serialised URL ("href").
  std::string const& href() const { return href_; }

  // Lower-case scheme without the ":".
  std::string_view scheme() const { return view(0, scheme_end_); }
  bool is_special() const { return special_; }

  std::string_view username() const { return view(user_b_, user_e_); }
  std::string_view password() const { return view(pass_b_, pass_e_); }

  bool has_host() const { return host_kind_ != HostKind::None; }
  HostKind host_kind() const { return host_kind_; }
  // The serialised host: lower-case domain, dotted IPv4, "[…]" IPv6, opaque host; "" when there is none.
  std::string_view host() const { return view(host_b_, host_e_); }

  // The port written in the URL, unless it is the scheme's default (which the parser drops).
  std::optional<std::uint16_t> port() const { return port_; }
  // The written port, else the scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21), else none.
  std::optional<std::uint16_t> effective_port() const;

  // The percent-encoded path without query and fragment ("pathname").
  std::string_view path() const { return view(path_b_, path_e_); }
  bool has_opaque_path() const { return opaque_path_; }

  // Query and fragment without their "?" and "#"; none when absent (an empty one is present).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // href without the fragment.
  std::string_view without_fragment() const;

  bool operator==(Url const& o) const { return href_ == o.href_; }

 private:
  friend struct Builder;
  std::string_view view(std::uint32_t b, std::uint32_t e) const {
    return std::string_view(href_).substr(b, e - b);
  }

  std::string href_;
  std::uint32_t scheme_end_ = 0;
  std::uint32_t user_b_ = 0, user_e_ = 0, pass_b_ = 0, pass_e_ = 0;
  std::uint32_t host_b_ = 0, host_e_ = 0;
  std::uint32_t path_b_ = 0, path_e_ = 0;
  std::uint32_t query_b_ = 0, fragment_b_ = 0;  // 0: absent, else the index after "?" / "#"
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool special_ = false;
  bool opaque_path_ = false;
};

// Parses `input`, relative to `base` when one is given (as a browser resolves a link or a Location header).
boost::system::result<Url, ParseError> parse(std::string_view input, Url const* base = nullptr);

// A copy of `url` with the path set to `path` as the web's pathname setter does (percent-encoding, dot segments,
// "?" and "#" taken as path characters), and no query and no fragment. A URL with an opaque path is returned
// without query and fragment but with its path unchanged.
Url with_path(Url const& url, std::string_view path);

// The default port of a scheme, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace corvelle::url
