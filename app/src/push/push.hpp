#pragma once
// The push registration's managed state. Push is switched off in this build (no "push" capability): the
// state exists so the registration has its place, and holds nothing yet.
#include <mutex>
#include <optional>
#include <string>

namespace corvelle::push {

struct Push {
  std::mutex registration_mutex;
  std::mutex state_mutex;
  std::optional<std::string> record;
  bool enabled = false;
};

}  // namespace corvelle::push
