#pragma once
// The built-in page's files as the build embeds them: one complete Brotli stream per file, an exact-match map
// over the names, and the script hashes the page's security policy allows. The build generates one table per
// program (the page's document carries the program's site host); see app/tools/asset_gen.cpp.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvelle::assets {

struct Record {
  std::string_view name;  // "/index.html", "/design/tokens/fonts/gabarito.woff2", ...
  std::span<unsigned char const> stored;  // the Brotli stream
  std::size_t decoded_size;
};

struct PageHashes {
  std::string_view page;
  std::span<std::string_view const> hashes;  // the page's inline scripts
};

struct Table {
  std::span<Record const> records;  // in table order: the page's own files, then the design layer
  // The exact-match map: slot = hash(seed, name) % slots.size(); the slot holds a record index or -1.
  std::uint32_t seed;
  std::span<std::int16_t const> slots;
  std::span<std::string_view const> global_hashes;  // added to script-src of every HTML page
  std::span<PageHashes const> pages;
};

// The map's hash (FNV-1a over the seed's four bytes, then the name); the generator uses the same.
constexpr std::uint32_t name_hash(std::uint32_t seed, std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (int i = 0; i < 4; ++i) {
    h ^= (seed >> (8 * i)) & 0xFFu;
    h *= 16777619u;
  }
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The record named exactly `name`, or null.
constexpr Record const* find(Table const& t, std::string_view name) {
  if (t.slots.empty()) return nullptr;
  auto slot = t.slots[name_hash(t.seed, name) % t.slots.size()];
  if (slot < 0) return nullptr;
  Record const& r = t.records[static_cast<std::size_t>(slot)];
  return r.name == name ? &r : nullptr;
}

}  // namespace corvelle::assets
