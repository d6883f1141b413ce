#include "update/install_lock.hpp"

namespace corvelle::update {

runtime::AsyncMutex& install_lock() {
  // Never destroyed: the install that ends in a restart keeps it held until the process is gone, and a page
  // install may be waiting in it then; at exit neither may touch the runtime it waits on, which is gone by then.
  static runtime::AsyncMutex& lock = *new runtime::AsyncMutex;
  return lock;
}

}  // namespace corvelle::update
