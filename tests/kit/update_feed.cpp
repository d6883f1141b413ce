#include "kit/update_feed.hpp"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace corvelle::kit {

struct UpdateFeed::State {
  std::mutex mu;
  std::map<std::string, Reply> artifacts;  // by path
  Reply manifest = Reply::text(404, "not found");
  std::string manifest_text;
  std::function<Reply(Reply)> change;
};

namespace {

std::string hex(unsigned char const* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string json_string(std::string const& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

UpdateFeed::UpdateFeed(HttpServer& host, MinisignKey const& key, std::string public_base)
    : host_(host), key_(key), public_base_(std::move(public_base)), state_(std::make_shared<State>()) {
  auto st = state_;
  host_.route("GET", "/desktop/updater.json", [st](RecordedRequest const&) {
    std::lock_guard lk(st->mu);
    return st->manifest;
  });
  host_.route("GET", "/desktop/files/*", [st](RecordedRequest const& r) {
    std::lock_guard lk(st->mu);
    auto it = st->artifacts.find(r.path);
    Reply reply = it == st->artifacts.end() ? Reply::text(404, "not found") : it->second;
    return st->change ? st->change(std::move(reply)) : reply;
  });
}

std::string UpdateFeed::this_platform() {
  struct utsname u {};
  ::uname(&u);
  return std::string("linux-") + u.machine;
}

std::string UpdateFeed::sha256_hex(std::string const& bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string UpdateFeed::artifact_url(std::string const& version) const {
  auto path = "/desktop/files/corvelle-" + version;
  return public_base_.empty() ? host_.url(path) : public_base_ + path;
}

void UpdateFeed::publish(Release release) {
  auto path = "/desktop/files/corvelle-" + release.version;
  // The artifact goes through a file only to be signed by the tool.
  auto file = key_.folder() / ("artifact-" + release.version);
  std::string sha;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (release.generated_size) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      for (std::uint64_t at = 0; at < *release.generated_size;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1u << 20, *release.generated_size - at));
        auto piece = generated_bytes(at, n);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        EVP_DigestUpdate(ctx, piece.data(), piece.size());
        at += n;
      }
      unsigned char md[32];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx, md, &len);
      EVP_MD_CTX_free(ctx);
      sha = hex(md, len);
    } else {
      out << release.bytes;
      sha = sha256_hex(release.bytes);
    }
  }
  auto comment =
      release.trusted_comment.empty() ? "version:" + release.version + " file:corvelle" : release.trusted_comment;
  auto const& signer = release.signer ? *release.signer : key_;
  auto minisig = signer.sign(file, comment, release.legacy_signature);
  std::filesystem::remove(file);

  std::string manifest = "{\"version\":" + json_string(release.version) + ",";
  if (release.notes) manifest += "\"notes\":" + json_string(*release.notes) + ",";
  manifest += "\"platforms\":{" + json_string(release.platform.value_or(this_platform())) + ":{\"url\":" +
              json_string(artifact_url(release.version)) + ",\"sha256\":" +
              json_string(release.sha256.value_or(sha)) + ",\"signature\":" + json_string(base64(minisig)) + "}}}";

  Reply artifact = release.generated_size ? Reply::generated(*release.generated_size)
                                          : Reply::text(200, release.bytes, "application/octet-stream");
  if (release.generated_size) artifact.chunk_size = 1u << 20;
  std::lock_guard lk(state_->mu);
  state_->artifacts[path] = std::move(artifact);
  state_->manifest_text = manifest;
  state_->manifest = Reply::json(200, manifest);
}

void UpdateFeed::manifest_reply(Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->manifest = std::move(reply);
}

void UpdateFeed::artifact_reply(std::function<Reply(Reply)> change) {
  std::lock_guard lk(state_->mu);
  state_->change = std::move(change);
}

std::string UpdateFeed::manifest() const {
  std::lock_guard lk(state_->mu);
  return state_->manifest_text;
}

}  // namespace corvelle::kit
