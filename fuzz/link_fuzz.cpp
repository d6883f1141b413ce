// The link check: a text is accepted exactly when the regular expression of the four forms matches it, and an
// accepted link's canonical text is the text itself.
#include "check.hpp"

#include "shell/link_forms.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace shell = corvelle::shell;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static pcre2_code* forms = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    char const* pattern =
        "^corvelle://(?:job/[0-9A-HJKMNP-TV-Z]{26}|game/[0-9A-HJKMNP-TV-Z]{26}|game/[0-9a-hjkmnp-tv-z]{6}"
        "|pair|open)$";
    auto* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_DOLLAR_ENDONLY,
                            &err, &offset, nullptr);
    FUZZ_CHECK(c != nullptr);
    return c;
  }();
  static pcre2_match_data* md = pcre2_match_data_create(4, nullptr);

  std::string_view text(reinterpret_cast<char const*>(data), size);
  bool matches = pcre2_match(forms, data, size, 0, 0, md, nullptr) >= 0;
  auto link = shell::parse_link(text);
  FUZZ_CHECK(link.has_value() == matches);
  if (link) {
    FUZZ_CHECK(shell::link_text(*link) == text);
    FUZZ_CHECK(shell::has_link_prefix(text));
  }
  return 0;
}
