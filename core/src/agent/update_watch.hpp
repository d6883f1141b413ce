#pragma once
// update-watch.json: for the signed-in account, the head build last seen for each game and channel on each
// paired Tarvel whose automatic updates are off, so that a newer build is announced once. The file names the
// account and each Tarvel's games: it is owner-only (0600 in a 0700 folder). A missing or unreadable file
// reads as empty and is replaced at the next change.
#include "cloud/records.hpp"
#include "json/record.hpp"
#include "util/json_file.hpp"

#include <boost/system/result.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::agent {

// Game and channel ("{appId}:{channelSlug}") -> head build id last seen.
using SeenBuilds = std::map<std::string, std::string>;

struct UpdateWatch {
  std::optional<std::string> user_id;            // "userId"
  std::map<std::string, SeenBuilds> tarvels;     // by Tarvel fingerprint

  bool operator==(UpdateWatch const&) const = default;

  static constexpr auto json_spec() {
    return json::record<UpdateWatch>("UpdateWatch", json::optional("userId", &UpdateWatch::user_id),
                                     json::defaulted("tarvels", &UpdateWatch::tarvels));
  }
};

// The watch in a file's text (an object or [userId, tarvels]); nothing when it is not one.
std::optional<UpdateWatch> parse_update_watch(std::string_view text);
// The file's text: userId then tarvels, map members in byte order, two-space indent, `{}` for an empty map.
std::string update_watch_text(UpdateWatch const& watch);

// How the file reads and writes, for util::json_file.
util::json_file::Format<UpdateWatch> update_watch_format();

// Blocking file I/O. A missing, unreadable or malformed file reads as an empty watch.
UpdateWatch read_update_watch(std::filesystem::path const& path);
// Atomic, owner-only: a fresh "update-watch.<32 hex>.tmp" beside the file, flushed, renamed over it.
boost::system::result<void, util::json_file::IoError> write_update_watch(std::filesystem::path const& path,
                                                                         UpdateWatch const& watch);

// A game whose head build on one Tarvel may be announced.
struct BuildCandidate {
  std::string app_id;
  std::string name;
  std::string channel_slug;
  std::string head_build_id;
  std::string status;                  // the game's status on the Tarvel
  std::optional<std::string> version;  // versionName of the head build, trimmed; none when blank or not found
};

// From a library read for one Tarvel: every game once, in first-seen order, whose Tarvel part names both a
// channel and a head build.
std::vector<BuildCandidate> build_candidates(cloud::Library const& library);

// One look at a Tarvel's builds against the watch.
struct WatchLook {
  std::optional<UpdateWatch> to_write;  // set when the file must change
  std::vector<BuildCandidate> notices;  // builds newer than the ones seen before
};
// The watch is for another user (or none): it starts over for `user_id`. A key seen before with another head
// build gives a notice when the game is installed or has an update available.
WatchLook look_at_builds(UpdateWatch const& watch, std::string const& user_id, std::string const& fingerprint,
                         std::vector<BuildCandidate> const& candidates);

// Drops the members of Tarvels not among `keep`; true when something was dropped.
bool prune_watch(UpdateWatch& watch, std::set<std::string> const& keep);

}  // namespace corvelle::agent
