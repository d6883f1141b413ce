#pragma once
// The slowest download the self-update puts up with. A host that drips a byte now and then would otherwise hold
// the install lock for as long as it likes (every read makes progress, so no read ever times out): after a
// first window of grace, every window-long span must carry at least the floor's bytes.
#include <array>
#include <chrono>
#include <cstdint>

namespace corvelle::update {

struct FloorRule {
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
  std::uint64_t bytes_per_second = 16 * 1024;  // 0: no floor
};

class DownloadFloor {
 public:
  using Clock = std::chrono::steady_clock;

  DownloadFloor(FloorRule rule, Clock::time_point start);

  // Counts `bytes` that arrived at `now` (never earlier than the previous call). False when the span of one
  // window up to `now` lies after the first window and carried fewer than bytes_per_second × window bytes.
  // Spans are counted in sixtieths of the window, rounded out, so a host that keeps to the floor always passes.
  bool on_bytes(std::uint64_t bytes, Clock::time_point now);

 private:
  static constexpr std::size_t slots = 60;
  FloorRule rule_;
  Clock::time_point start_;
  Clock::duration width_;
  std::uint64_t need_ = 0;
  std::uint64_t current_ = 0;                  // the slot of the latest arrival, counted from the start
  std::array<std::uint64_t, slots + 1> counts_{};  // the bytes of slots current_ - slots to current_
};

}  // namespace corvelle::update
