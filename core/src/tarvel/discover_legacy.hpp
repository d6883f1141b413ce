#pragma once
// Addresses where earlier tools remembered a Tarvel: the default Tarvel and the keys of `tokens.json` in the
// old configuration folder, and the token files of `tarvel-tokens` in the old data folder, whose names spell
// an address ("192_168_0_189_8843"). Read only, never written.
#include "tarvel/address.hpp"
#include "tarvel/tokens.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::tarvel::discover {

// In this order, each parsed as a Tarvel address (default port 8843), invalid and repeated ones left out:
// `defaultTarvel` of config.json, the keys of tokens.json in byte order, then the entries of tarvel-tokens in
// byte order whose name splits at "_" into exactly five parts a_b_c_d_p (read as a.b.c.d:p). Missing folders
// and files, unreadable files and files that are not JSON contribute nothing; the files are read as
// tokens::read_legacy_file reads them (small regular files only). Blocking file I/O.
std::vector<TarvelAddress> legacy_addresses(tokens::LegacyDirs const& dirs);

// The same from the files' texts (either absent) and the token files' names, in any order.
std::vector<TarvelAddress> addresses_from(std::optional<std::string_view> config_json,
                                          std::optional<std::string_view> tokens_json,
                                          std::vector<std::string> token_file_names);

// The address a token file's name spells, when it has exactly five "_"-separated parts.
std::optional<TarvelAddress> address_of_token_file(std::string_view name);

}  // namespace corvelle::tarvel::discover
