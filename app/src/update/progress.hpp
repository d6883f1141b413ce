#pragma once
// The page event `cv:update` and the download counters that decide when a progress event is due: one event
// per change of the whole percentage, so at most 100, and the last one exactly 1 when the whole length arrived.
#include "update/failure.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvelle::update {

enum class Phase { downloading, installing, failed, restarting };

struct UpdateEvent {
  Phase phase = Phase::downloading;
  std::optional<double> progress;  // 0 to 1; written as null when absent or not finite
  std::optional<FailureReason> reason;
};

// {"phase","progress","reason"}, compact, keys in this order.
std::string write_event(UpdateEvent const& event);

class DownloadProgress {
 public:
  // Counts a received chunk. With a known, non-zero total: the fraction min(1, downloaded / total) when its
  // whole percentage changed. Without one: a null-progress event once when a percentage had been reported.
  std::optional<UpdateEvent> on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_percent_ = 0;
};

}  // namespace corvelle::update
