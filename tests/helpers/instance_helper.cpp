// A program with the application's single-instance and relaunch pieces and nothing else, for the tests of
// both: it takes the instance in the folder given by CORVELLE_INSTANCE_DIR, records what it was started with
// in CORVELLE_INSTANCE_REPORT (one line per start: the pid, whether it holds the instance, its arguments, and
// "put-back=V" when it was started with CORVELLE_PUT_BACK=V), and then, with "--relaunch", relaunches itself
// the way the application does after it installed 0.1.32 (with "{itself}.previous" to fall back to), having
// first renamed the file CORVELLE_INSTANCE_REPLACE names over itself when that is set, as the install does;
// with "--hold", keeps the instance until it is killed, writing each hand-over it receives to the report.
#include "update/relaunch.hpp"
#include "instance/single_instance.hpp"

#include <glib.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace corvelle;

namespace {

void report(std::string const& line) {
  const char* path = std::getenv("CORVELLE_INSTANCE_REPORT");
  if (!path) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

std::string joined(std::vector<std::string> const& args) {
  std::string out;
  for (std::size_t i = 1; i < args.size(); ++i) out += (i > 1 ? " " : "") + args[i];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const char* dir = std::getenv("CORVELLE_INSTANCE_DIR");
  if (!dir) return 2;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = 0;
  auto acquired = lib::SingleInstance::acquire(dir, lib::Handover{args, "/"});
  if (!acquired) {
    report(std::to_string(::getpid()) + " failed " + acquired.error().text);
    return 3;
  }
  if (std::holds_alternative<lib::SingleInstance::HandedOver>(*acquired)) {
    report(std::to_string(::getpid()) + " handed-over " + joined(args));
    return 0;
  }
  auto instance = std::move(std::get<std::unique_ptr<lib::SingleInstance>>(*acquired));
  const char* put_back = std::getenv(lib::put_back_variable);
  std::string marker = put_back ? std::string(" put-back=") + put_back : "";
  report(std::to_string(::getpid()) + " instance " + joined(args) + marker);
  if (argc > 1 && args[1] == "--relaunch") {
    if (const char* replacement = std::getenv("CORVELLE_INSTANCE_REPLACE")) {
      if (::rename(replacement, self) != 0) report(std::string("replace failed: ") + std::strerror(errno));
    }
    lib::relaunch_process(instance.get(), [] { report("flushed"); }, self, lib::relaunch_args(args),
                          lib::FallBack{std::string(self) + ".previous", "0.1.32"});
  }
  if (argc > 1 && args[1] == "--hold") {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    instance->listen([](lib::Handover h) { report("received " + joined(h.args) + " from " + h.cwd); });
    report("listening");
    g_main_loop_run(loop);
  }
  return 0;
}
