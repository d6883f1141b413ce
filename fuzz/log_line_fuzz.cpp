// A log line from the Tarvel's stream: its text is kept exactly, and its fields are read only from a JSON object.
#include "check.hpp"

#include "tarvel/logs.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string text(reinterpret_cast<char const*>(data), size);
  auto line = corvelle::tarvel::LogLine::parse(text);
  FUZZ_CHECK(line.text == text);
  auto first = text.find_first_not_of(" \t\r\n");
  bool may_be_object = first != std::string::npos && text[first] == '{';
  if (!may_be_object) FUZZ_CHECK(!line.tag && !line.level && !line.timestamp && !line.message && !line.raw);
  return 0;
}
