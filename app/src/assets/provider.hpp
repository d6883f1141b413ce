#pragma once
// Reads the built-in page's files out of an asset table. Nothing is kept decoded: every get decodes its file
// again, so the table costs nothing at start-up and any number of readers may run at once.
#include "assets/table.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvelle::assets {

class Provider {
 public:
  explicit Provider(Table const& table) : table_(&table) {}

  // Does nothing: the table is constant data.
  void prepare() const {}

  // The decoded file named exactly `name` ("/fallback.css"), or none when there is no such file or its stream is
  // broken or ends early.
  std::optional<std::string> get(std::string_view name) const;

  // Every (name, stored bytes) pair in table order.
  std::vector<std::pair<std::string_view, std::span<unsigned char const>>> iterate() const;

  // The global script hashes, then the inline-script hashes of `page` (none when the page has no entry).
  std::vector<std::string_view> script_hashes(std::string_view page) const;

  Table const& table() const { return *table_; }

 private:
  Table const* table_;
};

// One whole Brotli stream decoded in pieces of at most 4096 bytes through a 4096-byte output window, into a
// buffer first sized to the stream; none when it is broken, truncated or followed by other bytes.
std::optional<std::string> decode(std::span<unsigned char const> stream);

}  // namespace corvelle::assets
