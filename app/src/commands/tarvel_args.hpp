#pragma once
// The argument records the Tarvel commands share: a Tarvel by its service id, and an address the user typed.
#include "commands/args.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace corvelle::commands {

struct TarvelArgs {
  std::string tarvel_id;
  static constexpr auto json_spec() {
    return json::record<TarvelArgs>("TarvelArgs", json::required("tarvelId", &TarvelArgs::tarvel_id));
  }
};

struct AddressArgs {
  std::string address;
  static constexpr auto json_spec() {
    return json::record<AddressArgs>("AddressArgs", json::required("address", &AddressArgs::address));
  }
};

// {"tarvelId"} read by the arguments rule, then the id checked: "tarvelId must be a ULID".
boost::system::result<TarvelArgs, core::CoreError> read_tarvel_args(std::string_view args_json);

// A typed address trimmed of white space, 1 to 255 characters (not bytes) long; otherwise invalid_args
// "address must be between 1 and 255 characters".
boost::system::result<std::string, core::CoreError> checked_address(std::string_view typed);

}  // namespace corvelle::commands
