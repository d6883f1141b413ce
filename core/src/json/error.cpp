/*
 * Turns a failed JSON read into a std::runtime_error carrying its fault text.
 */
#include "json/error.hpp"

#include <stdexcept>

namespace corvelle::json {

void throw_exception_from_error(ReadError const& e, boost::source_location const&) {
  throw std::runtime_error(e.text);
}

}  // namespace corvelle::json
