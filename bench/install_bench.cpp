// Installs a generated build (1 GiB by default; the argument gives MiB) through the real install pipeline, over
// loopback only: the fake service answers the claim and serves the build over HTTPS, a fake Tarvel that keeps
// only the upload's length and digest takes it. Beside it, in the same run, the baseline: `curl` downloads the
// build through `tee` into a file and `openssl dgst -sha256`, then `curl -F` uploads that file to the same fake
// Tarvel. The two sides alternate, three runs each; both medians and their ratio are printed, with the peak
// RSS growth of the pipeline's runs. With --redirect the service answers the download with a 302 to a download
// host of its own (another loopback address), as download services commonly do, and curl follows it too.
#include "bench.hpp"
#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "json/record.hpp"
#include "kit/fake_service.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/recording_host.hpp"
#include "kit/test_core.hpp"
#include "pipeline/install.hpp"
#include "tarvel/known.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>
#include <string>
#include <unistd.h>
#include <vector>

using namespace corvelle;
using namespace corvelle::bench;
using namespace std::chrono_literals;
namespace bj = boost::json;

int main(int argc, char** argv) {
  connect_directly();
  std::uint64_t size = 1ull << 30;
  bool redirect = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--redirect") redirect = true;
    else size = std::strtoull(argv[i], nullptr, 10) << 20;
  }
  const std::string tag = std::to_string(::getpid());
  const std::string ca_file = "/tmp/install_bench_ca_" + tag + ".pem";
  const std::string curl_file = "/tmp/install_bench_curl_" + tag + ".apk";
  const std::string build_id = "01HBUILDBENCH0000000000001";
  const std::string app_id = "01HAPPBENCH000000000000001";

  kit::FakeService service;
  kit::FakeTarvel tarvel;
  tarvel.set_streaming_uploads(true);
  tarvel.list_after_upload(R"({"id":"a1","packageName":"com.example.game","versionCode":7})", 0);
  const std::string sha = service.set_generated_build(build_id, size);
  (void)kit::generated_bytes(0, 1);  // the server's pattern, made before any memory mark
  std::unique_ptr<kit::HttpServer> files;
  if (redirect) {
    files = std::make_unique<kit::HttpServer>(
        kit::ServerOptions{.address = "127.0.0.2", .tls = true, .cert_names = {"127.0.0.2"}});
    files->route("GET", "/builds/" + build_id,
                 [size](kit::RecordedRequest const&) { return kit::Reply::generated(size); });
    service.script("GET", "/v1/builds/" + build_id + "/download",
                   kit::Reply::text(302, "").header("Location", files->url("/builds/" + build_id)), 1000);
  }

  kit::TestCoreOptions options;
  options.timings.app_list_wait = 2s;
  options.timings.app_list_poll_interval = 50ms;
  options.make_cloud = [&service](runtime::Executor ex, store::SecretStoreHandle secrets) {
    return kit::make_cloud(std::move(ex), service, std::move(secrets));
  };
  kit::TestCore t(options);
  auto session = service.issue_session();
  (void)t.secrets().set("session", json::write(cloud::StoredSession::from(session)));
  (void)t.secrets().set("session-access", json::write(cloud::AccessToken::from(session)));
  const std::string fp = tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();
  (void)tarvel::known::KnownTarvels::save(
      t.core().known_path, {{fp, "Living room", "Tarvel One", {}, tarvel.address(), 1, "01HTARVEL"}});
  (void)t.secrets().set("tarvel-token." + fp, tarvel.token());
  std::ofstream(ca_file) << kit::FakeService::ca_pem();

  auto host = kit::RecordingHost::make();
  int jobs = 0;
  long rss_growth_kib = 0;

  // One install through the pipeline; gives its time, or a negative one when it did not install the build.
  auto pipeline_side = [&]() -> double {
    std::string job_id = "01HJOBBENCH" + std::string(14, '0') + std::to_string(++jobs);
    service.put_job(bj::object{{"id", job_id}, {"tarvelId", "01HTARVEL"}, {"appId", app_id}, {"buildId", build_id},
                               {"status", "queued"}},
                    bj::object{{"tarvelFingerprint", fp},
                               {"app", bj::object{{"id", app_id},
                                                  {"slug", "game"},
                                                  {"name", "A Game"},
                                                  {"platform", "android"},
                                                  {"packageName", "com.example.game"}}},
                               {"build", bj::object{{"id", build_id},
                                                    {"versionName", "1.0"},
                                                    {"versionCode", 7},
                                                    {"size", static_cast<std::int64_t>(size)},
                                                    {"sha256", sha}}}});
    auto claim = t.run(cloud::claim_job(*t.core().cloud, job_id));
    if (!claim) return -1;
    pipeline::PipelineInputs in{t.core_ptr(), *claim, fp, std::make_shared<core::JobCancel>(),
                                std::make_shared<core::JobReporter>(host), false, false};
    reset_peak_rss();
    const long before = status_kib("VmRSS:");
    auto start = Clock::now();
    auto outcome = t.run(pipeline::run_install_pipeline(std::move(in)));
    double s = seconds_since(start);
    rss_growth_kib = std::max(rss_growth_kib, status_kib("VmHWM:") - before);
    auto files = tarvel.uploaded_files();
    if (!outcome.is<core::PipelineOutcome::Installed>() || files.empty() || files.back().sha256 != sha ||
        files.back().length != size)
      return -1;
    return s;
  };

  auto curl_side = [&]() -> double {
    auto before = tarvel.uploaded_files().size();
    auto start = Clock::now();
    std::string digest = command_output("curl -sS --fail -L --cacert " + ca_file + " -H 'Authorization: Bearer " +
                             session.access_token + "' '" + service.base() + "v1/builds/" + build_id +
                             "/download' | tee " + curl_file + " | openssl dgst -sha256 -r");
    int up = std::system(("curl -sS --fail -o /dev/null -H 'Expect:' -H 'Authorization: Bearer " + tarvel.token() +
                          "' -F 'file=@" + curl_file + ";type=application/zip;filename=game-1.0-7.apk' http://" +
                          tarvel.address() + "/v1/apps")
                             .c_str());
    double s = seconds_since(start);
    std::remove(curl_file.c_str());
    auto files = tarvel.uploaded_files();
    if (digest.substr(0, 64) != sha || up != 0 || files.size() != before + 1 || files.back().sha256 != sha) return -1;
    return s;
  };

  std::vector<double> ours, theirs;
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    double a = i % 2 == 0 ? pipeline_side() : curl_side();
    double b = i % 2 == 0 ? curl_side() : pipeline_side();
    double p = i % 2 == 0 ? a : b, c = i % 2 == 0 ? b : a;
    if (p < 0 || c < 0) {
      std::fprintf(stderr, "run %d failed (pipeline %s, curl %s)\n", i + 1, p < 0 ? "failed" : "ok",
                   c < 0 ? "failed" : "ok");
      ok = false;
      break;
    }
    ours.push_back(p);
    theirs.push_back(c);
    std::printf("run %d: pipeline %6.2f s, curl + tee + openssl + curl -F %6.2f s\n", i + 1, p, c);
  }
  std::remove(ca_file.c_str());
  if (!ok) return 1;

  const double mib = static_cast<double>(size) / (1 << 20);
  const double pm = median(ours), cm = median(theirs), ratio = pm / cm;
  const double rss_mib = rss_growth_kib / 1024.0;
  std::printf("build: %.0f MiB over loopback (download over HTTPS%s, upload over HTTP)\n", mib,
              redirect ? " through one redirect to another host" : "");
  std::printf("CPU SHA instructions: %s\n", has_sha_instructions() ? "yes" : "no");
  std::printf("pipeline median          : %6.2f s (%6.0f MiB/s end to end)\n", pm, mib / pm);
  std::printf("curl baseline median     : %6.2f s (%6.0f MiB/s end to end)\n", cm, mib / cm);
  std::printf("pipeline peak RSS growth : %6.1f MiB\n", rss_mib);
  std::printf("target install_time: %.2fx of the baseline (goal <= 1.15x) %s\n", ratio, ratio <= 1.15 ? "ok" : "MISSED");
  std::printf("target install_rss_growth: %.1f MiB (goal <= 64 MiB) %s\n", rss_mib, rss_mib <= 64 ? "ok" : "MISSED");
  return 0;
}
