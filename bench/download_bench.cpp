// Downloads a generated build (1 GiB by default; the argument gives MiB) from the fake service over loopback
// (HTTPS) with the install pipeline's own download, which writes the file and computes its SHA-256 as the
// bytes arrive, and compares it in the same run with `curl` writing the same file and with
// `openssl dgst -sha256` of it: the download should cost little more than the slower of the two.
#include "bench.hpp"
#include "cloud/session.hpp"
#include "json/record.hpp"
#include "kit/fake_service.hpp"
#include "kit/recording_host.hpp"
#include "kit/test_core.hpp"
#include "pipeline/artifact.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace corvelle;
using namespace corvelle::bench;

// Three rounds each run the closures `client`, `curl` and `openssl`, which share the size, the
// expected SHA-256 and the file curl writes. Each returns its seconds, or -1 when its result is
// not the expected one, and a single -1 ends the program with 1. The medians then give the ratio;
// a missed goal is only printed and still exits with 0.
int main(int argc, char** argv) {
  connect_directly();
  // The shift turns MiB into bytes: an argument of 256 gives 268435456.
  const std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) << 20 : 1ull << 30;
  // The process id in the file names keeps two runs at the same time from overwriting each other's
  // files.
  const std::string tag = std::to_string(::getpid());
  const std::string build_id = "01HBUILDBENCH0000000000001";
  const std::string ca_file = "/tmp/download_bench_ca_" + tag + ".pem";
  const std::string curl_file = "/tmp/download_bench_curl_" + tag;

  kit::FakeService service;
  const std::string sha = service.set_generated_build(build_id, size);
  (void)kit::generated_bytes(0, 1);  // the server's pattern, made before the memory baseline
  kit::TestCoreOptions options;
  // Captures `service` by reference, which holds because `service` is declared before `t` and so
  // is destroyed after it.
  options.make_cloud = [&service](runtime::Executor ex, store::SecretStoreHandle secrets) {
    return kit::make_cloud(std::move(ex), service, std::move(secrets));
  };
  kit::TestCore t(options);
  auto session = service.issue_session();
  (void)t.secrets().set("session", json::write(cloud::StoredSession::from(session)));
  (void)t.secrets().set("session-access", json::write(cloud::AccessToken::from(session)));
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(ca_file) << kit::FakeService::ca_pem();
  // The file goes where the pipeline keeps builds: the cache folder, here under /tmp like curl's.
  const auto partial = std::filesystem::path("/tmp") / ("download_bench_client_" + tag + ".part");

  pipeline::ArtifactRequest request;
  request.build_id = build_id;
  request.job_id = "01HJOBBENCH";
  request.size = size;
  request.sha256 = sha;
  auto host = kit::RecordingHost::make();
  cloud::TarvelJob job;
  job.id = request.job_id;
  job.status = "claimed";

  long rss_growth_kib = 0;
  auto client = [&]() -> double {
    auto sink = std::make_shared<pipeline::ProgressSink>(job, std::make_shared<core::JobReporter>(host));
    // The peak is reset before the starting figure is read, so VmHWM minus `before` covers this
    // download alone; the largest growth of the three rounds is kept.
    reset_peak_rss();
    const long before = status_kib("VmRSS:");
    auto start = Clock::now();
    auto r = t.run(pipeline::download_artifact(t.core(), request, partial, std::make_shared<core::JobCancel>(), sink,
                                               pipeline::make_fraction_cell()));
    // Taken before the file is removed and the result checked, so neither counts as download time.
    double s = seconds_since(start);
    rss_growth_kib = std::max(rss_growth_kib, status_kib("VmHWM:") - before);
    std::filesystem::remove(partial);
    auto const* done = std::get_if<pipeline::Downloaded>(&r);
    return done && done->sha256 == sha && done->bytes == size ? s : -1;
  };
  // Has no `-o`, since each use appends its own target. `--fail` turns an HTTP error into a
  // nonzero exit code, which `curl` reports as -1.
  const std::string curl_cmd = "curl -sS --fail --cacert " + ca_file + " -H 'Authorization: Bearer " +
                               session.access_token + "' '" + service.base() + "v1/builds/" + build_id + "/download'";
  auto curl = [&]() -> double {
    auto start = Clock::now();
    int rc = std::system((curl_cmd + " -o " + curl_file).c_str());
    return rc == 0 ? seconds_since(start) : -1;
  };
  auto openssl = [&]() -> double {
    auto start = Clock::now();
    std::string dgst = command_output("openssl dgst -sha256 -r " + curl_file);
    double s = seconds_since(start);
    // With `-r` the 64 hex digits come first on the line. If openssl prints nothing, the empty
    // string does not match and the result is -1.
    return dgst.substr(0, 64) == sha ? s : -1;
  };

  std::vector<double> ours, curls, hashes;
  for (int i = 0; i < 3; ++i) {
    // The order alternates so that neither side always goes first: rounds 1 and 3 start with the
    // client, round 2 with curl. `a` and `b` are in running order; `c` and `k` below sort them
    // back into client and curl.
    double a = i % 2 ? curl() : client();
    double b = i % 2 ? client() : curl();
    // Must follow both downloads and precede the removal below, because it hashes the file curl
    // has just written.
    double h = openssl();
    double c = i % 2 ? b : a, k = i % 2 ? a : b;
    std::remove(curl_file.c_str());
    if (c < 0 || k < 0 || h < 0) {
      std::fprintf(stderr, "run %d failed (client %s, curl %s, openssl %s)\n", i + 1, c < 0 ? "failed" : "ok",
                   k < 0 ? "failed" : "ok", h < 0 ? "failed" : "ok");
      std::remove(ca_file.c_str());
      return 1;
    }
    ours.push_back(c);
    curls.push_back(k);
    hashes.push_back(h);
  }
  auto start = Clock::now();
  // Needs the CA file, so that is removed only afterwards. This is a single run, not a median.
  std::system((curl_cmd + " -o /dev/null").c_str());
  const double curl_null = seconds_since(start);
  std::remove(ca_file.c_str());

  const double mib = static_cast<double>(size) / (1 << 20);
  const double c = median(ours), k = median(curls), h = median(hashes);
  // With curl at 4.0 s, openssl at 5.0 s and the client at 5.4 s, the floor is 5.0 and the ratio
  // 1.08, within the goal.
  const double floor = std::max(k, h), ratio = c / floor;
  std::printf("body: %.0f MiB over loopback (HTTPS), medians of 3\n", mib);
  std::printf("CPU SHA instructions      : %s\n", has_sha_instructions() ? "yes" : "no");
  std::printf("download + write + SHA-256: %6.2f s  (%6.0f MiB/s)\n", c, mib / c);
  std::printf("curl writing the file     : %6.2f s  (%6.0f MiB/s)\n", k, mib / k);
  std::printf("openssl dgst -sha256      : %6.2f s  (%6.0f MiB/s)\n", h, mib / h);
  std::printf("curl to /dev/null         : %6.2f s  (%6.0f MiB/s)  server, TLS and loopback alone\n", curl_null,
              mib / curl_null);
  std::printf("download peak RSS growth  : %6.1f MiB\n", rss_growth_kib / 1024.0);
  std::printf("target download: %.2fx of the slower of curl and openssl (goal <= 1.10x) %s\n", ratio,
              ratio <= 1.10 ? "ok" : "MISSED");
  return 0;
}
