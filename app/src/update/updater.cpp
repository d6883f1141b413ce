/*
 * Carries one update from the manifest to the installed executable. `make` settles the key and the
 * HTTP client, `check` turns the manifest into an offer, and `install` streams the artifact
 * through `receive` and `fill` into a staged file, then finishes the digests, judges them, tries
 * the program and puts it in place, going on only while each step succeeds. File work runs on the
 * blocking pool in lambdas that share one `Sink`; the coroutine touches that `Sink` only while
 * none of them is running, so it needs no lock.
 */
#include "update/updater.hpp"

#include "semver/semver.hpp"
#include "update/hashing.hpp"
#include "update/pace.hpp"
#include "update/staging.hpp"
#include "update/trial_run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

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
  // Callers come here only for a status outside 200-299. Redirects are not followed, so a 3xx is a
  // failure like the others, but worded apart.
  if (status >= 300 && status < 400) return "the download host redirected (" + std::to_string(status) + ")";
  return "the download host answered " + std::to_string(status);
}

using Filled = boost::system::result<std::size_t, UpdateError>;

// Fills `buf` with the body's next bytes, piece by piece as they arrive, unless the body ends first. Every piece
// counts toward the floor, so a host that drips bytes is stopped however seldom it makes a read wait.
runtime::Task<Filled> fill(net::ResponseStream& stream, DownloadFloor& floor, std::vector<char>& buf) {
  std::size_t have = 0;
  // A read may bring less than was asked for, so the loop goes on until `buf` is full. A count
  // below the buffer's size therefore means that the body has ended, and 0 that nothing was left,
  // which is what stops `receive`.
  while (have < buf.size()) {
    auto n = co_await stream.read(std::span<char>(buf).subspan(have));
    if (!n) {
      co_return Filled(boost::system::in_place_error, download_error("the download broke off: " + n.error().text()));
    }
    if (*n == 0) break;
    have += *n;
    if (!floor.on_bytes(*n, DownloadFloor::Clock::now())) {
      co_return Filled(boost::system::in_place_error, download_error("the download host was too slow"));
    }
  }
  co_return Filled(have);
}

// Reads the whole body in chunks of `chunk_size`, each handed to `consume` on the blocking pool while the next
// one is read, so at most two chunks are held. Gives true when all of it was consumed, false when `consume`
// stopped it.
runtime::Task<boost::system::result<bool, UpdateError>> receive(net::ResponseStream& stream, DownloadFloor& floor,
                                                               std::function<bool(std::span<const char>)> consume,
                                                               std::size_t chunk_size) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Out = boost::system::result<bool, UpdateError>;
  std::vector<char> ready(chunk_size), next(chunk_size);
  auto first = co_await fill(stream, floor, ready);
  if (!first) co_return Out(first.error());
  std::size_t n = *first;
  while (n > 0) {
    auto write = [&consume, &ready, n] { return consume(std::span<const char>(ready.data(), n)); };
    auto consumer = runtime::run_blocking(std::move(write));
    // Both sides finish before the loop goes on; that is why the job may borrow `ready` and
    // `consume` by reference and why the buffers may be swapped afterwards. With a body of 2.5
    // chunks, the first is consumed while the second is read, the second while the half chunk is
    // read, and the half chunk while `fill` gives 0.
    auto [kept, filled] = co_await (std::move(consumer) && fill(stream, floor, next));
    // The consumer is looked at before the read, so when both fail the caller gets false and finds
    // the reason in its own state. A blocking run that failed counts as a refusal too.
    if (!kept || !*kept) co_return Out(false);
    if (!filled) co_return Out(filled.error());
    std::swap(ready, next);
    n = *filled;
  }
  co_return Out(true);
}

// What the chunk consumer saw, shared with the coroutine that reads the body.
struct Sink {
  StagingFile file;
  DualHasher hasher;
  // Bytes accepted so far. Stays at or below `limit`, because a chunk is checked before it is
  // added.
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> total;
  // Set by the consumer before it returns false, since `receive` passes on only that it was
  // stopped, not why.
  std::optional<UpdateError> failure;
};

}  // namespace

boost::system::result<Updater, std::string> Updater::make(runtime::Executor io, UpdaterSettings settings) {
  auto key = read_public_key(settings.public_key);
  if (!key) return key.error();
  // Checked here because `check` answers "no offer" for a running version that does not parse,
  // which would look like being up to date for good.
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
  auto manifest = read_manifest(reply->body, settings_.download_base, settings_.platform);
  if (!manifest) co_return Out(boost::system::in_place_error, manifest.error());
  auto offered = semver::parse(manifest->version);
  auto running = semver::parse(settings_.current_version);
  // An offered version that does not parse is treated like an older one: no offer and no error. An
  // equal version compares as 0 and is not offered either.
  if (!offered || !running || semver::compare(*offered, *running) <= 0) co_return Out(std::nullopt);
  if (!manifest->entry) co_return Out(std::nullopt);
  co_return Out(Offer{manifest->version, manifest->notes, std::move(*manifest->entry)});
}

runtime::Task<boost::system::result<InstallEnd, UpdateError>> Updater::install(Offer offer,
                                                                              DownloadCallbacks callbacks) {
  using Out = boost::system::result<InstallEnd, UpdateError>;
  net::Request request;
  request.url = offer.entry.url;
  // The whole download, from the connection to the last byte, within the limit; and never below the floor.
  request.timeout = settings_.download_limit;
  DownloadFloor floor(settings_.floor, DownloadFloor::Clock::now());
  auto opened = co_await http_.open(std::move(request));
  if (!opened) co_return Out(download_error("the update could not be downloaded: " + opened.error().text()));
  auto& stream = *opened;
  if (stream.status() < 200 || stream.status() > 299) co_return Out(download_error(status_text(stream.status())));
  auto total = stream.content_length();
  // Refuses on the announced length before a staged file exists. The length may be absent, so the
  // consumer below also counts the real bytes against the same limit.
  if (total && *total > settings_.artifact_limit) co_return Out(download_error("the update is too large"));

  auto installed = settings_.installed;
  auto create = [installed] { return create_staging(installed); };
  auto created = co_await runtime::run_blocking(std::move(create));
  // There are two layers of failure: the outer result is about the blocking run itself, the inner
  // one about what the job returned. Both must be checked before `**created` may be read.
  if (!created) co_return Out(UpdateError{UpdateError::Kind::other, 0, created.error().what});
  if (!*created) co_return Out(created->error());

  auto sink = std::make_shared<Sink>();
  sink->file = **created;
  sink->limit = settings_.artifact_limit;
  sink->total = total;
  auto on_chunk = callbacks.on_chunk;
  auto consume = [sink, on_chunk](std::span<const char> chunk) {
    // Subtracting on this side cannot wrap, as `written` never passes `limit`. With a limit of 10
    // and 8 written, a chunk of 3 exceeds the 2 left and is refused before any of it reaches the
    // file.
    if (chunk.size() > sink->limit - sink->written) {
      sink->failure = download_error("the update is too large");
      return false;
    }
    if (auto w = write_all(sink->file, chunk); !w) {
      sink->failure = w.error();
      return false;
    }
    // Hashed only after the write succeeded, and chunks come one at a time in body order, so the
    // digests cover the same bytes as the file.
    sink->hasher.update(chunk);
    sink->written += chunk.size();
    if (on_chunk) on_chunk(chunk.size(), sink->total);
    return true;
  };
  auto received = co_await receive(stream, floor, std::move(consume), 1u << 20);

  // Everything after this point that fails removes the staged file.
  auto drop = [sink] {
    discard(sink->file);
    return true;
  };
  if (!received || !*received) {
    (void)co_await runtime::run_blocking(std::move(drop));
    // The consumer's own reason is the most exact and goes first, then the read's error. The last
    // text remains for a blocking run that failed without leaving a reason.
    if (sink->failure) co_return Out(std::move(*sink->failure));
    if (!received) co_return Out(received.error());
    co_return Out(download_error("the download stopped"));
  }

  auto finish = [sink, on_complete = callbacks.on_complete] {
    auto digests = sink->hasher.finish();
    // Tells that all bytes have arrived, not that they are accepted: the verdict and the trial run
    // are still to come.
    if (on_complete) on_complete();
    return digests;
  };
  auto finished = co_await runtime::run_blocking(std::move(finish));
  if (!finished) {
    (void)co_await runtime::run_blocking(std::move(drop));
    co_return Out(UpdateError{UpdateError::Kind::other, 0, finished.error().what});
  }
  auto const& digests = *finished;

  // The order matters: the trusted comment is consulted only after `verify` has accepted the
  // signature. A properly signed file of another release or platform would get through the
  // checksum and signature checks if the manifest named it, so its version and platform are
  // compared with the offer as well.
  auto verdict = [&]() -> std::optional<UpdateError> {
    if (to_hex(digests.sha256) != offer.entry.sha256) return signature_error("the SHA-256 checksum does not match");
    auto signature = read_signature(offer.entry.signature);
    if (!signature) return signature_error(signature.error());
    if (auto ok = verify(key_, *signature, digests.blake2b); !ok) return signature_error(ok.error());
    if (!comment_names_version(signature->trusted_comment, offer.version)) {
      return UpdateError{UpdateError::Kind::version, 0, "the signed file is not version " + offer.version};
    }
    if (!comment_names_platform(signature->trusted_comment, settings_.platform)) {
      return signature_error("the signed file is not for " + settings_.platform);
    }
    return std::nullopt;
  }();
  if (verdict) {
    (void)co_await runtime::run_blocking(std::move(drop));
    co_return Out(std::move(*verdict));
  }

  // A program that cannot even answer --version is never put in place of one that runs.
  auto seal = [sink, path = sink->file.path, expected = settings_.product_name + " " + offer.version,
               limit = settings_.trial_limit]() -> Staged<void> {
    // A failed seal ends the job before the program is started. With the default product name and
    // an offer of 1.4.0, the trial run has to print "Corvelle 1.4.0".
    if (auto sealed = seal_staged(sink->file); !sealed) return sealed;
    auto tried = trial_run(path, {"--version"}, expected, limit);
    if (!tried) return UpdateError{UpdateError::Kind::other, 0, "the new version did not start: " + tried.error()};
    return {};
  };
  auto sealed = co_await runtime::run_blocking(std::move(seal));
  if (!sealed || !*sealed) {
    (void)co_await runtime::run_blocking(std::move(drop));
    if (!sealed) co_return Out(UpdateError{UpdateError::Kind::other, 0, sealed.error().what});
    co_return Out(sealed->error());
  }

  // Asked last, when only the replacement is left to do. A callback that is not set means yes, and
  // a refusal is reported as a normal end, not as an error.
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
