#include "pipeline/artifact.hpp"

#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "pipeline/file_error.hpp"
#include "runtime/sync.hpp"
#include "util/utf8.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <cerrno>
#include <memory>
#include <vector>

namespace corvelle::pipeline {

namespace fs = std::filesystem;
using core::InstallFailure;
using core::PipelineOutcome;

namespace {

constexpr std::size_t hash_chunk = 1u << 20;
// The most the download hands on at once: what has arrived goes on at once, up to this much, so a slow body
// moves the progress with every arrival and a fast one is written and hashed in large pieces.
constexpr std::size_t download_chunk = 1u << 20;
// Pieces at least this large are written on the writer's thread while they are hashed. Smaller ones come
// when the hashing keeps up with the network, and are written in place: handing them over would cost more
// than writing them.
constexpr std::size_t parallel_write = 256u << 10;

bool safe_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string hex_of(unsigned char const* d, unsigned n) {
  static char const hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Md = std::unique_ptr<EVP_MD_CTX, MdFree>;

Md new_sha256() {
  Md md(EVP_MD_CTX_new());
  if (md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) md.reset();
  return md;
}

std::string finish_sha256(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  return hex_of(digest, len);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now; the close's errno, or 0.
  int close() {
    if (fd_ < 0) return 0;
    int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of `data`; 0 or the errno that stopped it.
int write_all(int fd, char const* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

bool well_formed_checksum(std::string_view r) {
  return r.size() == 64 && std::all_of(r.begin(), r.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

InstallFailure malformed_checksum() {
  return failure("The checksum recorded for this build is malformed, so nothing was installed.");
}

InstallFailure written_failure(int e) {
  return failure("The download could not be written (" + error_kind_text(e) + ").");
}

// Deletes a file, ignoring the result.
runtime::Task<void> remove_quietly(fs::path path) {
  auto rm = [path] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  auto done = co_await runtime::run_blocking(std::move(rm));
  (void)done;
}

// Deletes every partial file of the build, whichever job left it.
runtime::Task<void> remove_partials(fs::path folder, std::string build_id) {
  auto rm = [folder, build_id] {
    std::error_code ec;
    fs::remove(folder / (build_id + ".part"), ec);
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    const std::string prefix = build_id + ".";
    for (; it != end; it.increment(ec)) {
      if (ec) return;
      auto name = it->path().filename().string();
      if (name.size() > prefix.size() + 5 && name.rfind(prefix, 0) == 0 && name.ends_with(".part")) {
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);
      }
    }
  };
  auto done = co_await runtime::run_blocking(std::move(rm));
  (void)done;
}

}  // namespace

ArtifactRequest make_artifact_request(cloud::TarvelJobClaim const& claim, bool remove_first, bool switching) {
  ArtifactRequest r;
  auto const& app = claim.app;
  auto const& build = claim.build;
  r.native = app.platform != "web";
  r.version_code = build.version_code;
  r.build_id = build.id;
  std::string text = app.slug.empty() ? app.id : app.slug;
  text += "-" + build.version_name + "-" + std::to_string(build.version_code) + ".";
  text += r.native ? "apk" : "webapp.zip";
  r.name = artifact_file_name(text);
  r.package_name = app.package_name;
  r.sha256 = build.sha256;
  r.signing_cert = build.signing_cert_sha256;
  r.installed_cert = claim.installed_certificate;
  r.size = build.size < 0 ? 0 : static_cast<std::uint64_t>(build.size);
  r.remove_first = remove_first;
  r.switching = switching;
  r.job_id = claim.job.id;
  return r;
}

bool is_safe_artifact_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return safe_byte(static_cast<unsigned char>(c)); });
}

std::string artifact_file_name(std::string_view text) {
  // One output character per input character: a replaced multi-byte character is one "_".
  std::vector<char> chars;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = util::utf8::decode_at(text, i, cp);
    if (n == 0) {
      chars.push_back('_');
      i += 1;
      continue;
    }
    chars.push_back(n == 1 && safe_byte(static_cast<unsigned char>(text[i])) ? text[i] : '_');
    i += n;
  }
  std::size_t from = chars.size() > 80 ? chars.size() - 80 : 0;
  while (from < chars.size() && chars[from] == '.') ++from;
  if (from == chars.size()) return "artifact";
  return std::string(chars.begin() + static_cast<std::ptrdiff_t>(from), chars.end());
}

fs::path artifacts_dir(core::Core const& core) { return core.cache_dir / "artifacts"; }

fs::path partial_path(fs::path const& folder, ArtifactRequest const& request) {
  return folder / (request.build_id + "." + request.job_id + ".part");
}

fs::path finished_path(fs::path const& folder, ArtifactRequest const& request) {
  return folder / (request.build_id + "-" + artifact_file_name(request.name));
}

std::optional<fs::path> find_existing_download(fs::path const& folder, std::string_view build_id) {
  if (!is_safe_artifact_id(build_id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  const std::string prefix = std::string(build_id) + "-";
  std::vector<fs::path> kept;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    if (!it->is_regular_file(st_ec) || st_ec) continue;  // follows links
    std::string name = it->path().filename().string();
    if (!util::utf8::is_valid(name) || name.rfind(prefix, 0) != 0 || name.ends_with(".part")) continue;
    kept.push_back(it->path());
  }
  if (kept.empty()) return std::nullopt;
  return *std::min_element(kept.begin(), kept.end());
}

boost::system::result<std::string, std::error_code> hash_file_now(fs::path const& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::error_code(errno, std::generic_category());
  Md md = new_sha256();
  if (!md) return std::make_error_code(std::errc::not_enough_memory);
  std::vector<char> buf(hash_chunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  return finish_sha256(md.get());
}

runtime::Task<boost::system::result<std::string, std::error_code>> hash_file(fs::path path) {
  auto work = [path] { return hash_file_now(path); };
  auto r = co_await runtime::run_blocking(std::move(work));
  if (!r) co_return std::make_error_code(std::errc::state_not_recoverable);  // the hashing task died: "other error"
  co_return std::move(*r);
}

boost::system::result<void, InstallFailure> check_digest(std::optional<std::string> const& recorded,
                                                         std::string_view computed) {
  if (!recorded) return {};
  auto const& r = *recorded;
  if (!well_formed_checksum(r)) return malformed_checksum();
  bool same = r.size() == computed.size() && std::equal(r.begin(), r.end(), computed.begin(), [](char a, char b) {
                auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
                return lower(a) == lower(b);
              });
  if (!same)
    return failure(
        "The downloaded file does not match the checksum recorded for this build. Nothing was installed.");
  return {};
}

runtime::Task<boost::system::result<void, InstallFailure>> verify_artifact_checksum(
    fs::path path, std::optional<std::string> recorded) {
  // A malformed record fails before the file is read.
  if (recorded && !well_formed_checksum(*recorded)) co_return malformed_checksum();
  auto r = co_await hash_file(std::move(path));
  if (!r) co_return failure("The file could not be read (" + error_kind_text(r.error()) + ").");
  co_return check_digest(recorded, *r);
}

std::string transfer_reason(net::Error const& error) {
  if (error.kind == net::ErrorKind::timeout) return "it stopped arriving";
  return error.cause;
}

std::string open_reason(cloud::DownloadOpenError const& error) {
  if (auto const* transfer = std::get_if<net::Error>(&error.value)) return transfer_reason(*transfer);
  auto const& cloud_error = std::get<cloud::CloudError>(error.value);
  if (auto const* unreachable = cloud_error.get_if<cloud::CloudError::Unreachable>()) return unreachable->reason;
  // The service's and the store's words are sentences; inside the parentheses their full stop would double up.
  std::string text = cloud_error.text();
  if (text.ends_with('.')) text.pop_back();
  return text;
}

namespace {

// Writes chunks to a file on a thread of its own, so that a chunk is written while the same chunk is hashed.
// (Not the blocking pool: a consumer waiting there for a write queued behind other consumers could wait for
// good when every pool thread is such a consumer.)
class ChunkWriter {
 public:
  explicit ChunkWriter(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~ChunkWriter() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Starts writing the chunk; it must stay valid until wait() returns.
  void start(std::span<const char> chunk) {
    {
      std::lock_guard lk(mu_);
      chunk_ = chunk;
      pending_ = true;
    }
    cv_.notify_all();
  }
  // The write's errno, or 0.
  int wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pending_; });
    return error_;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return pending_ || stop_; });
      if (pending_) {
        auto chunk = chunk_;
        lk.unlock();
        int e = write_all(fd_, chunk.data(), chunk.size());
        lk.lock();
        error_ = e;
        pending_ = false;
        cv_.notify_all();
      } else if (stop_) {
        return;
      }
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const char> chunk_;
  bool pending_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;
};

// What the download's chunk consumer shares with the task.
struct Writing {
  Fd fd;
  Md md;
  std::uint64_t expected = 0;
  std::uint64_t done = 0;
  int write_errno = 0;
  std::shared_ptr<ProgressSink> sink;
  FractionCell fraction;
  std::unique_ptr<ChunkWriter> writer;
};

}  // namespace

runtime::Task<DownloadResult> download_artifact(core::Core& core, ArtifactRequest request, fs::path partial,
                                                std::shared_ptr<core::JobCancel> cancel,
                                                std::shared_ptr<ProgressSink> sink, FractionCell fraction) {
  // 1. The folder.
  auto make_folder = [folder = partial.parent_path()] {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
  };
  auto made = co_await runtime::run_blocking(std::move(make_folder));
  if (!made || *made) {
    std::string kind = made ? error_kind_text(*made) : "other error";
    co_return PipelineOutcome(failure("The download folder could not be created (" + kind + ")."));
  }
  // 2. A partial file an earlier run of this job left.
  co_await remove_quietly(partial);

  // 3. The GET, with a token taken right now, raced with a cancel request.
  auto open = cloud::open_build_download(*core.cloud, request.build_id);
  auto raced = co_await runtime::race(std::move(open), std::nullopt, &cancel->signal());
  if (raced.end != runtime::RaceEnd::done || cancel->cancel_requested())
    co_return PipelineOutcome(PipelineOutcome::Cancelled{});
  auto& opened = *raced.value;
  if (!opened) co_return PipelineOutcome(failure("The download did not start (" + open_reason(opened.error()) + ")."));
  net::ResponseStream& stream = *opened;
  if (stream.status() < 200 || stream.status() > 299)
    co_return PipelineOutcome(failure("The download failed (HTTP " + std::to_string(stream.status()) + ")."));

  // 4. The expected total.
  auto w = std::make_shared<Writing>();
  w->expected = request.size;
  if (auto len = stream.content_length(); len && *len != 0) w->expected = *len;
  w->sink = sink;
  w->fraction = fraction;

  // 5. The partial file.
  auto create = [partial] {
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd < 0 ? -errno : fd;
  };
  auto created = co_await runtime::run_blocking(std::move(create));
  if (!created) co_return PipelineOutcome(written_failure(0));
  if (*created < 0) co_return PipelineOutcome(written_failure(-*created));
  w->fd.reset(*created);
  w->md = new_sha256();
  if (!w->md) co_return PipelineOutcome(failure("The download could not be written (out of memory)."));

  // 6. The body as it arrives: written and hashed on the blocking pool while the next bytes are read.
  net::ChunkConsumer consume = [w](std::span<const char> chunk) {
    int e = 0;
    if (chunk.size() >= parallel_write) {
      if (!w->writer) w->writer = std::make_unique<ChunkWriter>(w->fd.get());
      w->writer->start(chunk);
      EVP_DigestUpdate(w->md.get(), chunk.data(), chunk.size());
      e = w->writer->wait();
    } else {
      e = write_all(w->fd.get(), chunk.data(), chunk.size());
      if (!e) EVP_DigestUpdate(w->md.get(), chunk.data(), chunk.size());
    }
    if (e) {
      w->write_errno = e;
      return false;
    }
    w->done += chunk.size();
    std::uint64_t total = std::max(w->expected, w->done);
    w->fraction->store(*fraction_of(w->done, total), std::memory_order_relaxed);
    (*w->sink)(StepEvent{core::InstallStep::downloading, w->done, total, false});
    return true;
  };
  auto pump = stream.pump(std::move(consume), download_chunk);
  auto pumped = co_await runtime::race(std::move(pump), std::nullopt, &cancel->signal());
  if (pumped.end != runtime::RaceEnd::done) co_return PipelineOutcome(PipelineOutcome::Cancelled{});
  auto& body = *pumped.value;
  if (!body) co_return PipelineOutcome(failure("The download was interrupted (" + transfer_reason(body.error()) + ")."));
  if (!*body) co_return PipelineOutcome(written_failure(w->write_errno));

  // 7. Close the file; a failure here is a failure to write.
  auto close = [w] {
    w->writer.reset();
    return w->fd.close();
  };
  auto closed = co_await runtime::run_blocking(std::move(close));
  if (!closed) co_return PipelineOutcome(written_failure(0));
  if (*closed) co_return PipelineOutcome(written_failure(*closed));

  w->fraction->store(1.0, std::memory_order_relaxed);
  (*sink)(StepEvent{core::InstallStep::downloading, w->done, w->done, true});
  co_return Downloaded{finish_sha256(w->md.get()), w->done};
}

runtime::Task<ObtainResult> obtain_artifact(core::Core& core, ArtifactRequest request,
                                            std::shared_ptr<core::JobCancel> cancel, std::shared_ptr<ProgressSink> sink,
                                            core::ReportTarget target) {
  core.build_files.use(request.build_id, request.job_id);
  // 1, 2.
  if (!is_safe_artifact_id(request.build_id) || !is_safe_artifact_id(request.job_id))
    co_return PipelineOutcome(failure("Refusing to write an artifact under an unexpected id."));
  if (!request.sha256)
    co_return PipelineOutcome(failure("This build has no checksum recorded, so it was not installed."));

  auto locked = co_await core.build_files.lock(request.build_id, &cancel->signal());
  if (!locked) co_return PipelineOutcome(PipelineOutcome::Cancelled{});
  auto guard = std::move(*locked);
  const fs::path folder = artifacts_dir(core);

  // 3. Reuse a verified file.
  auto find = [folder, id = request.build_id] { return find_existing_download(folder, id); };
  auto found = co_await runtime::run_blocking(std::move(find));
  if (found && *found) {
    (*sink)(StepEvent{core::InstallStep::verifying, std::nullopt, std::nullopt, false});
    auto verified = co_await verify_artifact_checksum(**found, request.sha256);
    if (verified) co_return **found;
    co_await remove_quietly(**found);
  }
  if (cancel->cancel_requested()) co_return PipelineOutcome(PipelineOutcome::Cancelled{});

  // Partial files of this build left by any earlier job (this process holds the build's lock, so no live
  // job is writing one).
  co_await remove_partials(folder, request.build_id);

  // 4, 5, 6.
  {
    core::JobReport report;
    report.status = core::JobStatus::downloading;
    report.progress = 0.0;
    auto sent = co_await core::report_job_state(target, std::move(report));
    (void)sent;
  }
  (*sink)(StepEvent{core::InstallStep::downloading, std::uint64_t{0}, request.size, false});
  const fs::path partial = partial_path(folder, request);
  auto fraction = make_fraction_cell();
  auto download = download_artifact(core, request, partial, cancel, sink, fraction);
  auto result = co_await with_progress_reports(std::move(download), target, fraction, core::JobStatus::downloading,
                                               core.timings.progress_report_interval);
  // 7.
  if (auto const* outcome = std::get_if<PipelineOutcome>(&result)) {
    co_await remove_quietly(partial);
    co_return *outcome;
  }
  auto const& downloaded = std::get<Downloaded>(result);
  // 8. The digest computed while the file was written stands for reading it again.
  (*sink)(StepEvent{core::InstallStep::verifying, std::nullopt, std::nullopt, false});
  if (auto checked = check_digest(request.sha256, downloaded.sha256); !checked) {
    co_await remove_quietly(partial);
    co_return PipelineOutcome(checked.error());
  }
  // 9.
  const fs::path finished = finished_path(folder, request);
  auto rename = [partial, finished] {
    std::error_code ec;
    fs::rename(partial, finished, ec);
    return ec;
  };
  auto renamed = co_await runtime::run_blocking(std::move(rename));
  if (!renamed || *renamed) {
    std::string kind = renamed ? error_kind_text(*renamed) : "other error";
    co_await remove_quietly(partial);
    co_return PipelineOutcome(failure("The download could not be kept (" + kind + ")."));
  }
  co_return finished;
}

runtime::Task<void> release_artifact(core::Core& core, ArtifactRequest request, std::optional<fs::path> file,
                                     bool remove) {
  // Only a deletion needs the build's lock (no job may be reusing the file meanwhile); waiting for it
  // otherwise would hold this job's end behind another job's whole download.
  if (!remove || !file) {
    core.build_files.release(request.build_id, request.job_id);
    co_return;
  }
  auto locked = co_await core.build_files.lock(request.build_id, nullptr);
  bool last = core.build_files.release(request.build_id, request.job_id);
  if (last) co_await remove_quietly(*file);
}

}  // namespace corvelle::pipeline
