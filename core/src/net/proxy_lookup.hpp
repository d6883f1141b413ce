#pragma once
// Asking a proxy resolver for a connection's route without letting it hold the connection up.
#include "net/proxy.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace corvelle::net {

// Asks the resolver for `url` (as proxy_lookup_url gives it) on the blocking pool and chooses the route, waiting
// at most `limit` (none: no limit). A resolver that takes longer gives a timeout failure (it goes on alone and
// its answer is dropped); one that could not read the settings, or threw, a connect failure. No resolver: direct.
runtime::Task<Result<Route>> find_route(ProxyResolver resolver, std::string url,
                                        std::optional<std::chrono::steady_clock::duration> limit);

}  // namespace corvelle::net
