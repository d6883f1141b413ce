// The known-Tarvel list file: whatever reads writes a file that reads back to the same list, and looking a key
// up in it is safe.
#include "check.hpp"

#include "tarvel/known.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace known = corvelle::tarvel::known;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  auto list = known::KnownTarvels::parse(text);
  if (!list) return 0;
  auto written = known::KnownTarvels::to_json(*list);
  auto back = known::KnownTarvels::parse(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *list);
  for (auto const& t : *list) {
    FUZZ_CHECK(known::KnownTarvels::find_by_fingerprint(*list, t.fingerprint) != nullptr);
    if (t.address) (void)known::KnownTarvels::find(*list, *t.address);
  }
  return 0;
}
