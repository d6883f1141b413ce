#pragma once
// After a round synced a paired Tarvel: with automatic updates on, the due updates are asked for (a web game at
// once, any other game only inside the quiet hours); with them off, newer builds are looked for and announced
// once, remembered in update-watch.json. Also the pruning of that file when Tarvels are no longer paired.
#include "agent/agent.hpp"
#include "cloud/records.hpp"

#include <set>
#include <string>
#include <vector>

namespace corvelle::agent {

// Asks for the due updates that may go on now; true when at least one install was asked for.
runtime::Task<bool> install_due_updates(AgentHandle agent, std::string fingerprint, std::string display_name,
                                        std::vector<cloud::TarvelUpdateDue> due);

// Looks for builds newer than the ones seen at the last look and announces them.
runtime::Task<void> look_for_new_builds(AgentHandle agent, std::string fingerprint, std::string tarvel_id,
                                        std::string display_name, std::optional<std::string> stored_name,
                                        std::string user_id);

// Drops the watch's members of Tarvels not among `keep`; writes only when something went. A failed write is
// ignored.
runtime::Task<void> prune_update_watch(AgentHandle agent, std::set<std::string> keep);

}  // namespace corvelle::agent
