/*
 * Lets code that holds only the app wake the agent, doing nothing while either is absent.
 */
#include "native/native.hpp"

#include "handle/app.hpp"

namespace corvelle::native {

void wake_agent(lib::App& app) {
  if (auto* n = app.native.get(); n && n->agent) n->agent->wake();
}

}  // namespace corvelle::native
