#pragma once
// The last failed self-update of this run, for the background rule and the desktop registration.
#include "update/policy.hpp"

#include <mutex>
#include <optional>

namespace corvelle::update {

struct UpdateFailureSlot {
  std::mutex mutex;
  std::optional<UpdateFailure> last;
};

}  // namespace corvelle::update
