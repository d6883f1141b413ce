/*
 * Writes the JSON that the page receives for known Tarvels, installed apps and discovery results,
 * plus the log line for a discovery run. The two write_ helpers add one object to a writer that
 * the caller owns, so the same form serves alone, in a list or inside an event. Keys are written
 * in a fixed order, and absent values appear as null instead of being left out.
 */
#include "commands/tarvel_pages.hpp"

#include "json/writer.hpp"

namespace corvelle::commands {
namespace {

// Call it right after key(): it writes exactly one value, so the key is never left without one.
void optional_string(json::Writer& w, std::optional<std::string> const& v) {
  if (v) w.string(*v);
  else w.null();
}

// These names are for the log only; the page gets the text from source_text instead.
std::string_view log_name(tarvel::DiscoverySource s) {
  switch (s) {
    case tarvel::DiscoverySource::mdns:
      return "Mdns";
    case tarvel::DiscoverySource::sweep:
      return "Sweep";
    case tarvel::DiscoverySource::remembered:
      return "Remembered";
    // Typed leaves the switch for the final return, which also gives a value outside the enum a
    // name.
    case tarvel::DiscoverySource::typed:
      break;
  }
  return "Typed";
}

// Top-level fields describe the Tarvel itself, while "here" holds how this computer stands to it.
void write_tarvel_entry(json::Writer& w, core::TarvelEntry const& e) {
  w.begin_object();
  w.key("tarvelId");
  optional_string(w, e.tarvel_id);
  w.key("fingerprint").string(e.fingerprint);
  w.key("name");
  optional_string(w, e.name);
  w.key("model");
  optional_string(w, e.model);
  w.key("os");
  optional_string(w, e.os);
  w.key("here").begin_object();
  w.key("paired").boolean(e.here.paired);
  w.key("reachable").boolean(e.here.reachable);
  w.key("address");
  optional_string(w, e.here.address);
  w.key("seenAt");
  if (e.here.seen_at) w.integer(*e.here.seen_at);
  else w.null();
  w.end_object();
  w.end_object();
}

void write_discovered(json::Writer& w, core::DiscoveredTarvel const& t) {
  w.begin_object();
  w.key("address").string(t.address);
  w.key("fingerprint");
  optional_string(w, t.fingerprint);
  w.key("name");
  optional_string(w, t.name);
  w.key("model");
  optional_string(w, t.model);
  w.key("os");
  optional_string(w, t.os);
  w.key("transport").string(tarvel::source_text(t.transport));
  // A Tarvel without a fingerprint is reported as not paired, even if its paired flag is true.
  w.key("paired").boolean(t.fingerprint && t.paired);
  w.end_object();
}

}  // namespace

std::string tarvel_entry_json(core::TarvelEntry const& entry) {
  json::Writer w;
  write_tarvel_entry(w, entry);
  return w.take();
}

// With no entries the result is {"items":[]}, the same text cv_tarvels answers when there is no
// native core.
std::string tarvel_list_json(std::vector<core::TarvelEntry> const& entries) {
  json::Writer w;
  w.begin_object().key("items").begin_array();
  for (auto const& e : entries) write_tarvel_entry(w, e);
  w.end_array().end_object();
  return w.take();
}

std::string tarvel_apps_json(core::TarvelApps const& apps) {
  json::Writer w;
  w.begin_object();
  w.key("tarvelId").string(apps.tarvel_id);
  w.key("readAt").integer(apps.read_at);
  w.key("items").begin_array();
  for (auto const& a : apps.items) {
    w.begin_object();
    w.key("appId").string(a.app_id);
    w.key("versionCode");
    // A missing version code becomes null, so the page can tell it from a real code of 0.
    if (a.version_code) w.integer(*a.version_code);
    else w.null();
    w.key("versionName");
    optional_string(w, a.version_name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string discovered_json(core::DiscoveredTarvel const& t) {
  json::Writer w;
  write_discovered(w, t);
  return w.take();
}

std::string tarvel_found_json(std::string_view discovery_id, core::DiscoveredTarvel const& t) {
  json::Writer w;
  w.begin_object().key("discoveryId").string(discovery_id).key("tarvel");
  // Fills the "tarvel" key just opened with the same object that discovered_json returns by
  // itself.
  write_discovered(w, t);
  w.end_object();
  return w.take();
}

std::string discovery_finished_json(std::string_view discovery_id, tarvel::discover::DiscoveryOutcome const& o) {
  json::Writer w;
  w.begin_object().key("discoveryId").string(discovery_id).key("tried").begin_array();
  // Lists the sources that were tried, which may be more than those that found something; the
  // count after it is a total, not split by source.
  for (auto s : o.tried) w.string(tarvel::source_text(s));
  w.end_array().key("found").unsigned_integer(o.found).end_object();
  return w.take();
}

std::string discovery_log_line(tarvel::discover::DiscoveryOutcome const& o) {
  std::string line = "looked for Tarvels ([";
  for (std::size_t i = 0; i < o.tried.size(); ++i) {
    // The separator goes before each name but the first. With nothing tried and nothing found the
    // line reads "looked for Tarvels ([]): 0 found".
    if (i) line += ", ";
    line += log_name(o.tried[i]);
  }
  line += "]): " + std::to_string(o.found) + " found";
  return line;
}

}  // namespace corvelle::commands
