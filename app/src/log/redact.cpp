#include "log/redact.hpp"

#include "log/address.hpp"
#include "util/utf8.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvelle::log {

namespace {

// How a rule writes one match: from the whole match and the first group (empty when the rule has none).
using Rewrite = std::function<std::string(std::string_view whole, std::string_view group1)>;

struct Rule {
  pcre2_code* code = nullptr;
  Rewrite rewrite;
};

struct Rules {
  std::array<Rule, 8> rules;
  pcre2_match_context* context = nullptr;
};

// Backtracking bounds: a message is at most a few kilobytes, so a rule that needs more than this is being
// attacked, and the message is withheld rather than written half-redacted.
constexpr uint32_t match_limit = 1'000'000;
constexpr uint32_t depth_limit = 10'000;

pcre2_code* compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &err, &off, nullptr);
  if (!code) {
    std::fputs("a fixed pattern\n", stderr);
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // a failed JIT compile leaves the interpreter, which is fine
  return code;
}

Rewrite fixed(std::string text) {
  return [text = std::move(text)](std::string_view, std::string_view) { return text; };
}
Rewrite group_then(std::string tail) {
  return [tail = std::move(tail)](std::string_view, std::string_view g) { return std::string(g) + tail; };
}

Rules const& rules() {
  static Rules const* built = [] {
    auto* r = new Rules;
    r->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(r->context, match_limit);
    pcre2_set_depth_limit(r->context, depth_limit);
    r->rules[0] = {compile(R"re((?i)\b(proxy-authorization|authorization|set-cookie|cookie|x-amz-security-token)\b\s*[:=]\s*[^\r\n]*)re"),
                   group_then(": <redacted>")};
    r->rules[1] = {compile(R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)re"), fixed("Bearer <redacted>")};
    r->rules[2] = {compile(R"re((?i)"(token|accessToken|access_token|refreshToken|refresh_token|deviceCode|device_code|userCode|user_code|pairingCode|pairing_code|password|secret)"\s*:\s*"[^"]*")re"),
                   [](std::string_view, std::string_view g) {
                     return "\"" + std::string(g) + "\":\"<redacted>\"";
                   }};
    // An address runs to white space, a quotation mark, an apostrophe, "<" or ">". A ")" or "]" inside it
    // belongs to it (an IPv6 host, brackets and parentheses in a path or query); only at its end does one close
    // the text around it, as in "(see https://…)". Stopping at the first one would leave the rest of the
    // address, query values included, in the line unread.
    r->rules[3] = {compile(R"re((?i)\b(?:https?|wss?)://[^\s"'<>]*[^\s"'<>)\]])re"),
                   [](std::string_view whole, std::string_view) { return redact_address(whole); }};
    r->rules[4] = {compile(R"re(\b[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}\b)re"), fixed("<redacted>")};
    r->rules[5] = {compile(R"re(\b[A-Z0-9]{4}-[A-Z0-9]{4}\b)re"), fixed("<redacted>")};
    r->rules[6] = {compile(R"re((?i)\b(pair(?:ing)?(?:\s+\w+){0,2}\s+code\s*[:=]?\s*|code\s*[:=]\s*)\d{6}\b)re"),
                   group_then("<redacted>")};
    r->rules[7] = {compile(R"re((?i)\b(update-check\s+)[0-9a-f]{32}\b)re"), group_then("<redacted>")};
    return r;
  }();
  return *built;
}

// Every match, left to right, not overlapping. None when the engine gave up.
std::optional<std::string> apply(Rule const& rule, pcre2_match_context* context, std::string_view text) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(rule.code, nullptr), &pcre2_match_data_free);
  std::string out;
  PCRE2_SIZE at = 0;
  while (at <= text.size()) {
    int rc = pcre2_match(rule.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                         PCRE2_NO_UTF_CHECK, md.get(), context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    std::size_t start = ov[0], end = ov[1];
    std::string_view group;
    if (rc >= 2 && ov[2] != PCRE2_UNSET) group = text.substr(ov[2], ov[3] - ov[2]);
    out.append(text.substr(at, start - at));
    out += rule.rewrite(text.substr(start, end - start), group);
    if (end == start) {
      // None of the fixed patterns matches empty text; should one ever, step over one character.
      if (end >= text.size()) {
        at = text.size() + 1;
        break;
      }
      char32_t cp = 0;
      std::size_t n = util::utf8::decode_at(text, end, cp);
      out.append(text.substr(end, n ? n : 1));
      end += n ? n : 1;
    }
    at = end;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  auto const& r = rules();
  std::string current(text);
  for (auto const& rule : r.rules) {
    auto next = apply(rule, r.context, current);
    if (!next) return "<redacted>";
    current = std::move(*next);
  }
  return current;
}

}  // namespace corvelle::log
