/*
 * Sums arriving bytes over a ring of time slots and compares the sum with a byte count fixed at
 * construction. Each call moves the ring forward, counts, then judges, so every arrival has to
 * pass through on_bytes.
 */
#include "update/pace.hpp"

#include <algorithm>
#include <limits>

namespace corvelle::update {

DownloadFloor::DownloadFloor(FloorRule rule, Clock::time_point start)
    : rule_(rule), start_(start), width_(std::max<Clock::duration>(rule.window / slots, Clock::duration(1))) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rule.window).count();
  // With the default rule, 60000 ms at 16384 bytes per second give 983040 bytes.
  need_ = ms <= 0 ? 0 : rule.bytes_per_second * static_cast<std::uint64_t>(ms) / 1000;
}

bool DownloadFloor::on_bytes(std::uint64_t bytes, Clock::time_point now) {
  auto elapsed = std::max(now - start_, Clock::duration::zero());
  auto slot = std::max(static_cast<std::uint64_t>(elapsed / width_), current_);
  if (slot > current_) {
    // Slots that passed without an arrival carried nothing.
    for (auto s = current_ + 1; s <= slot && s <= current_ + counts_.size(); ++s) counts_[s % counts_.size()] = 0;
    current_ = slot;
  }
  auto& count = counts_[slot % counts_.size()];
  count = bytes > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max()
                                                                     : count + bytes;
  if (need_ == 0 || elapsed < 2 * rule_.window) return true;
  std::uint64_t sum = 0;  // stays below need_ until the floor is met
  for (auto c : counts_) {
    // Comparing with what is still needed, rather than adding first, keeps saturated counts from
    // overflowing the sum.
    if (c >= need_ - sum) return true;
    sum += c;
  }
  return false;
}

}  // namespace corvelle::update
