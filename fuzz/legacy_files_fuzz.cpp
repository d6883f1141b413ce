// The files earlier tools left behind: token files, tokens.json, config.json and the names of token files.
// Whatever they hold, the tokens read are trimmed, not blank and not repeated, and the addresses are distinct.
// Input: the token file, tokens.json, config.json and the file names (one a line), separated by NUL bytes.
#include "check.hpp"

#include "tarvel/discover_legacy.hpp"
#include "tarvel/tokens.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel = corvelle::tarvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view in(reinterpret_cast<char const*>(data), size);
  std::vector<std::optional<std::string_view>> parts;
  for (int i = 0; i < 4; ++i) {
    auto cut = in.find('\0');
    if (cut == std::string_view::npos) {
      parts.emplace_back(in);
      in = {};
    } else {
      parts.emplace_back(in.substr(0, cut));
      in.remove_prefix(cut + 1);
    }
  }
  // An empty part stands for a missing file.
  for (auto& p : parts)
    if (p && p->empty()) p.reset();

  for (std::string_view address : {"192.168.0.189:8843", "10.0.0.2:8843"}) {
    auto tokens = tarvel::tokens::candidates_from(parts[0], parts[1], address);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      FUZZ_CHECK(!tokens[i].empty());
      FUZZ_CHECK(corvelle::util::utf8::trim(tokens[i]) == tokens[i]);
      for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(tokens[i] != tokens[j]);
    }
  }

  std::vector<std::string> names;
  if (parts[3]) {
    std::string_view rest = *parts[3];
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      names.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }
  for (auto const& n : names) {
    if (auto a = tarvel::discover::address_of_token_file(n)) {
      auto back = tarvel::TarvelAddress::parse(a->display());
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(*back == *a);
    }
  }
  auto addresses = tarvel::discover::addresses_from(parts[2], parts[1], names);
  for (std::size_t i = 0; i < addresses.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(!(addresses[i] == addresses[j]));
  return 0;
}
