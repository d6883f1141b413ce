/*
 * Decompresses the files of an asset table on request and lists what the table holds. A name leads
 * through the table's hash map to a record, whose Brotli bytes are decoded into a fresh string.
 * The names, stored bytes and hashes handed out are views, valid only as long as the table's data.
 */
#include "assets/provider.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace corvelle::assets {

std::optional<std::string> decode(std::span<unsigned char const> stream) {
  constexpr std::size_t piece = 4096;
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::array<std::uint8_t, piece> window;
  std::size_t offset = 0;
  for (;;) {
    // A 5000-byte stream goes in as 4096 and then 904 bytes. For an empty one the chunk is 0, the
    // decoder asks for input, and the length check at the end of the loop returns none.
    std::size_t chunk = std::min(piece, stream.size() - offset);
    std::uint8_t const* next_in = stream.data() + offset;
    std::size_t avail_in = chunk;
    BrotliDecoderResult r;
    // While output is still waiting, the decoder is called again with the input left over. A call
    // that leaves avail_out at 4000 adds 96 bytes to out.
    do {
      std::uint8_t* next_out = window.data();
      std::size_t avail_out = window.size();
      r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<char const*>(window.data()), window.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (offset != stream.size()) return std::nullopt;  // bytes after the stream's end
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input.
    if (offset >= stream.size()) return std::nullopt;  // the stream ends before the decoder finished
  }
}

std::optional<std::string> Provider::get(std::string_view name) const {
  Record const* r = find(*table_, name);
  if (!r) return std::nullopt;
  return decode(r->stored);
}

std::vector<std::pair<std::string_view, std::span<unsigned char const>>> Provider::iterate() const {
  std::vector<std::pair<std::string_view, std::span<unsigned char const>>> all;
  all.reserve(table_->records.size());
  for (auto const& r : table_->records) all.emplace_back(r.name, r.stored);
  return all;
}

std::vector<std::string_view> Provider::script_hashes(std::string_view page) const {
  std::vector<std::string_view> out(table_->global_hashes.begin(), table_->global_hashes.end());
  // The scan does not stop at a match: several entries for one page all add their hashes, and
  // duplicates are kept.
  for (auto const& p : table_->pages)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

}  // namespace corvelle::assets
