#pragma once
// One install at a time in the whole process: held from the start of a download until its failure or the
// restart. A page install waits for it before its check; a background pass that finds it held drops its offer.
#include "runtime/sync.hpp"

namespace corvelle::update {

runtime::AsyncMutex& install_lock();

}  // namespace corvelle::update
