#pragma once
// How a request on the built-in page's origin is answered from the asset table: the file for the path, else
// the path as a page, else the page's own document; HTML with the page's security policy and its script hashes.
#include "assets/provider.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvelle::assets {

struct Served {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // set on HTML documents
};

// `path` is the request URL's path as the web view gives it ("/", "/design/styles.css", "/a%20b").
// `policy` is the built-in page's security policy; its script-src gets the table's hashes for the document.
// When not even /index.html can be produced: status 500, "asset not found: " and the path, as plain text.
Served serve(Provider const& provider, std::string_view path, std::string_view policy);

// `policy` with `hashes` appended to its script-src directive (one is added when it has none).
std::string policy_with_hashes(std::string_view policy, std::vector<std::string_view> const& hashes);

// The MIME type for a file name, by its ending.
std::string_view content_type_for(std::string_view name);

}  // namespace corvelle::assets
