#include "tarvel/pair_client_id.hpp"

#include "util/folders.hpp"
#include "util/uuid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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

std::optional<std::string> read_id(fs::path const& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  auto text = trim(s.view());
  if (!is_uuid_text(text)) return std::nullopt;
  return std::string(text);
}

// Writes the id whole into a fresh owner-only file beside the target, flushes it and renames it over the
// target, so a crash never leaves a half-written id.
void write_id(fs::path const& dir, std::string const& id) {
  if (util::make_private_folders(dir)) return;
  fs::path target = dir / "client_id";
  fs::path temp = dir / ("client_id." + util::uuid_simple(util::uuid_v4()) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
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
  if (auto id = read_id(data_dir / "client_id")) return *id;
  std::optional<std::string> id;
  if (legacy_dir) id = read_id(*legacy_dir / "client_id");
  if (!id) {
    try {
      id = util::uuid_hyphenated(util::uuid_v4());
    } catch (std::exception const&) {
      // Without a random source there is no id to make; the pairing refuses a blank one.
      return {};
    }
  }
  try {
    write_id(data_dir, *id);
  } catch (std::exception const&) {
    // The id is used all the same; the next pairing tries to keep it again.
  }
  return *id;
}

}  // namespace corvelle::tarvel::api
