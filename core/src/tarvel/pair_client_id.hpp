#pragma once
// The id this computer gives itself when it pairs with a Tarvel: a UUID kept in the file `client_id` in the
// data folder (owner-only, in an owner-only folder). An earlier tool's `client_id` is taken over once; a
// missing or unusable file is replaced by a new random id.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::tarvel::api {

// Whether the text is a UUID in one of its usual text forms: hyphenated, 32 digits, in braces, or as a URN
// ("urn:uuid:..."), hexadecimal digits in either case.
bool is_uuid_text(std::string_view text);

// The client id: the trimmed content of `{data_dir}/client_id` when it is a UUID (nothing is written);
// otherwise that of `{legacy_dir}/client_id` (read as tokens::read_legacy_file reads); otherwise a new
// hyphenated lower-case version-4 UUID. The last two are written into `{data_dir}/client_id` (atomically); a
// failed write is ignored. Blocking file I/O; never fails.
std::string client_id_from_files(std::filesystem::path const& data_dir,
                                 std::optional<std::filesystem::path> const& legacy_dir);

}  // namespace corvelle::tarvel::api
