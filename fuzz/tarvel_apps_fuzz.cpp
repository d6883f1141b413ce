// A Tarvel's app list, read leniently: every game read has an id, its raw form is JSON that reads back to the
// same game, and its package key matches itself. (Found: a number too large for a double was written into the
// raw form as "Infinity", which is no JSON.)
#include "check.hpp"

#include "tarvel/api.hpp"
#include "util/utf8.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvel = corvelle::tarvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view body(reinterpret_cast<char const*>(data), size);
  auto list = tarvel::api::parse_apps(body);
  if (!list.recognised) FUZZ_CHECK(list.apps.empty());
  for (auto const& app : list.apps) {
    FUZZ_CHECK(!corvelle::util::utf8::is_blank(app.id));
    FUZZ_CHECK(!app.name.empty());
    boost::system::error_code ec;
    auto raw = boost::json::parse(app.raw, ec);
    FUZZ_CHECK(!ec);
    auto again = tarvel::api::parse_app(raw);
    FUZZ_CHECK(again.has_value());
    // The raw form itself may differ: boost::json reads a long decimal number to a nearby double only.
    auto same = app;
    same.raw = again->raw;
    FUZZ_CHECK(*again == same);
    if (auto key = app.package_key()) FUZZ_CHECK(app.matches_package(*key));
  }
  return 0;
}
