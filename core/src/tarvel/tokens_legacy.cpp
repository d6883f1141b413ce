// The token files of earlier tools: read (blocking, bounded, regular files only) and understood. Kept apart from
// tokens.cpp so that the reading builds without the coroutine runtime and the secret store.
#include "tarvel/tokens.hpp"

#include "util/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvelle::tarvel::tokens {

std::optional<std::string> read_legacy_file(std::filesystem::path const& path) {
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer; it is refused right after by fstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > legacy_file_limit) return std::nullopt;
  // The size may change while it is read: never more than the limit is held.
  std::string text(legacy_file_limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > legacy_file_limit) return std::nullopt;
  text.resize(got);
  return text;
}

std::string legacy_file_name(std::string_view address_display) {
  std::string name(address_display);
  for (char& c : name) {
    if (c == '.' || c == ':') c = '_';
  }
  return name;
}

void push_candidate(std::vector<std::string>& candidates, std::string_view candidate) {
  auto t = util::utf8::trim(candidate);
  if (t.empty()) return;
  for (auto const& c : candidates) {
    if (c == t) return;
  }
  candidates.emplace_back(t);
}

std::vector<std::string> candidates_from(std::optional<std::string_view> token_file,
                                         std::optional<std::string_view> tokens_json,
                                         std::string_view address_display) {
  std::vector<std::string> out;
  if (token_file && util::utf8::is_valid(*token_file)) push_candidate(out, *token_file);
  if (tokens_json) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(boost::json::string_view(tokens_json->data(), tokens_json->size()), ec);
    if (!ec && v.is_object()) {
      auto const& o = v.get_object();
      auto it = o.find(boost::json::string_view(address_display.data(), address_display.size()));
      if (it != o.end() && it->value().is_string()) {
        auto const& s = it->value().get_string();
        push_candidate(out, std::string_view(s.data(), s.size()));
      }
    }
  }
  return out;
}

std::vector<std::string> legacy_candidates(LegacyDirs const& dirs, std::string_view address_display) {
  std::optional<std::string> token_file;
  std::optional<std::string> tokens_json;
  if (dirs.roaming) token_file = read_legacy_file(*dirs.roaming / "tarvel-tokens" / legacy_file_name(address_display));
  if (dirs.config) tokens_json = read_legacy_file(*dirs.config / "tokens.json");
  std::optional<std::string_view> a, b;
  if (token_file) a = *token_file;
  if (tokens_json) b = *tokens_json;
  return candidates_from(a, b, address_display);
}

}  // namespace corvelle::tarvel::tokens
