#include "update/updater.hpp"

#include "semver/semver.hpp"
#include "update/hashing.hpp"
#include "update/staging.hpp"

#include <cerrno>
#include <memory>
#include <mutex>

namespace corvelle::update {
namespace {

std::string manifest_url(std::string const& base) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/desktop/updater.json";
}

UpdateError download_error(std::string text) { return UpdateError{UpdateError::Kind::download, 0, std::move(text)}; }
UpdateError signature_error(std::string text) {
  return UpdateError{UpdateError::Kind::signature, 0, std::move(text)};
}

std::string status_text(unsigned status) {
  if (status >= 300 && status < 400) return "the download host redirected (" + std::to_string(status) + ")";
  return "the download host answered " + std::to_string(status);
}

// What the chunk consumer saw, shared with the coroutine that reads the body.
struct Sink {
  StagingFile file;
  DualHasher hasher;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> total;
  std::optional<UpdateError> failure;
};

}  // namespace

boost::system::result<Updater, std::string> Updater::make(runtime::Executor io, UpdaterSettings settings) {
  auto key = read_public_key(settings.public_key);
  if (!key) return key.error();
  if (!semver::parse(settings.current_version)) return std::string("the running version is not a semantic version");
  net::ClientOptions options;
  options.user_agent = "Corvelle/" + settings.current_version;
  options.connect_timeout = settings.connect_timeout;
  options.read_timeout = settings.read_timeout;
  options.extra_ca_pem = settings.extra_ca_pem;
  options.proxy = settings.proxy;
  auto http = net::HttpClient::make(std::move(io), std::move(options));
  if (!http) return std::string("the updater's HTTP client could not be made");
  return Updater(std::move(settings), *key, std::move(*http));
}

runtime::Task<boost::system::result<std::optional<Offer>, std::string>> Updater::check() {
  using Out = boost::system::result<std::optional<Offer>, std::string>;
  net::Request request;
  request.url = manifest_url(settings_.download_base);
  auto reply = co_await http_.send(std::move(request), settings_.manifest_limit);
  if (!reply) co_return Out(boost::system::in_place_error, "the manifest could not be fetched");
  if (reply->status < 200 || reply->status > 299) co_return Out(boost::system::in_place_error, status_text(reply->status));
  auto manifest = read_manifest(reply->body, settings_.download_base);
  if (!manifest) co_return Out(boost::system::in_place_error, manifest.error());
  auto offered = semver::parse(manifest->version);
  auto running = semver::parse(settings_.current_version);
  if (!offered || !running || semver::compare(*offered, *running) <= 0) co_return Out(std::nullopt);
  auto it = manifest->platforms.find(settings_.platform);
  if (it == manifest->platforms.end()) co_return Out(std::nullopt);
  co_return Out(Offer{manifest->version, manifest->notes, it->second});
}

runtime::Task<boost::system::result<InstallEnd, UpdateError>> Updater::install(Offer offer,
                                                                              DownloadCallbacks callbacks) {
  using Out = boost::system::result<InstallEnd, UpdateError>;
  net::Request request;
  request.url = offer.entry.url;
  auto opened = co_await http_.open(std::move(request));
  if (!opened) co_return Out(download_error("the update could not be downloaded: " + opened.error().text()));
  auto& stream = *opened;
  if (stream.status() < 200 || stream.status() > 299) co_return Out(download_error(status_text(stream.status())));
  auto total = stream.content_length();
  if (total && *total > settings_.artifact_limit) co_return Out(download_error("the update is too large"));

  auto installed = settings_.installed;
  auto create = [installed] { return create_staging(installed); };
  auto created = co_await runtime::run_blocking(std::move(create));
  if (!created) co_return Out(UpdateError{UpdateError::Kind::other, 0, created.error().what});
  if (!*created) co_return Out(created->error());

  auto sink = std::make_shared<Sink>();
  sink->file = **created;
  sink->limit = settings_.artifact_limit;
  sink->total = total;
  auto on_chunk = callbacks.on_chunk;
  auto consume = [sink, on_chunk](std::span<const char> chunk) {
    if (chunk.size() > sink->limit - sink->written) {
      sink->failure = download_error("the update is too large");
      return false;
    }
    if (auto w = write_all(sink->file, chunk); !w) {
      sink->failure = w.error();
      return false;
    }
    sink->hasher.update(chunk);
    sink->written += chunk.size();
    if (on_chunk) on_chunk(chunk.size(), sink->total);
    return true;
  };
  auto pumped = co_await stream.pump(std::move(consume));

  // Everything after this point that fails removes the staged file.
  auto drop = [sink] {
    discard(sink->file);
    return true;
  };
  if (!pumped || !*pumped) {
    (void)co_await runtime::run_blocking(std::move(drop));
    if (sink->failure) co_return Out(std::move(*sink->failure));
    co_return Out(download_error("the download broke off: " + pumped.error().text()));
  }

  auto finish = [sink, on_complete = callbacks.on_complete] {
    auto digests = sink->hasher.finish();
    if (on_complete) on_complete();
    return digests;
  };
  auto finished = co_await runtime::run_blocking(std::move(finish));
  if (!finished) {
    (void)co_await runtime::run_blocking(std::move(drop));
    co_return Out(UpdateError{UpdateError::Kind::other, 0, finished.error().what});
  }
  auto const& digests = *finished;

  auto verdict = [&]() -> std::optional<UpdateError> {
    if (to_hex(digests.sha256) != offer.entry.sha256) return signature_error("the SHA-256 checksum does not match");
    auto signature = read_signature(offer.entry.signature);
    if (!signature) return signature_error(signature.error());
    if (auto ok = verify(key_, *signature, digests.blake2b); !ok) return signature_error(ok.error());
    if (!comment_names_version(signature->trusted_comment, offer.version)) {
      return UpdateError{UpdateError::Kind::version, 0, "the signed file is not version " + offer.version};
    }
    return std::nullopt;
  }();
  if (verdict) {
    (void)co_await runtime::run_blocking(std::move(drop));
    co_return Out(std::move(*verdict));
  }

  if (callbacks.may_replace && !callbacks.may_replace()) {
    (void)co_await runtime::run_blocking(std::move(drop));
    co_return Out(InstallEnd::held_back);
  }
  auto put = [sink, installed] { return install_staged(sink->file, installed); };
  auto put_done = co_await runtime::run_blocking(std::move(put));
  if (!put_done) {
    (void)co_await runtime::run_blocking(std::move(drop));
    co_return Out(UpdateError{UpdateError::Kind::other, 0, put_done.error().what});
  }
  if (!*put_done) co_return Out(put_done->error());
  co_return Out(InstallEnd::installed);
}

}  // namespace corvelle::update
