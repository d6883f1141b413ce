/*
 * Publishes signed releases on a test HTTP server, as a JSON manifest plus the artifact it points
 * to. Publishing writes, hashes and signs the artifact before taking the lock, then swaps artifact
 * and manifest in together, so a request sees the state before or after it. The route handlers
 * read that same state under the same mutex. Tests can replace the manifest reply until the next
 * publish, or install a function that alters artifact replies and stays across publishes.
 */
#include "kit/update_feed.hpp"

#include "kit/multipart_digest.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace corvelle::kit {

struct UpdateFeed::State {
  std::mutex mu;
  std::map<std::string, Reply> artifacts;  // by path
  Reply manifest = Reply::text(404, "not found");
  std::string manifest_text;
  std::function<Reply(Reply)> change;
};

UpdateFeed::UpdateFeed(HttpServer& host, MinisignKey const& key, std::string public_base)
    : host_(host), key_(key), public_base_(std::move(public_base)), state_(std::make_shared<State>()) {
  // The handlers capture the shared state, not `this`, so the routes stay usable even if the feed
  // is destroyed before the host.
  auto st = state_;
  host_.route("GET", "/desktop/updater.json", [st](RecordedRequest const&) {
    std::lock_guard lk(st->mu);
    return st->manifest;
  });
  host_.route("GET", "/desktop/files/*", [st](RecordedRequest const& r) {
    std::lock_guard lk(st->mu);
    auto it = st->artifacts.find(r.path);
    Reply reply = it == st->artifacts.end() ? Reply::text(404, "not found") : it->second;
    // The change function also gets the 404 for unknown paths. It works on a copy, so the stored
    // artifact stays as published, and it runs with mu held, so it must not call back into the
    // feed.
    return st->change ? st->change(std::move(reply)) : reply;
  });
}

std::string UpdateFeed::this_platform() {
  struct utsname u {};
  ::uname(&u);
  // A machine name of "x86_64" gives "linux-x86_64".
  return std::string("linux-") + u.machine;
}

std::string UpdateFeed::artifact_url(std::string const& version) const {
  auto path = "/desktop/files/corvelle-" + version;
  return public_base_.empty() ? host_.url(path) : public_base_ + path;
}

void UpdateFeed::publish(Release release) {
  // Must stay the same path that artifact_url() builds, or the manifest would point at nothing.
  auto path = "/desktop/files/corvelle-" + release.version;
  // The artifact goes through a file only to be signed by the tool.
  auto file = key_.folder() / ("artifact-" + release.version);
  std::string sha;
  {
    // The enclosing block closes the stream, so the file is complete on disk before sign() reads
    // it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (release.generated_size) {
      // The bytes the server sends: `bytes` first, the generated pattern (at the same offsets) after them.
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
      // Cut to the generated size: 10 bytes with a size of 4 contribute their first 4, and the
      // loop below then does not run.
      auto head = release.bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                release.bytes.size(), *release.generated_size)));
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      EVP_DigestUpdate(ctx.get(), head.data(), head.size());
      // Goes in pieces of at most 1 MiB, so a large artifact is never held in memory whole: 2.5
      // MiB takes pieces of 1, 1 and 0.5 MiB.
      for (std::uint64_t at = head.size(); at < *release.generated_size;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1u << 20, *release.generated_size - at));
        auto piece = generated_bytes(at, n);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
        at += n;
      }
      unsigned char digest[32];
      EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
      static constexpr char hex[] = "0123456789abcdef";
      // High nibble first: 0xaf becomes "af".
      for (auto b : digest) {
        sha += hex[b >> 4];
        sha += hex[b & 15];
      }
    } else {
      out << release.bytes;
      sha = sha256_hex(release.bytes);
    }
  }
  auto platform = release.platform.value_or(this_platform());
  // The release recipe: the version and the platform key the file is for, both signed.
  auto comment = release.trusted_comment.empty()
                     ? "version:" + release.version + " platform:" + platform + " file:corvelle"
                     : release.trusted_comment;
  auto const& signer = release.signer ? *release.signer : key_;
  auto minisig = signer.sign(file, comment, release.legacy_signature);
  std::filesystem::remove(file);

  boost::json::object platforms;
  for (auto const& [key, value] : release.other_platforms) platforms[key] = boost::json::parse(value);
  // Set after the other platforms, so it wins over an entry with the same key. A sha256 given by
  // the release goes in unchecked in place of the computed one.
  platforms[platform] = boost::json::object{
      {"url", artifact_url(release.version)}, {"sha256", release.sha256.value_or(sha)}, {"signature", base64(minisig)}};
  boost::json::object fields{{"version", release.version}};
  if (release.notes) fields["notes"] = *release.notes;
  fields["platforms"] = std::move(platforms);
  std::string manifest = boost::json::serialize(fields);

  Reply artifact = release.generated_size ? Reply::generated(*release.generated_size)
                                          : Reply::text(200, release.bytes, "application/octet-stream");
  if (release.generated_size) artifact.body = release.bytes;
  if (release.generated_size) artifact.chunk_size = 1u << 20;
  std::lock_guard lk(state_->mu);
  state_->artifacts[path] = std::move(artifact);
  state_->manifest_text = manifest;
  state_->manifest = Reply::json(200, manifest);
}

// manifest_text is left alone, so manifest() still returns the last published text.
void UpdateFeed::manifest_reply(Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->manifest = std::move(reply);
}

// An empty function brings back the unaltered replies.
void UpdateFeed::artifact_reply(std::function<Reply(Reply)> change) {
  std::lock_guard lk(state_->mu);
  state_->change = std::move(change);
}

std::string UpdateFeed::manifest() const {
  std::lock_guard lk(state_->mu);
  return state_->manifest_text;
}

}  // namespace corvelle::kit
