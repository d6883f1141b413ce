#pragma once
// SHA-256 and BLAKE2b-512 of one stream, computed in the same pass: the download is read once, and both the
// manifest's checksum and the minisign signature are checked against what was actually written.
#include "update/minisign.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace corvelle::update {

struct Digests {
  std::array<std::uint8_t, 32> sha256{};
  Blake2b512 blake2b{};
};

class DualHasher {
 public:
  DualHasher();
  ~DualHasher();
  DualHasher(DualHasher const&) = delete;
  DualHasher& operator=(DualHasher const&) = delete;

  void update(std::span<const char> bytes);
  // Ends the stream; the hasher must not be used afterwards.
  Digests finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Lower-case hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace corvelle::update
