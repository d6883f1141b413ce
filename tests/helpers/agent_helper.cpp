// A process that runs the real Core and Agent as the application's setup does, for tests that kill and restart
// it and for the agent's benchmark. Folders, the service's address and CA, the secret store and the timings come
// from the arguments. Every Host call is printed on stdout as one line ("host <operation> <argument>"); a line
// "wake" on stdin calls Agent::wake, "start" starts the agent when it was held back, "quit" ends the process.
//
//   agent_helper --data DIR --cache DIR --service URL --ca FILE [--keychain SERVICE | --memory-store]
//                [--round-ms N] [--queue-ms N] [--heartbeat-ms N] [--check-ms N] [--short-check-ms N]
//                [--retry-ms N] [--retry-cap-ms N] [--no-agent] [--background] [--seed-file FILE]
// --seed-file puts entries into the secret store before anything starts: one "entry<TAB>value" per line.
#include "agent/agent.hpp"
#include "agent/round.hpp"
#include "cloud/client.hpp"
#include "shared/core.hpp"
#include "shared/host.hpp"
#include "kit/test_core.hpp"
#include "store/keychain_store.hpp"
#include "store/memory_store.hpp"
#include "tarvel/client.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace {

using namespace corvelle;

// Prints every call; the answers of operations 1 to 4 are fixed for the process.
class PrintingHost : public core::Host {
 public:
  explicit PrintingHost(bool background) : background_(background) {}

  bool background_enabled() override {
    line("background_enabled", "");
    return background_;
  }
  std::optional<core::UpdateFailure> update_failure() override {
    line("update_failure", "");
    return std::nullopt;
  }
  core::QuietHours quiet_hours() override {
    line("quiet_hours", "");
    return {180, 360};
  }
  std::uint16_t minute_of_day() override {
    line("minute_of_day", "");
    return 720;
  }
  void job_progress(core::JobProgress p) override {
    line("job_progress", p.job.id + " " + std::string(core::json_text(p.step)));
  }
  void install_finished(core::InstallNotice n) override { line("install_finished", n.job.id + " " + n.job.status); }
  void new_build_ready(core::BuildNotice n) override { line("new_build_ready", n.app_id + " " + n.build_id); }
  void tarvel_apps_changed(std::string id) override { line("tarvel_apps_changed", id); }
  void tarvels_changed() override { line("tarvels_changed", ""); }
  void log(std::string message) override { line("log", message); }

 private:
  void line(char const* op, std::string const& arg) {
    std::lock_guard lk(mu_);
    std::string text = "host " + std::string(op);
    if (!arg.empty()) text += " " + arg;
    for (auto& c : text)
      if (c == '\n') c = ' ';
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
  }

  std::mutex mu_;
  bool background_;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  bool no_agent = false, memory_store = false, background = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-agent") no_agent = true;
    else if (a == "--memory-store") memory_store = true;
    else if (a == "--background") background = true;
    else if (a.rfind("--", 0) == 0 && i + 1 < argc) args[a.substr(2)] = argv[++i];
    else {
      std::fprintf(stderr, "agent_helper: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  auto ms = [&](char const* key, std::chrono::milliseconds fallback) {
    auto it = args.find(key);
    return it == args.end() ? fallback : std::chrono::milliseconds(std::stoll(it->second));
  };
  for (char const* required : {"data", "cache", "service", "ca"}) {
    if (!args.contains(required)) {
      std::fprintf(stderr, "agent_helper: --%s is missing\n", required);
      return 2;
    }
  }

  runtime::Runtime rt(4);
  store::SecretStoreHandle secrets;
  if (memory_store) secrets = std::make_shared<store::MemoryStore>();
  else secrets = std::make_shared<store::KeychainStore>(args.contains("keychain") ? args["keychain"] : "app.corvelle.desktop");

  if (args.contains("seed-file")) {
    std::istringstream seed(kit::TestCore::read_file(args["seed-file"]));
    std::string entry;
    while (std::getline(seed, entry)) {
      auto tab = entry.find('\t');
      if (tab == std::string::npos) continue;
      if (!secrets->set(entry.substr(0, tab), entry.substr(tab + 1))) {
        std::fprintf(stderr, "agent_helper: the secret store refused %s\n", entry.substr(0, tab).c_str());
        return 1;
      }
    }
  }

  core::CoreConfig config;
  config.api_base = args["service"];
  config.folders.config = args["data"];
  config.folders.data = args["data"];
  config.folders.cache = args["cache"];
  config.folders.logs = args["data"];
  config.switches = core::Switches{.sweep = false, .loopback = true, .keep_artifacts = false, .mdns = std::nullopt};
  config.secrets = secrets;
  auto http = cloud::new_client(rt.executor(), kit::TestCore::read_file(args["ca"]));
  if (!http) {
    std::fprintf(stderr, "agent_helper: no service client\n");
    return 1;
  }
  config.cloud = std::make_shared<cloud::Cloud>(args["service"], std::move(*http), secrets);
  auto lan = tarvel::make_lan_client(rt.executor());
  auto core = std::make_shared<core::Core>(std::move(config), std::move(*lan));

  agent::AgentConfig ac;
  ac.app_version = "1.4.0";
  ac.desktop_name = "helper";
  ac.update_watch_path = std::filesystem::path(args["data"]) / "update-watch.json";
  agent::Timings timings;
  timings.round_period = ms("round-ms", std::chrono::seconds(15));
  timings.heartbeat_period = ms("heartbeat-ms", std::chrono::seconds(60));
  timings.queue_period = ms("queue-ms", std::chrono::seconds(30));
  timings.check_period = ms("check-ms", std::chrono::seconds(600));
  timings.short_check_period = ms("short-check-ms", std::chrono::seconds(60));
  timings.retry_base = ms("retry-ms", std::chrono::seconds(60));
  timings.retry_cap = ms("retry-cap-ms", std::chrono::seconds(900));
  ac.timings = timings;
  ac.core = core;
  ac.host = std::make_shared<PrintingHost>(background);
  ac.executor = rt.executor();
  auto agent = agent::Agent::make(std::move(ac));

  bool started = false;
  auto start = [&] {
    if (started) return;
    started = true;
    runtime::spawn(rt.executor(), agent::run_agent(agent));
  };
  if (!no_agent) start();
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "wake") agent->wake();
    else if (line == "start") start();
    else if (line == "quit") break;
  }
  std::fflush(stdout);
  // Tasks end with the process, as in the application.
  std::_Exit(0);
}
