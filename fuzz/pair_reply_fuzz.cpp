// A pairing reply: a token is taken only when it is a text that is not blank.
#include "check.hpp"

#include "tarvel/pair.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view body(reinterpret_cast<char const*>(data), size);
  auto reply = corvelle::tarvel::api::parse_pair_reply(body);
  if (reply) FUZZ_CHECK(!corvelle::util::utf8::is_blank(reply->token));
  return 0;
}
