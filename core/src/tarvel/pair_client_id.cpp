#include "tarvel/pair_client_id.hpp"

#include "tarvel/tokens.hpp"
#include "util/json_file.hpp"
#include "util/uuid.hpp"

namespace corvelle::tarvel::api {

namespace fs = std::filesystem;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The id in a file's text, trimmed, when it is a UUID.
std::optional<std::string> id_in(std::optional<std::string> const& text) {
  if (!text) return std::nullopt;
  auto id = trim(*text);
  if (!is_uuid_text(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> own_id(fs::path const& file) {
  auto f = util::json_file::read_text(file);
  if (f.state != util::json_file::FileState::read) return std::nullopt;
  return id_in(f.text);
}

}  // namespace

bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  if (starts_with_nocase(s, "urn:uuid:")) return hyphenated(s.substr(9));
  return hyphenated(s);
}

std::string client_id_from_files(fs::path const& data_dir, std::optional<fs::path> const& legacy_dir) {
  if (auto id = own_id(data_dir / "client_id")) return *id;
  std::optional<std::string> id;
  // The earlier tool's file is read as its other files are: a small regular file, or nothing.
  if (legacy_dir) id = id_in(tokens::read_legacy_file(*legacy_dir / "client_id"));
  if (!id) {
    try {
      id = util::uuid_hyphenated(util::uuid_v4());
    } catch (std::exception const&) {
      // Without a random source there is no id to make; the pairing refuses a blank one.
      return {};
    }
  }
  try {
    // Atomic, so that a crash never leaves a half-written id.
    (void)util::json_file::write_atomic(data_dir / "client_id", *id);
  } catch (std::exception const&) {
    // The id is used all the same; the next pairing tries to keep it again.
  }
  return *id;
}

}  // namespace corvelle::tarvel::api
