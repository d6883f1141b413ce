// One run of the real install pipeline in a process of its own, for the tests that kill a run half-way: it
// claims one job at the fake service and installs it on the Tarvel, then exits (0 when the run ended, 2 on bad
// arguments, 3 when the claim failed). Its stdout says "claimed" once the job is claimed.
//
//   pipeline_helper SERVICE_URL ROOT DATA CACHE CA_PEM SESSION ACCESS TOKEN_ENTRY TOKEN JOB_ID FINGERPRINT
#include "cloud/client.hpp"
#include "cloud/operations.hpp"
#include "shared/core.hpp"
#include "kit/recording_host.hpp"
#include "pipeline/install.hpp"
#include "store/memory_store.hpp"
#include "tarvel/client.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

int main(int argc, char** argv) {
  using namespace corvelle;
  namespace fs = std::filesystem;
  std::vector<std::string> f(argv + 1, argv + argc);
  if (f.size() != 11) return 2;
  auto const& [base, root, data, cache, ca, session, access, token_key, token, job_id, fp] =
      std::tie(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]);
  runtime::Runtime rt(2);
  auto secrets = std::make_shared<store::MemoryStore>();
  (void)secrets->set("session", session);
  (void)secrets->set("session-access", access);
  (void)secrets->set(token_key, token);
  core::CoreConfig config;
  config.api_base = base;
  config.folders = {fs::path(root) / "config", data, cache, fs::path(root) / "logs", std::nullopt, std::nullopt};
  config.switches.loopback = true;
  config.switches.sweep = false;
  config.secrets = secrets;
  config.cloud = std::make_shared<cloud::Cloud>(base, cloud::new_client(rt.executor(), ca).value(), secrets);
  auto core = std::make_shared<core::Core>(std::move(config), tarvel::make_lan_client(rt.executor()).value());
  auto claim = runtime::block_on(rt, cloud::claim_job(*core->cloud, job_id));
  if (!claim) return 3;
  std::printf("claimed\n");
  std::fflush(stdout);
  pipeline::PipelineInputs inputs{core, *claim, fp, std::make_shared<core::JobCancel>(),
                                  std::make_shared<core::JobReporter>(kit::RecordingHost::make()), false, false};
  runtime::block_on(rt, pipeline::run_install_pipeline(std::move(inputs)));
  return 0;
}
