// A reply to tarvel/info from whatever answers on the network: it reads without harm, and what it decides agrees
// with itself (a Tarvel has a fingerprint exactly when it reports a model or a name).
#include "check.hpp"

#include "tarvel/api.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvel = corvelle::tarvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view body(reinterpret_cast<char const*>(data), size);
  auto info = tarvel::TarvelInfo::parse(body);
  auto fp = info.fingerprint();
  FUZZ_CHECK(fp.has_value() == (info.model || info.name));
  if (fp) FUZZ_CHECK(fp->size() == 64);
  FUZZ_CHECK(info.is_tarvel() == (!info.capabilities.empty() || info.model || info.name));
  FUZZ_CHECK(tarvel::TarvelInfo::parse(body) == info);
  return 0;
}
