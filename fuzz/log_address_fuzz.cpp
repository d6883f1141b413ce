// The log's address rule against a plain statement of it, and the whole message rules against a leak: a value
// in the query of an address never reaches the line, whatever stands between "://" and the query.
#include "check.hpp"

#include "log/log.hpp"
#include "log/redact.hpp"
#include "url/url.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace url = corvelle::url;
namespace logs = corvelle::log;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form data: "+" is a blank, "%" and two hexadecimal digits the byte they name, anything else itself; bytes
// that are not UTF-8 are replaced.
std::string form_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return corvelle::util::utf8::repair(out);
}

bool kept(std::string key) {
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key == "limit" || key == "sort" || key == "channel" || key == "active" || key == "tarvel";
}

// The rule as written for people: the address as the web reads it, written as scheme, "://", host, the port
// when it is not the scheme's own, the path; then "?" and the query's pairs (pieces between "&", empty ones
// left out, key and value split at the first "=") when there is one, each value "<redacted>" unless its key is
// kept. Nothing of the user info or the fragment. An address the web cannot read, or one without a host, is
// "<unreadable-address>".
std::string stated(std::string_view address) {
  auto u = url::parse(address);
  if (!u || u->host().empty()) return "<unreadable-address>";
  std::string out = std::string(u->scheme()) + "://" + std::string(u->host());
  if (u->port()) out += ":" + std::to_string(*u->port());
  out += u->path();
  std::vector<std::string> pairs;
  if (auto q = u->query()) {
    std::string_view rest = *q;
    for (;;) {
      auto amp = rest.find('&');
      auto piece = rest.substr(0, amp);
      if (!piece.empty()) {
        auto eq = piece.find('=');
        std::string key = form_decoded(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : form_decoded(piece.substr(eq + 1));
        pairs.push_back(key + "=" + (kept(key) ? value : "<redacted>"));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) out += (i == 0 ? "?" : "&") + pairs[i];
  return out;
}

// Printable ASCII that does not end an address in a message (no blank, quotation mark, apostrophe, "<" or
// ">") and starts no query of its own.
bool address_characters(std::string_view s) {
  for (char c : s)
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\'' || c == '<' || c == '>' || c == '?') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  FUZZ_CHECK(logs::redact_address(text) == stated(text));

  // Host, user info, port and path made of anything an address may hold, brackets and parentheses included:
  // the query's token is gone from the line, whichever scheme.
  static constexpr std::string_view secret = "Zq7xSecretQ";
  if (address_characters(text) && text.find("Zq7xSecret") == std::string_view::npos) {
    for (std::string_view scheme : {"http://", "WSS://"}) {
      std::string message = "GET " + std::string(scheme) + std::string(text) + "?token=" + std::string(secret) + " done";
      FUZZ_CHECK(logs::process_message(message).find(secret) == std::string::npos);
    }
  }
  return 0;
}
