/*
 * Remembers the head build last seen per game and Tarvel and finds the ones that changed.
 * build_candidates reduces a library to comparable entries, look_at_builds compares them with the
 * stored watch and returns the notices plus the new watch to store, and the read and write
 * functions move it from and to disk. Comparing touches no file, so the caller must write to_write
 * itself, or the same notices come again.
 */
#include "agent/update_watch.hpp"

#include "core/tarvels.hpp"
#include "json/writer.hpp"
#include "util/utf8.hpp"



namespace corvelle::agent {

namespace fs = std::filesystem;

std::optional<UpdateWatch> parse_update_watch(std::string_view text) {
  auto r = json::read<UpdateWatch>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string update_watch_text(UpdateWatch const& watch) {
  std::string out = "{\n  \"userId\": ";
  if (watch.user_id) json::append_quoted(out, *watch.user_id);
  else out += "null";
  out += ",\n  \"tarvels\": ";
  if (watch.tarvels.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first_tarvel = true;
    for (auto const& [fp, seen] : watch.tarvels) {
      out += first_tarvel ? "\n    " : ",\n    ";
      first_tarvel = false;
      json::append_quoted(out, fp);
      out += ": ";
      if (seen.empty()) {
        out += "{}";
        continue;
      }
      out += "{";
      bool first = true;
      for (auto const& [key, build] : seen) {
        out += first ? "\n      " : ",\n      ";
        first = false;
        json::append_quoted(out, key);
        out += ": ";
        json::append_quoted(out, build);
      }
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

util::json_file::Format<UpdateWatch> update_watch_format() {
  return {[](std::string_view text) { return parse_update_watch(text); },
          [](UpdateWatch const& w) { return update_watch_text(w); }};
}

UpdateWatch read_update_watch(fs::path const& path) {
  return util::json_file::load(path, update_watch_format()).value;
}

boost::system::result<void, util::json_file::IoError> write_update_watch(fs::path const& path,
                                                                         UpdateWatch const& watch) {
  return util::json_file::write_atomic(path, update_watch_text(watch));
}

std::vector<BuildCandidate> build_candidates(cloud::Library const& library) {
  std::vector<BuildCandidate> out;
  for (auto const* app : core::distinct_in_order(library)) {
    if (!app->tarvel || !app->tarvel->channel_slug || !app->tarvel->head_build_id) continue;
    BuildCandidate c;
    c.app_id = app->id;
    c.name = app->name;
    c.channel_slug = *app->tarvel->channel_slug;
    c.head_build_id = *app->tarvel->head_build_id;
    c.status = app->tarvel->status.status;
    for (auto const& channel : app->channels) {
      if (channel.slug != c.channel_slug) continue;
      // A head build found in neither model_builds nor latest_build leaves version unset; the
      // candidate is kept all the same.
      cloud::LibraryBuild const* found = nullptr;
      if (channel.model_builds) {
        for (auto const& b : *channel.model_builds)
          if (b.id == c.head_build_id) {
            found = &b;
            break;
          }
      }
      if (!found && channel.latest_build && channel.latest_build->id == c.head_build_id)
        found = &*channel.latest_build;
      if (found) {
        auto v = util::utf8::trim(found->version_name);
        if (!v.empty()) c.version = std::string(v);
      }
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

WatchLook look_at_builds(UpdateWatch const& watch, std::string const& user_id, std::string const& fingerprint,
                         std::vector<BuildCandidate> const& candidates) {
  UpdateWatch next = watch;
  // Another user's watch is dropped as a whole, for every Tarvel, so the new user's first look
  // finds nothing before and gives no notices.
  if (!next.user_id || *next.user_id != user_id) next = UpdateWatch{user_id, {}};
  SeenBuilds before;
  if (auto it = next.tarvels.find(fingerprint); it != next.tarvels.end()) before = it->second;

  WatchLook look;
  SeenBuilds seen;
  for (auto const& c : candidates) {
    std::string key = c.app_id + ":" + c.channel_slug;
    // The build is recorded whatever the status, so one first seen while the game isn't installed
    // is not announced later. With "b1" stored, "b2" gives a notice if the status fits; a key
    // without a stored build gives none.
    seen[key] = c.head_build_id;
    auto it = before.find(key);
    if (it != before.end() && it->second != c.head_build_id &&
        (c.status == "installed" || c.status == "update_available"))
      look.notices.push_back(c);
  }
  auto member = next.tarvels.find(fingerprint);
  // Equal maps need no write. seen holds just the current candidates, so a game that left the
  // library also counts as a change, and a first look without candidates still stores an empty
  // map.
  if (member != next.tarvels.end() && member->second == seen) return look;
  next.tarvels[fingerprint] = std::move(seen);
  look.to_write = std::move(next);
  return look;
}

// Changes the watch in memory; saving it is left to the caller.
bool prune_watch(UpdateWatch& watch, std::set<std::string> const& keep) {
  return std::erase_if(watch.tarvels, [&](auto const& kv) { return !keep.contains(kv.first); }) > 0;
}

}  // namespace corvelle::agent
