// Until desktop notifications are built, the notices are dropped (the job runner and the agent log them).
#include "log/log.hpp"
#include "notify/notify.hpp"

namespace corvelle::notify {

void install_result(lib::App&, core::InstallNotice) {}

void new_build_ready(lib::App&, core::BuildNotice) {}

}  // namespace corvelle::notify
