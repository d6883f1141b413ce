#pragma once
// The last failed self-update of this run, for the desktop registration.
#include <mutex>
#include <optional>
#include <string>

namespace corvelle::update {

struct RememberedFailure {
  std::string reason;   // "read_only", "permission", "download", "signature", "other"
  std::string version;  // the version that failed
};

struct UpdateFailureSlot {
  std::mutex mutex;
  std::optional<RememberedFailure> last;
};

}  // namespace corvelle::update
