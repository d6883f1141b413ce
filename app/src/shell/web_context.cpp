/*
 * Builds the web context around a data manager that either stores on disk or keeps everything in
 * memory.
 */
#include "shell/web_context.hpp"

#include "util/folders.hpp"

namespace corvelle::shell {

WebKitWebContext* make_web_context(std::filesystem::path const& data_folder,
                                   std::filesystem::path const& cache_folder) {
  WebKitWebsiteDataManager* manager = nullptr;
  // A true result means failure, so both folders must succeed; when the data folder fails, the
  // cache folder is not tried.
  if (!util::make_private_folders(data_folder) && !util::make_private_folders(cache_folder)) {
    manager = webkit_website_data_manager_new("base-data-directory", data_folder.c_str(), "base-cache-directory",
                                              cache_folder.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);  // the context holds it
  return context;
}

}  // namespace corvelle::shell
