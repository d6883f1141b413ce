#include "update/manifest.hpp"

#include "json/record.hpp"
#include "semver/semver.hpp"
#include "util/utf8.hpp"

#include <boost/url/parse.hpp>

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

namespace corvelle::update {
namespace {

struct EntryRecord {
  std::string url;
  std::string sha256;
  std::string signature;
  static constexpr auto json_spec() {
    return json::record<EntryRecord>("PlatformEntry", json::required("url", &EntryRecord::url),
                                     json::required("sha256", &EntryRecord::sha256),
                                     json::required("signature", &EntryRecord::signature));
  }
};

// The platform table; unlike json's maps, a repeated platform fails. Each entry is kept as read or as the
// fault that stopped its reading: only this platform's entry is judged, after the whole manifest was read.
using ReadEntry = boost::system::result<EntryRecord, std::string>;
struct Platforms {
  std::map<std::string, ReadEntry> entries;
};

struct ManifestRecord {
  std::string version;
  std::optional<std::string> notes;
  Platforms platforms;
  static constexpr auto json_spec() {
    return json::record<ManifestRecord>("Manifest", json::required("version", &ManifestRecord::version),
                                        json::optional("notes", &ManifestRecord::notes),
                                        json::required("platforms", &ManifestRecord::platforms));
  }
};

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<Origin> origin_of(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority() || u->has_userinfo() || u->encoded_host().empty()) return std::nullopt;
  Origin o{lower(u->scheme()), lower(u->encoded_host()), 0};
  if (u->has_port()) {
    if (u->port().empty()) return std::nullopt;
    o.port = u->port_number();
    if (o.port == 0) return std::nullopt;
  } else if (o.scheme == "https") {
    o.port = 443;
  } else {
    return std::nullopt;
  }
  return o;
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace
}  // namespace corvelle::update

namespace corvelle::json {
template <>
struct Codec<update::Platforms> {
  static std::string expected() { return "a map of platforms"; }
  static Fault read(NodeRef n, update::Platforms& out) {
    if (n.kind() != Kind::object) return invalid_type(n, expected());
    for (NodeRef m : n) {
      // Another platform's entry may be anything an object can be; it is not this program's business.
      if (m.kind() != Kind::object) return invalid_type(m, "a platform entry");
      update::EntryRecord entry;
      auto fault = Codec<update::EntryRecord>::read(m, entry);
      auto kept = fault ? update::ReadEntry(boost::system::in_place_error, fault->text) : update::ReadEntry(entry);
      if (!out.entries.emplace(std::string(m.key()), std::move(kept)).second) return duplicate_field(m.key());
    }
    return {};
  }
  static void write(Writer&, update::Platforms const&) {}
};
}  // namespace corvelle::json

namespace corvelle::update {

namespace {
boost::system::result<Manifest, std::string> refuse(std::string why) {
  return {boost::system::in_place_error, std::move(why)};
}
}  // namespace

boost::system::result<Manifest, std::string> read_manifest(std::string_view text, std::string_view download_base,
                                                           std::string_view platform) {
  // Bytes that are not UTF-8 cost only the text that holds them: the notes are dropped, and every other text
  // kept here is checked by a rule of its own (a semantic version, an https url, hexadecimal, Base64 of a
  // signature that must itself be UTF-8).
  auto doc = json::parse(text, json::ParseOptions{.allow_invalid_utf8 = true});
  if (!doc) return refuse("the manifest could not be read: " + doc.error().text);
  auto raw = json::read<ManifestRecord>(*doc);
  if (!raw) return refuse("the manifest could not be read: " + raw.error().text);
  if (!semver::parse(raw->version)) return refuse("the manifest's version is not a semantic version");
  auto host = origin_of(download_base);
  if (!host) return refuse("the download host is not an https address");
  Manifest out{std::move(raw->version), std::move(raw->notes), std::nullopt};
  if (out.notes && (out.notes->size() > notes_limit || !util::utf8::is_valid(*out.notes))) out.notes.reset();
  auto it = raw->platforms.entries.find(std::string(platform));
  if (it == raw->platforms.entries.end()) return out;
  if (!it->second) return refuse("the manifest's entry for this platform could not be read: " + it->second.error());
  auto& entry = *it->second;
  auto at = origin_of(entry.url);
  if (!at || at->scheme != "https" || at->host != host->host || at->port != host->port) {
    return refuse("the manifest's address for this platform is not on the download host");
  }
  if (!is_hex64(entry.sha256)) return refuse("the manifest's checksum for this platform is not SHA-256");
  if (entry.signature.empty()) return refuse("the manifest has no signature for this platform");
  out.entry = PlatformEntry{std::move(entry.url), lower(entry.sha256), std::move(entry.signature)};
  return out;
}

std::string this_platform() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

}  // namespace corvelle::update
