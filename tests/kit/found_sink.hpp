#pragma once
// Collects the probes a discovery run reports, from whichever task or thread calls the sink.
#include "tarvel/discover.hpp"

#include <mutex>
#include <vector>

namespace corvelle::kit {

struct Found {
  std::mutex mu;
  std::vector<tarvel::TarvelProbe> probes;

  tarvel::discover::DiscoverySink sink() {
    return [this](tarvel::TarvelProbe p) {
      std::lock_guard lk(mu);
      probes.push_back(std::move(p));
    };
  }
};

}  // namespace corvelle::kit
