// The log's message rules on any bytes: no crash, valid UTF-8 out, the length bound kept, and no line break left.
#include "check.hpp"
#include "log/log.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = corvelle::log::process_message(in);
  FUZZ_CHECK(corvelle::util::utf8::is_valid(out));
  // 2000 characters of at most 4 bytes, then "…(+N more)".
  FUZZ_CHECK(out.size() <= 2000 * 4 + 32);
  FUZZ_CHECK(out.find('\n') == std::string::npos && out.find('\r') == std::string::npos);
  return 0;
}
