// The strict JSON reader: the text is fed in pieces (the first byte picks their size) and must read as the
// whole text does, failing with the same kind of fault (where the parser places a fault inside a bad literal
// such as `tru"` depends on how much of the text it can see at once); a document is then read as a few service records, and what reads must write a text
// that reads back to the same written form.
#include "check.hpp"

#include "cloud/records.hpp"
#include "json/document.hpp"
#include "json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json = corvelle::json;
namespace cloud = corvelle::cloud;

namespace {

std::string_view fault_kind(std::string_view text) {
  text = text.substr(0, text.find(" at line "));
  return text.substr(0, text.find(':'));
}

template <class T>
void read_as(json::Document const& doc) {
  auto r = json::read<T>(doc);
  if (!r) return;
  std::string once = json::write(*r);
  auto again = json::read<T>(std::string_view(once));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::write(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = std::size_t{data[0]} % 17 + 1;
  std::string_view text(reinterpret_cast<char const*>(data + 1), size - 1);

  json::Parser parser;
  json::Fault fault;
  for (std::size_t at = 0; at < text.size() && !fault; at += piece) fault = parser.feed(text.substr(at, piece));
  json::Read<json::Document> chunked = fault ? json::Read<json::Document>(*fault) : parser.finish();
  json::Read<json::Document> whole = json::parse(text);

  FUZZ_CHECK(chunked.has_value() == whole.has_value());
  if (!whole) {
    FUZZ_CHECK(fault_kind(chunked.error().text) == fault_kind(whole.error().text));
    return 0;
  }
  read_as<cloud::TarvelJob>(*whole);
  read_as<cloud::Library>(*whole);
  read_as<cloud::TarvelSyncResponse>(*whole);
  read_as<json::Value>(*whole);
  return 0;
}
