/*
 * Parses a library reply through the nested records' own `json_spec` tables.
 */
#include "cloud/records_library.hpp"

namespace corvelle::cloud {

json::Read<Library> read_library(std::string_view body) { return json::read<Library>(body); }

}  // namespace corvelle::cloud
