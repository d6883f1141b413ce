#pragma once
// The web view's context: site data (local storage, databases, service workers) and caches go into folders of
// the application's own, never into the folder named after the program, where earlier tools kept their tokens.
#include <webkit2/webkit2.h>

#include <filesystem>

namespace corvelle::shell {

// A new context (the caller owns the reference) whose website data manager keeps its data under `data_folder`
// and its caches under `cache_folder`, both made owner-only (0700) when missing. When either cannot be made,
// the context keeps nothing on disk (an ephemeral manager): nothing lands anywhere else.
WebKitWebContext* make_web_context(std::filesystem::path const& data_folder,
                                   std::filesystem::path const& cache_folder);

}  // namespace corvelle::shell
