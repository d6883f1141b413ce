/*
 * Gives a Refusal read as a value the form of a thrown runtime_error reading "code: message".
 */
#include "tarvel/refusal.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace corvelle::tarvel {

void throw_exception_from_error(Refusal const& e, boost::source_location const& loc) {
  boost::throw_exception(std::runtime_error(std::string(e.code) + ": " + e.message), loc);
}

}  // namespace corvelle::tarvel
