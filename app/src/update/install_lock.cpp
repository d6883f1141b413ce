#include "update/install_lock.hpp"

namespace corvelle::update {

runtime::AsyncMutex& install_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

}  // namespace corvelle::update
