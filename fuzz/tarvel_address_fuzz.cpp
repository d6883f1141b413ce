// A Tarvel's address: whatever parses has one display form, and that form parses to the same address.
#include "check.hpp"

#include "tarvel/address.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tarvel = corvelle::tarvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  auto a = tarvel::TarvelAddress::parse(text);
  // The parity of the input's size picks the flag, so both values get exercised without spending
  // an input byte on it. The last check must use the same expression.
  auto local = tarvel::TarvelAddress::parse_local(text, size % 2 == 0);
  if (!a) {
    // The local parser may only narrow the general one: text that parse refuses must be refused
    // here too.
    FUZZ_CHECK(!local.has_value());
    return 0;
  }
  std::string shown = a->display();
  auto back = tarvel::TarvelAddress::parse(shown);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *a);
  FUZZ_CHECK(back->display() == shown);
  // Equal addresses must hash alike, or an unordered container could miss an entry it holds.
  FUZZ_CHECK(std::hash<tarvel::TarvelAddress>{}(*back) == std::hash<tarvel::TarvelAddress>{}(*a));
  FUZZ_CHECK(local.has_value() == a->is_local(size % 2 == 0));
  return 0;
}
