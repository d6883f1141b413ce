#pragma once
// Short, lower-case descriptions of file error kinds, for the user-facing texts of the install pipeline
// ("The download could not be written (no storage space).").
#include <string>
#include <system_error>

namespace corvelle::pipeline {

// The kind of a system error number: "entity not found", "permission denied", "no storage space", ...;
// "other error" for every number without a kind of its own.
std::string error_kind_text(int errno_value);
std::string error_kind_text(std::error_code const& ec);

}  // namespace corvelle::pipeline
